// The ICE server list the pages hand to RTCPeerConnection. It comes from the status
// route, whose TURN credentials expire: a list older than five minutes is fetched again
// before a new peer connection is made, so a reconnect late in a long session still
// reaches the relay.

export const ICE_MAX_AGE_MS = 5 * 60 * 1000;

/** The entries of a status object's `ice_servers` that name `urls`; [] otherwise. */
export function usableIceServers(status) {
  const list = status?.ice_servers;
  if (!Array.isArray(list)) return [];
  return list.filter((entry) => entry && typeof entry === 'object' && entry.urls);
}

/** Every URL of the list, in order (entries may hold one URL or a list). */
export function iceUrls(list) {
  return list.flatMap((entry) => (Array.isArray(entry.urls) ? entry.urls : [entry.urls])).map(String);
}

/** "ICE servers: a, b", or "ICE servers: none (LAN only)". */
export function describeIceServers(list) {
  const urls = iceUrls(list);
  return urls.length ? `ICE servers: ${urls.join(', ')}` : 'ICE servers: none (LAN only)';
}

/** Whether two lists name the same URLs (credentials differ at every fetch). */
export function sameIceUrls(a, b) {
  return JSON.stringify(a.map((e) => e.urls)) === JSON.stringify(b.map((e) => e.urls));
}

/** `/api/status`, with the access token when there is one (TURN credentials need it). */
export function statusUrl(token) {
  return token ? `/api/status?token=${encodeURIComponent(token)}` : '/api/status';
}

/** True when a list fetched at `fetchedAt` (null: never) should be fetched again. */
export function iceListStale(fetchedAt, now) {
  return fetchedAt === null || now - fetchedAt > ICE_MAX_AGE_MS;
}
