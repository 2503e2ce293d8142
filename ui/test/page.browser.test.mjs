// The built page as the shell serves it: index.html, the entry module, the view loading order
// with preload links, the platform mark and the two font faces.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startHarness } from './harness/harness.mjs';

const STATUS = {
  recording: true,
  mic_device: 'default',
  system_audio: true,
  model: 'base',
  mcp_url: 'http://127.0.0.1:8730/mcp',
};

let h;
before(async () => {
  h = await startHarness();
  h.standin.reset({ get_status: STATUS });
});
after(() => h?.close());

async function openBuilt(userAgent) {
  const page = await h.context.newPage();
  page.on('pageerror', (e) => h.errors.push(String(e)));
  if (userAgent) {
    const cdp = await h.context.newCDPSession(page);
    await cdp.send('Emulation.setUserAgentOverride', { userAgent });
  }
  await page.goto(h.standin.url + '/');
  await page.waitForFunction(() => customElements.get('nb-confirm-dialog') !== undefined);
  return page;
}

test('the page loads its entry module, then each view with its preload set', async () => {
  const page = await openBuilt();
  const got = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    app: document.body.children.length === 1 && document.body.firstElementChild.tagName,
    links: [...document.head.querySelectorAll('link')].map((l) => [
      l.rel,
      l.getAttribute('href').replace(/-[A-Za-z0-9_-]{8}\./, '-HASH.'),
      l.getAttribute('crossorigin'),
    ]),
    platform: document.documentElement.dataset.platform ?? null,
    inset: getComputedStyle(document.documentElement).getPropertyValue('--titlebar-inset').trim(),
    bg: getComputedStyle(document.documentElement).backgroundColor,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  }));
  assert.deepEqual(got, {
    lang: 'en',
    title: 'Nimbrel',
    app: 'NB-APP',
    links: [
      ['stylesheet', '/assets/index-HASH.css', ''],
      ['modulepreload', '/assets/confirm_dialog-HASH.js', ''],
      ['modulepreload', '/assets/chunk-HASH.js', ''],
      ['stylesheet', '/assets/confirm_dialog-HASH.css', ''],
    ],
    platform: null,
    inset: '0px',
    bg: 'rgb(231, 228, 221)',
    scheme: 'light only',
  });
  assert.deepEqual(h.errors, []);
  assert.ok(h.standin.calls.some((c) => c.cmd === 'get_status'));
  await page.close();
});

test('a Macintosh user agent reserves the title-bar corner', async () => {
  const page = await openBuilt('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)');
  const got = await page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    const probe = document.createElement('div');
    probe.style.height = 'var(--titlebar-drag-h)';
    document.body.appendChild(probe);
    return {
      platform: document.documentElement.dataset.platform,
      inset: s.getPropertyValue('--titlebar-inset').trim(),
      drag: getComputedStyle(probe).height,
    };
  });
  assert.deepEqual(got, { platform: 'macos', inset: '72px', drag: '44px' });
  await page.close();
});

test('Latin text loads only the Latin face; a Latin Extended letter loads the other', async () => {
  const page = await openBuilt();
  const faces = () =>
    page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts]
        .filter((f) => f.family.replace(/"/g, '') === 'Hanken Grotesk')
        .map((f) => f.status);
    });
  await page.evaluate(() => {
    const p = document.createElement('p');
    p.textContent = 'Plain Latin text, café';
    document.body.appendChild(p);
  });
  await page.waitForFunction(async () => {
    await document.fonts.ready;
    return [...document.fonts].some((f) => f.status === 'loaded');
  });
  assert.deepEqual(await faces(), ['loaded', 'unloaded']);
  await page.evaluate(() => {
    const p = document.createElement('p');
    p.textContent = 'Erdős';
    document.body.appendChild(p);
  });
  await page.waitForFunction(async () => {
    await document.fonts.ready;
    return [...document.fonts].every((f) => f.status === 'loaded');
  });
  assert.deepEqual(await faces(), ['loaded', 'loaded']);
  await page.close();
});
