// Shared by the browser tests and benchmarks: where playwright-core lives, and the
// Chromium flags every test browser gets.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

/** The directory holding node_modules/playwright-core, as scripts/install-deps.sh fills it. */
export function playwrightDir() {
  if (process.env.KELVRA_PLAYWRIGHT_DIR) return process.env.KELVRA_PLAYWRIGHT_DIR;
  const pkg = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));
  const cache = process.env.KELVRA_FIXTURE_CACHE || join(homedir(), '.cache', 'kelvra-run-fixtures');
  return join(cache, 'node', `playwright-core-${pkg.dependencies['playwright-core']}`);
}

export function loadPlaywright() {
  return createRequire(join(playwrightDir(), 'node_modules', 'x.js'))('playwright-core');
}

export const CHROMIUM = process.env.KELVRA_CHROMIUM || '/usr/bin/chromium';

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--no-first-run', '--disable-dev-shm-usage',
];
