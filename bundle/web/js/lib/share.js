// What the host page shows about its room and session: the viewer link, and the texts
// of its pills and capture line.

const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost'];

/**
 * The address a phone should open: the first share URL that does not point at the
 * loopback interface, else the first share URL, else the page's own origin.
 */
export function chooseBaseUrl(shareUrls, origin) {
  const urls = Array.isArray(shareUrls) ? shareUrls.filter((u) => typeof u === 'string' && u) : [];
  const reachable = urls.find((u) => !LOOPBACK_HOSTS.some((host) => u.includes(host)));
  return reachable ?? urls[0] ?? origin;
}

/** <base>/view?room=<code>, with &token=<token> when the page has a token. */
export function viewerLink(base, code, token) {
  const link = `${base}/view?room=${code}`;
  return token ? `${link}&token=${encodeURIComponent(token)}` : link;
}

/** "1 viewer", "0 viewers", "3 viewers". */
export function viewersText(count) {
  return count === 1 ? '1 viewer' : `${count} viewers`;
}

/** "control: nobody", "control: you" (the host itself), or "control: <viewer's name>". */
export function controlText(owner, self, members) {
  if (owner === null || owner === undefined) return 'control: nobody';
  if (owner === self) return 'control: you';
  const member = members.find((m) => m.peer === owner);
  return `control: ${member?.name || 'a viewer'}`;
}

/** Why this browser cannot capture the screen, or null when it can. */
export function captureProblem(win) {
  if (win.navigator.mediaDevices?.getDisplayMedia) return null;
  // Chromium hides getDisplayMedia outside a secure context: a LAN address over http.
  if (!win.isSecureContext) return 'Screen capture needs the page opened on this computer (127.0.0.1) or over HTTPS.';
  return 'This browser cannot capture the screen. Use Chrome, Edge or Firefox on the desktop.';
}

/** "Capturing 1920x1080 @ 30 fps - Entire screen" from a video track's settings. */
export function captureText(settings, label) {
  const size = (v) => (v ? v : '?');
  const fps = settings.frameRate ? Math.round(settings.frameRate) : '?';
  const text = `Capturing ${size(settings.width)}x${size(settings.height)} @ ${fps} fps`;
  return label ? `${text} - ${label}` : text;
}

/** The input pill from a status object: {text, dot}. */
export function inputState(status) {
  if (status.input === true) return { text: 'input injection ready', dot: 'on' };
  if (status.allow_input) return { text: status.input_error ? 'input unavailable' : 'input idle', dot: 'warn' };
  return { text: 'input disabled', dot: 'off' };
}

/** A log entry: local time, two blanks, the text. The newest entry stands first. */
export function prependLog(log, time, text, limit = 4000) {
  const entry = `${time}  ${text}`;
  return (log ? `${entry}\n${log}` : entry).slice(0, limit);
}
