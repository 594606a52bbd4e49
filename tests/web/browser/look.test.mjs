// How the pages look and fit on real screen sizes: the picture centred in the space the
// toolbar leaves, in both orientations, on small and large phones and a tablet; touch
// targets, contrast, toggles and live regions; no style or script the server's content
// policy refuses. Screenshots of every size go to the directory printed at the start.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Cleanup, launchBrowser, launchHostBrowser, openHost, phoneContext, ratesShownWhole, screenshotPath, startServer, startSharing,
  startXvfb, tool, viewerLinkOf, waitFor, waitForFrames,
} from './harness.mjs';

const cleanup = new Cleanup();
let server;
let hostPage;
let phones;
const policyViolations = [];

// Every refusal of the server's content security policy (an inline style or script,
// say), collected from the page itself from its first byte on.
function recordViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
  });
}

async function collectViolations(page) {
  const found = await page.evaluate(() => window.__violations ?? ['no recorder']);
  policyViolations.push(...found.map((v) => `${page.url().split('?')[0]}: ${v}`));
}

before(async () => {
  const xvfb = await startXvfb();
  cleanup.add(xvfb.stop);
  server = await startServer({ kind: process.env.KELVRA_WEB_SERVER || 'python' });
  cleanup.add(server.stop);
  const host = await launchHostBrowser(xvfb.display);
  cleanup.add(() => host.browser.close());
  phones = await launchBrowser();
  cleanup.add(() => phones.close());
  await host.context.addInitScript(recordViolations);
  hostPage = await openHost(host.context, server);
  await startSharing(hostPage);
});

after(() => cleanup.run());

/** The picture's, the toolbar's and the window's rectangles. */
const boxes = (page) => page.evaluate(() => {
  const r = (el) => {
    if (!el || getComputedStyle(el).display === 'none') return null;
    const b = el.getBoundingClientRect();
    return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.width, height: b.height };
  };
  return { video: r(document.getElementById('video')), toolbar: r(document.getElementById('toolbar')),
    hud: r(document.querySelector('.hud')), width: innerWidth, height: innerHeight };
});

/** The part of the window the toolbar leaves free (it sits at the bottom or the right). */
function freeArea({ toolbar, width, height }) {
  if (!toolbar) return { left: 0, top: 0, right: width, bottom: height };
  if (toolbar.left > width / 2) return { left: 0, top: 0, right: toolbar.left, bottom: height };
  return { left: 0, top: 0, right: width, bottom: toolbar.top };
}

function assertCentredFit(b, what) {
  const free = freeArea(b);
  const v = b.video;
  const near = (a, c) => Math.abs(a - c) <= 1.5;
  // Held upright there is room below the top bar: the pills cover none of the picture.
  // (On its side a phone's picture may reach under them, to keep its size.)
  if (b.height > b.width) assert.ok(v.top >= b.hud.bottom - 0.5, `${what}: the top bar covers the picture`);
  if (v.top >= b.hud.bottom - 0.5) free.top = b.hud.bottom;
  assert.ok(v.left >= free.left - 0.5 && v.right <= free.right + 0.5 && v.top >= free.top - 0.5
    && v.bottom <= free.bottom + 0.5, `${what}: the picture lies in the free area ${JSON.stringify({ v, free })}`);
  assert.ok(near(v.left - free.left, free.right - v.right), `${what}: centred across`);
  assert.ok(near(v.top - free.top, free.bottom - v.bottom), `${what}: centred down`);
  assert.ok(near(v.width, free.right - free.left) || near(v.height, free.bottom - free.top),
    `${what}: uses the whole width or height`);
}

const SIZES = [
  ['360x640', { width: 360, height: 640 }],
  ['390x844', { width: 390, height: 844 }],
  ['390x844-landscape', { width: 844, height: 390 }],
  ['1024x1366', { width: 1024, height: 1366 }],
  ['1024x1366-landscape', { width: 1366, height: 1024 }],
];

test('the picture is centred beside the toolbar and fills the screen without it, at every size', async () => {
  const link = await viewerLinkOf(hostPage);
  for (const [name, viewport] of SIZES) {
    const context = await phoneContext(phones, { viewport, deviceScaleFactor: name.startsWith('1024') ? 2 : 3 });
    await context.addInitScript(recordViolations);
    try {
      const page = await context.newPage();
      await page.goto(link);
      await waitForFrames(page);
      await waitFor(async () => (await page.evaluate(() => document.getElementById('video').videoWidth)) > 0, 'the size');
      await page.waitForTimeout(300);
      const shown = await boxes(page);
      assertCentredFit(shown, `${name} with the toolbar`);
      const rates = await ratesShownWhole(page, name);
      if (name === '360x640') assert.match(rates.text, /^(\d+ fps|still)$/, 'the narrowest phone: the frame rate alone');
      await page.screenshot({ path: screenshotPath(`viewer-${name}`) });

      // Without the toolbar the picture takes the whole screen's width or height.
      await page.locator('#btnMenu').click();
      assert.equal(await page.locator('#btnMenu').getAttribute('aria-expanded'), 'false');
      const hidden = await boxes(page);
      assert.equal(hidden.toolbar, null);
      assertCentredFit(hidden, `${name} without the toolbar`);
      assert.ok(hidden.video.width >= shown.video.width, `${name}: not smaller without the toolbar`);
      await page.locator('#btnMenu').click();

      // Every button a finger can reach is at least 44 px each way, panels included.
      await tool(page, 'Type');
      await page.screenshot({ path: screenshotPath(`viewer-${name}-typing`) });
      const small = await page.evaluate(() => [...document.querySelectorAll('button')]
        .filter((b) => b.checkVisibility())
        .map((b) => ({ name: b.textContent.trim() || b.getAttribute('aria-label'), ...b.getBoundingClientRect().toJSON() }))
        .filter((b) => b.width < 44 - 0.01 || b.height < 44 - 0.01)
        .map((b) => `${b.name} ${b.width.toFixed(0)}x${b.height.toFixed(0)}`));
      assert.deepEqual(small, [], `${name}: targets under 44 px`);
      const offScreen = await page.evaluate(() => [...document.querySelectorAll('#toolbar button, #btnMenu')]
        .filter((b) => b.checkVisibility())
        .filter((b) => {
          const r = b.getBoundingClientRect();
          return r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5;
        }).map((b) => b.id));
      assert.deepEqual(offScreen, [], `${name}: buttons cut off by the screen's edge`);
      await page.locator('#typeKeys button', { hasText: 'Hide' }).click();
      await collectViolations(page);
    } finally {
      await context.close();
    }
  }
});

// WCAG relative luminance and contrast of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the join screen: readable text, visible outlines, toggles and live regions', async () => {
  const context = await phoneContext(phones, { viewport: { width: 360, height: 640 } });
  await context.addInitScript(recordViolations);
  try {
    const page = await context.newPage();
    await page.goto(`${server.url}/view`);
    await page.screenshot({ path: screenshotPath('viewer-360x640-join') });
    const colours = await page.evaluate(() => {
      const style = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
      const card = getComputedStyle(document.querySelector('.overlay-card')).backgroundColor;
      return {
        primary: [style('#connect').color, style('#connect').backgroundColor],
        placeholder: [style('#code', '::placeholder').color, style('#code').backgroundColor],
        outline: [style('#code').borderTopColor, card],
        muted: [style('#overlayText').color, card],
      };
    });
    const cases = [['primary button text', 'primary', 4.5], ['placeholder', 'placeholder', 4.5],
      ['field outline', 'outline', 3], ['muted text', 'muted', 4.5]];
    for (const [what, key, least] of cases) {
      const ratio = contrast(...colours[key]);
      assert.ok(ratio >= least, `${what}: ${ratio.toFixed(2)}:1 ${JSON.stringify(colours[key])}`);
    }
    // Hover colours only where a pointer hovers: a phone keeps the plain colour after a tap.
    const hoverOutside = await page.evaluate(() => [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
      .filter((rule) => rule instanceof CSSStyleRule && rule.selectorText.includes(':hover')).map((r) => r.selectorText));
    assert.deepEqual(hoverOutside, [], 'hover rules outside (hover: hover)');

    const toggles = ['#btnControl', '#btnMode', '#btnKeys', '#btnType', '#btnFit', '#btnFull'];
    for (const sel of toggles) assert.equal(await page.locator(sel).getAttribute('aria-pressed'), 'false', sel);
    assert.equal(await page.locator('#btnQuality').getAttribute('aria-label'), 'Picture quality: auto');
    assert.equal(await page.locator('#overlayError').getAttribute('role'), 'alert');
    assert.equal(await page.locator('#statusText').locator('..').getAttribute('aria-live'), 'polite');
    await collectViolations(page);
  } finally {
    await context.close();
  }
});

test('status pills over the picture fade once read and come back on the toolbar button; above it they stay', async () => {
  const link = await viewerLinkOf(hostPage);
  const open = async (viewport) => {
    const context = await phoneContext(phones, { viewport, deviceScaleFactor: 3 });
    const page = await context.newPage();
    await page.goto(link);
    await waitForFrames(page);
    return { context, page };
  };
  const side = await open({ width: 844, height: 390 });
  const upright = await open({ width: 390, height: 844 });
  const opacity = (page, sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).opacity, sel);
  const quiet = (page) => page.evaluate(() => document.querySelector('.hud').classList.contains('quiet'));
  try {
    await waitFor(async () => (await opacity(side.page, '.hud .pill')) === '0', 'the pills over the picture to fade');
    assert.equal(await opacity(side.page, '#btnMenu'), '1', 'the toolbar button stays');
    await side.page.screenshot({ path: screenshotPath('viewer-390x844-landscape-quiet') });
    await waitFor(() => quiet(upright.page), 'the upright page to go quiet too');
    assert.equal(await opacity(upright.page, '.hud .pill'), '1', 'pills above the picture stay');

    await side.page.locator('#btnMenu').click();
    await waitFor(async () => (await opacity(side.page, '.hud .pill')) === '1', 'the pills to come back');
  } finally {
    await side.context.close();
    await upright.context.close();
  }
});

test('the host page at 1366x768 and 1920x1080, and no content policy violation anywhere', async () => {
  for (const [width, height] of [[1366, 768], [1920, 1080]]) {
    await hostPage.setViewportSize({ width, height });
    await hostPage.screenshot({ path: screenshotPath(`host-${width}x${height}`) });
    const overflow = await hostPage.evaluate(() => document.documentElement.scrollWidth > innerWidth);
    assert.equal(overflow, false, `${width}x${height}: no sideways scrolling`);
  }
  await collectViolations(hostPage);
  assert.deepEqual(policyViolations, []);
});
