// Installing the viewer and opening it offline work only in a secure context (HTTPS,
// or this computer's own address): on plain http over the LAN the browser offers
// neither, so the page does not promise them there — no manifest, no service worker.

/** Whether the page may offer installation and an offline shell. */
export function offlineCapable(win) {
  return win.isSecureContext === true && 'serviceWorker' in win.navigator;
}

/** Links the manifest and registers the service worker at `workerUrl`, when capable. */
export function enableOffline(workerUrl, win = window) {
  if (!offlineCapable(win)) return false;
  const link = win.document.createElement('link');
  link.rel = 'manifest';
  link.href = '/manifest.webmanifest';
  win.document.head.append(link);
  win.navigator.serviceWorker.register(workerUrl).catch(() => {});
  return true;
}
