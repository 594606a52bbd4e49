// What the side-by-side benchmark measures with: a probe that runs in the phone's page
// and reads what it shows, a packet count from tcpdump, and CPU time from /proc.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

// ---- In the phone's page ----

/**
 * Installed into the phone's page (page.evaluate(PROBE_SOURCE)). It reads pixels from
 * the picture the page shows (the viewer's <video>, or the VNC client's <canvas>) once
 * per presented video frame, or once per animation frame for a canvas, and
 *   - in "colors" mode notes when a patch first shows each expected colour in turn;
 *   - in "strip" mode notes every tick on which a row of pixels changed.
 * Coordinates are the desktop's; the probe scales them to the picture's own size.
 * Times are wall-clock milliseconds.
 */
export const PROBE_SOURCE = `(() => {
  const DESKTOP_W = 1920;
  const scratch = document.createElement('canvas');
  const g = scratch.getContext('2d', { willReadFrequently: true });
  const clockOffset = Date.now() - (performance.timeOrigin + performance.now());
  const wall = (t) => performance.timeOrigin + t + clockOffset;
  const source = () => document.querySelector('video') && document.querySelector('video').videoWidth
    ? document.querySelector('video') : document.querySelector('canvas');
  const sizeOf = (el) => el instanceof HTMLVideoElement ? [el.videoWidth, el.videoHeight] : [el.width, el.height];
  function read(el, x, y, w, h, outW, outH) {
    const k = sizeOf(el)[0] / DESKTOP_W;
    scratch.width = outW; scratch.height = outH;
    g.drawImage(el, x * k, y * k, Math.max(1, w * k), Math.max(1, h * k), 0, 0, outW, outH);
    return g.getImageData(0, 0, outW, outH).data;
  }
  const probe = { job: null, ticks: 0 };
  function onTick(meta) {
    const t = performance.now();
    const job = probe.job;
    const el = source();
    if (!job || !el || !sizeOf(el)[0]) return;
    probe.ticks += 1;
    if (job.mode === 'colors') {
      const d = read(el, job.x, job.y, job.w, job.h, 4, 4);
      const avg = [0, 1, 2].map((c) => { let s = 0; for (let i = c; i < d.length; i += 4) s += d[i]; return s / 16; });
      job.last = avg.map(Math.round);
      // The expected colour, or a later one when changes came and went unseen (colours
      // repeat, so never as far as the next showing of the same colour).
      for (let i = job.next; i < Math.min(job.next + job.lookahead, job.colors.length); i += 1) {
        const want = job.colors[i];
        if (Math.hypot(avg[0] - want[0], avg[1] - want[1], avg[2] - want[2]) < job.tolerance) {
          job.seen[i] = wall(t);
          // A video frame's own times: received (its last packet), captured (the
          // sender's clock mapped to this one), shown on screen.
          if (meta) {
            job.meta[i] = { receive: meta.receiveTime && wall(meta.receiveTime),
              capture: meta.captureTime && wall(meta.captureTime), shown: wall(meta.presentationTime) };
          }
          job.next = i + 1;
          break;
        }
      }
    } else {
      const d = read(el, job.x, job.y, job.w, 1, job.samples, 1);
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) sum = (sum * 31 + d[i] * 7 + d[i + 1] * 3 + d[i + 2]) >>> 0;
      if (sum !== job.last) { job.changes.push(wall(t)); job.last = sum; }
    }
  }
  const el0 = source();
  if (el0 instanceof HTMLVideoElement && 'requestVideoFrameCallback' in el0) {
    const loop = (now, meta) => { onTick(meta); el0.requestVideoFrameCallback(loop); };
    el0.requestVideoFrameCallback(loop);
  } else {
    const loop = () => { onTick(); requestAnimationFrame(loop); };
    requestAnimationFrame(loop);
  }
  window.__probe = {
    colors(rect, colors, tolerance, lookahead) {
      probe.job = { mode: 'colors', ...rect, colors, tolerance, lookahead, next: 0, seen: [], meta: [] };
    },
    strip(rect, samples) { probe.job = { mode: 'strip', ...rect, samples, last: null, changes: [] }; },
    take() { const job = probe.job; probe.job = null; return job; },
    ticks: () => probe.ticks,
  };
})()`;

// ---- Packets on the loopback interface ----

/**
 * tcpdump on lo, its pcap stream parsed as it comes: each IPv4 packet kept as
 * [wall ms, IP bytes, protocol, source port, destination port].
 */
export async function startCapture() {
  const child = spawn('tcpdump', ['-i', 'lo', '-n', '-s', '64', '-U', '-Z', 'root', '-w', '-', 'udp or tcp'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const packets = [];
  let buffer = Buffer.alloc(0);
  let header = null;
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!header) {
      if (buffer.length < 24) return;
      const magic = buffer.readUInt32LE(0);
      header = { nanos: magic === 0xa1b23c4d, link: buffer.readUInt32LE(20) };
      buffer = buffer.subarray(24);
    }
    let at = 0;
    while (buffer.length - at >= 16) {
      const incl = buffer.readUInt32LE(at + 8);
      if (buffer.length - at < 16 + incl) break;
      const ms = buffer.readUInt32LE(at) * 1000 + buffer.readUInt32LE(at + 4) / (header.nanos ? 1e6 : 1e3);
      const orig = buffer.readUInt32LE(at + 12);
      const frame = buffer.subarray(at + 16, at + 16 + incl);
      const ip = header.link === 1 ? 14 : 16; // Ethernet on lo; cooked capture elsewhere
      if (frame.length >= ip + 24 && frame[ip] >> 4 === 4) {
        const ihl = (frame[ip] & 0x0f) * 4;
        packets.push([ms, orig - ip, frame[ip + 9], frame.readUInt16BE(ip + ihl), frame.readUInt16BE(ip + ihl + 2)]);
      }
      at += 16 + incl;
    }
    buffer = buffer.subarray(at);
  });
  // tcpdump says "listening on lo" once its socket is open.
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`tcpdump did not start: ${stderr}`)), 10000);
    const check = () => {
      if (stderr.includes('listening on')) { clearTimeout(timer); resolve(); } else setTimeout(check, 20);
    };
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`tcpdump exited ${code}: ${stderr}`)); });
    check();
  });
  return {
    /** Bytes per second of the packets between t0 and t1 that `match` accepts. */
    rate(t0, t1, match) {
      let bytes = 0;
      for (const p of packets) if (p[0] >= t0 && p[0] < t1 && match(p)) bytes += p[1];
      return (bytes * 1000) / (t1 - t0);
    },
    stop() {
      if (child.exitCode === null) child.kill('SIGINT');
    },
  };
}

export const UDP = (p) => p[2] === 17;
export const tcpPort = (port) => (p) => p[2] === 6 && (p[3] === port || p[4] === port);

// ---- CPU time from /proc ----

const TICKS_PER_SECOND = 100;

function processTable() {
  const table = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      table.push({ pid: Number(name), ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // Gone while we looked.
    }
  }
  return table;
}

function hasMarker(pid, marker) {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker);
  } catch {
    return false;
  }
}

/**
 * CPU ticks used so far by the processes of a group: the given pids, their descendants,
 * and processes whose environment holds `marker` (NAME=value), with theirs.
 */
function groupMembers({ pids = [], marker = null }, table) {
  const members = new Set(pids);
  if (marker) for (const p of table) if (hasMarker(p.pid, marker)) members.add(p.pid);
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of table) {
      if (!members.has(p.pid) && members.has(p.ppid)) { members.add(p.pid); grew = true; }
    }
  }
  return table.filter((p) => members.has(p.pid));
}

export function groupTicks(group) {
  return groupMembers(group, processTable()).reduce((sum, p) => sum + p.ticks, 0);
}

/** What a process of a group is: its command name, and Chromium's process type. */
function processKind(pid) {
  try {
    // Chromium rewrites its command line as one text with blanks, so look for the flags in it.
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ');
    const name = readFileSync(`/proc/${pid}/comm`, 'latin1').trim();
    const type = / --type=(\S+)/.exec(cmdline)?.[1];
    const sub = / --utility-sub-type=(\S+)/.exec(cmdline)?.[1].split('.').at(-1);
    const renderer = / --renderer-client-id=(\d+)/.exec(cmdline)?.[1];
    return [name, type, sub, renderer && `#${renderer}`].filter(Boolean).join(' ');
  } catch {
    return '?';
  }
}

/**
 * Starts a CPU measurement of a group, process by process; the returned function gives
 * the cores each kind of process used since, busiest first.
 */
export function cpuBreakdown(group) {
  const t0 = Date.now();
  const before = new Map(groupMembers(group, processTable()).map((p) => [p.pid, p.ticks]));
  return () => {
    const seconds = (Date.now() - t0) / 1000;
    const byKind = new Map();
    for (const p of groupMembers(group, processTable())) {
      const kind = processKind(p.pid);
      const used = (p.ticks - (before.get(p.pid) ?? 0)) / TICKS_PER_SECOND / seconds;
      byKind.set(kind, (byKind.get(kind) ?? 0) + used);
    }
    return [...byKind].sort((a, b) => b[1] - a[1]).map(([kind, cores]) => `${kind}: ${cores.toFixed(3)}`).join(', ');
  };
}

/** Starts a CPU measurement of a group; the returned function gives cores used since. */
export function cpuMeter(group) {
  const t0 = Date.now();
  const ticks0 = groupTicks(group);
  return () => (groupTicks(group) - ticks0) / TICKS_PER_SECOND / ((Date.now() - t0) / 1000);
}

/** The machine's 1-minute load and, between two calls, the busy cores of all of it. */
export function machineLoad() {
  const [load1] = readFileSync('/proc/loadavg', 'utf8').split(' ');
  const cpu = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = cpu[3] + cpu[4];
  const total = cpu.reduce((a, b) => a + b, 0);
  return { load1: Number(load1), idle, total, at: Date.now() };
}

export function busyCores(a, b) {
  const total = b.total - a.total;
  const busy = total - (b.idle - a.idle);
  return (busy / TICKS_PER_SECOND) / ((b.at - a.at) / 1000);
}

// ---- Figures ----

export function percentile(xs, p) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const i = Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1));
  return s[i];
}
