// Network-first offline shell for the viewer page, registered only in a secure context.
// The signaling socket and the status API never pass through the cache: a stale ICE
// list or room state would be worse than a clear failure.
const CACHE = 'remote-desktop-v3';
const SHELL = [
  '/view',
  '/static/css/app.css',
  '/static/js/viewer.js',
  '/static/js/viewer-core.js',
  '/static/icon.svg',
  '/manifest.webmanifest',
  // The viewer script's own imports: without them the cached script cannot start.
  '/static/js/lib/quality.js',
  '/static/js/lib/geometry.js',
  '/static/js/lib/gestures.js',
  '/static/js/lib/keys.js',
  '/static/js/lib/ice.js',
  '/static/js/lib/signaling.js',
  '/static/js/lib/protocol.js',
  '/static/js/lib/install.js',
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});

function passesThrough(request) {
  if (request.method !== 'GET') return true;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return true;
  return url.pathname.startsWith('/ws') || url.pathname.startsWith('/api/');
}

async function networkFirst(request) {
  let response;
  try {
    response = await fetch(request);
  } catch {
    return (await caches.match(request)) || (await caches.match('/view')) || Response.error();
  }
  // Only good answers replace the cached copy: a 404 or 500 must not become the
  // page that opens offline.
  if (response.ok) {
    const copy = response.clone();
    caches.open(CACHE).then((cache) => cache.put(request, copy)).catch(() => {});
  }
  return response;
}

self.addEventListener('fetch', (event) => {
  if (passesThrough(event.request)) return;
  event.respondWith(networkFirst(event.request));
});
