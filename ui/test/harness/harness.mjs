// Starts what a browser test needs: the built page plus the module bundle, the stand-in, and
// Debian's Chromium driven by playwright-core with a fresh profile.
//
// Tests (`npm test`, run by `scripts/test`): node's test runner; pure logic directly on the
// sources, the rest in Debian's Chromium through playwright-core against a Node stand-in
// (`test/harness/`) that serves the built page and answers commands over a WebSocket transport
// injected only by the harness (it sets `window.__nimbrelTransport` before the page's scripts run;
// the shipped page otherwise always uses the native transport). Node has no TypeScript of its own
// here: `test/harness/ts_hooks.mjs` compiles `.ts` on import with esbuild. The harness can set a
// page's time zone and language (CDP); view tests use the context's clock where time matters.
// `test/screens.mjs` (by hand) saves screenshots of the main views. The real web view:
// `tests/shell/page_session_test.cpp` runs the test build (`nimbrel_bridge_app`) with the product
// page and `tests/data/page_probe/probe.js` (`RunOptions::page_probe`, injected by the shell after
// each load; `NIMBREL_TEST_PROBE` lists the scripts, the helpers of `kit.js` first) over a day of
// lines (`tests/support/probed_page.hpp`). `page_agent_session_test.cpp` does the same with the
// test agent of `tests/acp/` as the user's own agent (`agent_session.js`): the span opened from the
// transcript, a session started from the composer, the reply's first chunk seen while the agent
// holds the next one back (its `ACP_GATE` file is a report the probe writes), a prompt to the
// running session, the session opened again from its chip (read back from its log) and a turn
// stopped from the composer. `page_layout_session_test.cpp` (`layouts.js`) measures the layout at
// 1100 × 720 and 800 × 500: the markdown viewer, the join buttons, the live edge, the span panel's
// head, and saves screenshots of them.
import * as esbuild from 'esbuild';
import { mkdtemp, rm, writeFile, mkdir } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { buildPage } from '../../build.mjs';
import { StandIn } from './standin.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

async function buildHarness(outDir) {
  const dir = path.join(outDir, '__test');
  await mkdir(dir, { recursive: true });
  const common = { bundle: true, target: ['es2022'], logLevel: 'silent', loader: { '.woff2': 'file', '.png': 'file' } };
  await esbuild.build({
    ...common,
    entryPoints: [path.join(here, 'page_entry.ts')],
    format: 'esm',
    outdir: dir,
    entryNames: 'harness',
    assetNames: '[name]',
  });
  await writeFile(
    path.join(dir, 'index.html'),
    '<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>harness</title>' +
      '<link rel="stylesheet" href="/__test/harness.css"><script type="module" src="/__test/harness.js"></script>' +
      '</head><body></body></html>',
  );
}

/**
 * Everything a browser test file needs. `open(path)` loads a page of the stand-in with the
 * WebSocket transport injected and resolves once the page's modules ran.
 */
export async function startHarness() {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'nimbrel-ui-'));
  const site = path.join(tmp, 'site');
  await buildPage(site, { minify: false });
  await buildHarness(site);
  const transportJs = await esbuild.build({
    entryPoints: [path.join(here, 'ws_transport.ts')],
    bundle: true,
    format: 'iife',
    write: false,
    logLevel: 'silent',
  });
  const standin = await new StandIn(site).start();
  const context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  await context.addInitScript(
    `window.__nimbrelTestSocket = ${JSON.stringify(standin.wsUrl)};\n${transportJs.outputFiles[0].text}`,
  );

  const harness = {
    standin,
    context,
    site,
    /**
     * Opens a page; `/__test/` is the module bundle, `/` the built page. `userAgent`,
     * `timezoneId` (an IANA zone) and `locale` replace the browser's; `ready` is the in-page
     * condition awaited after loading (for the module bundle, by default, that its modules ran);
     * `init` is a function (or a list of them) run in the page before its own scripts.
     */
    async open(urlPath = '/__test/', { userAgent, ready, timezoneId, locale, init } = {}) {
      const page = await context.newPage();
      for (const fn of [init].flat()) if (fn) await page.addInitScript(fn);
      page.on('pageerror', (e) => harness.errors.push(String(e)));
      if (userAgent || timezoneId || locale) {
        const cdp = await context.newCDPSession(page);
        if (userAgent || locale) {
          // The page takes its language from navigator.language, which follows acceptLanguage.
          const ua = userAgent ?? (await page.evaluate(() => navigator.userAgent));
          await cdp.send('Emulation.setUserAgentOverride', { userAgent: ua, ...(locale && { acceptLanguage: locale }) });
        }
        if (timezoneId) await cdp.send('Emulation.setTimezoneOverride', { timezoneId });
        if (locale) await cdp.send('Emulation.setLocaleOverride', { locale });
      }
      await page.goto(standin.url + urlPath);
      const until = ready ?? (urlPath.startsWith('/__test/') ? () => window.nb !== undefined : undefined);
      if (until) await page.waitForFunction(until);
      return page;
    },
    errors: [],
    async close() {
      await context.close();
      await standin.stop();
      await rm(tmp, { recursive: true, force: true });
    },
  };
  return harness;
}

/**
 * Gives the calling test file one harness: started before its tests, handed to `setUp` (to keep
 * it, open a page, prime the stand-in), closed after them.
 */
export function useHarness(setUp) {
  let harness;
  before(async () => {
    harness = await startHarness();
    await setUp(harness);
  });
  after(() => harness?.close());
}
