// The ICE server list the pages hand to RTCPeerConnection. It comes from the status
// route, whose TURN credentials expire: the username is "<expiry unix seconds>:<user>".
// A list is fetched again before a new peer connection when it is older than five
// minutes or its credentials expire within the margin, and IceCache refreshes it on its
// own ahead of the expiry, so a connection made (or re-gathering) late in a long session
// still reaches the relay.

export const ICE_MAX_AGE_MS = 5 * 60 * 1000;
const EXPIRY_MARGIN_MS = 30 * 1000;
const MIN_REFRESH_MS = 5 * 1000;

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

/** The server's status object, fetched fresh (its TURN credentials are minted per request). */
export async function fetchStatus(fetch, token) {
  const response = await fetch(statusUrl(token), { cache: 'no-store' });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.json();
}

/** The earliest credential expiry of the list in milliseconds, or null when none says. */
export function credentialExpiry(list) {
  let earliest = null;
  for (const entry of list) {
    const match = /^(\d{9,})(?::|$)/.exec(String(entry.username ?? ''));
    if (!match) continue;
    const ms = Number(match[1]) * 1000;
    if (earliest === null || ms < earliest) earliest = ms;
  }
  return earliest;
}

/**
 * How long before `expiry` a list fetched at `fetchedAt` counts as stale: 30 s, or a
 * quarter of the credentials' lifetime when that is shorter (a 60 s lifetime is
 * fetched again after 45 s).
 */
function margin(fetchedAt, expiry) {
  return Math.min(EXPIRY_MARGIN_MS, Math.max(0, expiry - fetchedAt) / 4);
}

/**
 * True when a list fetched at `fetchedAt` (null: never) should be fetched again at
 * `now` (both in ms since the epoch): older than five minutes, or its credentials
 * expire within the margin.
 */
export function iceListStale(fetchedAt, now, expiry = null) {
  if (fetchedAt === null || now - fetchedAt > ICE_MAX_AGE_MS) return true;
  return expiry !== null && now >= expiry - margin(fetchedAt, expiry);
}

/**
 * The pages' one copy of the list. `fetchStatus()` answers the status object (or
 * throws); `onChange(list, status)` hears every fetch. While `start()`ed it fetches
 * again on its own before the credentials expire.
 */
export class IceCache {
  constructor({ fetchStatus, onChange = () => {}, now = () => Date.now(),
    setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) }) {
    Object.assign(this, { fetchStatus, onChange, now, setTimer, clearTimer });
    this.list = [];
    this.fetchedAt = null;
    this.expiry = null;
    this.timer = null;
    this.running = false;
    this.pending = null;
  }

  get stale() {
    return iceListStale(this.fetchedAt, this.now(), this.expiry);
  }

  /** The list, fetched first when stale. */
  async servers() {
    if (this.stale) await this.refresh();
    return this.list;
  }

  /** Fetches now (one fetch at a time); an unreachable server keeps the old list. */
  refresh() {
    this.pending ??= this.fetchOnce().finally(() => {
      this.pending = null;
    });
    return this.pending;
  }

  async fetchOnce() {
    let status = null;
    try {
      status = await this.fetchStatus();
    } catch {
      // Unreachable: LAN candidates only until the next try.
    }
    if (status) {
      this.list = usableIceServers(status);
      this.fetchedAt = this.now();
      this.expiry = credentialExpiry(this.list);
      this.onChange(this.list, status);
    }
    this.schedule();
    return status;
  }

  start() {
    this.running = true;
    this.schedule();
  }

  stop() {
    this.running = false;
    this.clearTimer(this.timer);
    this.timer = null;
  }

  schedule() {
    this.clearTimer(this.timer);
    this.timer = null;
    if (!this.running || this.fetchedAt === null) return;
    let due = this.fetchedAt + ICE_MAX_AGE_MS;
    if (this.expiry !== null) due = Math.min(due, this.expiry - margin(this.fetchedAt, this.expiry));
    const wait = Math.max(MIN_REFRESH_MS, due - this.now());
    this.timer = this.setTimer(() => this.refresh(), wait);
  }
}
