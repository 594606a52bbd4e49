// WebRTC through a TURN relay in headless Chromium.
//
//   node tests/web/turn_webrtc.mjs --url turn:127.0.0.1:3478?transport=udp \
//        --username 1700000000:kelvra --credential <password> [--ignore-certificate-errors]
//   node tests/web/turn_webrtc.mjs --page http://127.0.0.1:8765/host?token=T \
//        --status /api/status?token=T --transport udp
//
// The second form opens a page of a running remote desktop server and takes the ICE
// servers as its pages do, from the server's status, keeping only the TURN URLs of the
// transport under test (with the username and credential the server minted).
//
// One page holds two RTCPeerConnections with iceTransportPolicy "relay", so the only
// path between them runs through the relay (both relayed addresses are on the relay's
// host). A data channel carries messages both ways; then getStats tells which
// candidate pair was selected. Prints one JSON object on standard output and exits 0
// when the channel opened and every message arrived, 1 otherwise.
//
// playwright-core comes from the fixture cache that scripts/install-deps.sh fills
// (or from $KELVRA_PLAYWRIGHT_DIR, a directory holding node_modules/playwright-core);
// see support.mjs.
import { parseArgs } from 'node:util';
import { CHROMIUM_ARGS, loadPlaywright } from './support.mjs';

const { values: opts } = parseArgs({
  options: {
    url: { type: 'string' },
    page: { type: 'string' },
    status: { type: 'string' },
    transport: { type: 'string', default: 'udp' },
    username: { type: 'string' },
    credential: { type: 'string' },
    messages: { type: 'string', default: '5' },
    timeout: { type: 'string', default: '30000' },
    'ignore-certificate-errors': { type: 'boolean', default: false },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
if (opts.page ? !opts.status : !opts.url || !opts.username || !opts.credential) {
  console.error('usage: turn_webrtc.mjs --url URL --username NAME --credential PASSWORD\n' +
                '       turn_webrtc.mjs --page URL --status PATH [--transport udp|tcp]');
  process.exit(2);
}

// Runs inside the page: the TURN entries of the server's ICE list, cut down to one transport.
async function statusIceServers({ status, transport }) {
  const answer = await fetch(status, { cache: 'no-store' });
  const { ice_servers: servers } = await answer.json();
  return servers
    .map((s) => ({ ...s, urls: [].concat(s.urls).filter((u) => /^turns?:/.test(u) && u.endsWith(`?transport=${transport}`)) }))
    .filter((s) => s.urls.length > 0);
}

// Runs inside the page.
async function relayedDataChannel({ iceServers, count, timeoutMs }) {
  const config = { iceServers, iceTransportPolicy: 'relay' };
  // Milliseconds from the start of the page's part to each step, so a slow run shows
  // where the time went.
  const started = performance.now();
  const steps = {};
  const mark = (step) => { if (!(step in steps)) steps[step] = Math.round(performance.now() - started); };
  const pcs = { a: new RTCPeerConnection(config), b: new RTCPeerConnection(config) };
  const errors = [];
  const received = { a: [], b: [] };
  for (const [name, pc] of Object.entries(pcs)) {
    const other = name === 'a' ? pcs.b : pcs.a;
    pc.onicecandidate = (e) => {
      if (!e.candidate) return;
      mark(`${name}-candidate`);
      other.addIceCandidate(e.candidate).catch((err) => errors.push(String(err)));
    };
    pc.oniceconnectionstatechange = () => mark(`${name}-ice-${pc.iceConnectionState}`);
    pc.onicecandidateerror = (e) => errors.push(`${name}: ${e.errorCode} ${e.errorText} (${e.url})`);
  }
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms`)), timeoutMs));

  async function selected(pc) {
    const stats = await pc.getStats();
    let pair;
    stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
    if (!pair) stats.forEach((s) => { if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s; });
    if (!pair) return null;
    const pick = (c) => c && { candidateType: c.candidateType, relayProtocol: c.relayProtocol ?? null,
                               protocol: c.protocol, address: c.address, port: c.port, url: c.url ?? null };
    return { local: pick(stats.get(pair.localCandidateId)), remote: pick(stats.get(pair.remoteCandidateId)),
             state: pair.state };
  }

  async function run() {
    // Both sides make the same pre-negotiated channel. A channel announced by the other
    // side (ondatachannel) is not safe to send on at once: Chromium may report it open
    // before its network thread has opened it, and then drops what is sent meanwhile
    // ("Send failed INVALID_STATE" in its log), with nothing reaching the relay.
    const channelA = pcs.a.createDataChannel('kelvra', { negotiated: true, id: 0 });
    const chB = pcs.b.createDataChannel('kelvra', { negotiated: true, id: 0 });
    const offer = await pcs.a.createOffer();
    await pcs.a.setLocalDescription(offer);
    await pcs.b.setRemoteDescription(offer);
    const answer = await pcs.b.createAnswer();
    await pcs.b.setLocalDescription(answer);
    await pcs.a.setRemoteDescription(answer);
    const opened = (channel) => new Promise((resolve) => {
      if (channel.readyState === 'open') resolve(); else channel.onopen = resolve;
    });
    await Promise.all([opened(channelA), opened(chB)]);
    mark('channels-open');
    const all = new Promise((resolve) => {
      const check = () => { if (received.a.length >= count && received.b.length >= count) resolve(); };
      channelA.onmessage = (e) => { received.a.push(e.data); check(); };
      chB.onmessage = (e) => { received.b.push(e.data); check(); };
    });
    for (let i = 0; i < count; i++) {
      channelA.send(`a->b ${i}`);
      chB.send(`b->a ${i}`);
    }
    await all;
    mark('messages');
    return { a: await selected(pcs.a), b: await selected(pcs.b) };
  }

  try {
    const pairs = await Promise.race([run(), timeout]);
    return { ok: true, pairs, received, errors, steps };
  } catch (err) {
    const states = Object.fromEntries(Object.entries(pcs).map(([n, pc]) => [n, { ice: pc.iceConnectionState, connection: pc.connectionState }]));
    return { ok: false, error: String(err), states, received, errors, steps };
  } finally {
    pcs.a.close();
    pcs.b.close();
  }
}

let chromium;
try {
  ({ chromium } = loadPlaywright());
} catch (err) {
  console.log(JSON.stringify({ ok: false, error: `playwright-core not found: run scripts/install-deps.sh (${err.message})` }));
  process.exit(1);
}

const args = [...CHROMIUM_ARGS, '--disable-sync', '--disable-quic'];
if (opts['ignore-certificate-errors']) args.push('--ignore-certificate-errors');
const timeoutMs = Number(opts.timeout);
// Milliseconds since node started at the end of each stage, printed with the result
// so that a slow run shows which stage took the time.
const timings = { loaded: Math.round(performance.now()) };
const stage = (name) => { timings[name] = Math.round(performance.now()); };
let result;
let browser;
try {
  browser = await chromium.launch({ executablePath: opts.chromium, headless: true, args, timeout: timeoutMs });
  stage('launched');
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(timeoutMs);
  let iceServers;
  if (opts.page) {
    await page.goto(opts.page);
    iceServers = await page.evaluate(statusIceServers, { status: opts.status, transport: opts.transport });
  } else {
    await page.setContent('<!doctype html><title>relay</title><p>WebRTC through the relay</p>');
    iceServers = [{ urls: [opts.url], username: opts.username, credential: opts.credential }];
  }
  stage('page');
  result = await page.evaluate(relayedDataChannel, { iceServers, count: Number(opts.messages), timeoutMs });
  result.iceServers = iceServers;
  stage('relayed');
} catch (err) {
  result = { ok: false, error: String(err) };
} finally {
  if (browser) await browser.close().catch(() => {});
  stage('closed');
}
result.timings = timings;
console.log(JSON.stringify(result));
process.exit(result.ok ? 0 : 1);
