// The built page as the shell serves it: index.html, the entry module, the view loading order
// with preload links, the platform mark and the two font faces.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';
import { startTable } from './support/stores.ts';
import { until } from './support/settings_page.mjs';

const STATUS = {
  recording: true,
  mic_device: 'default',
  system_audio: true,
  model: 'base',
  mcp_url: 'http://127.0.0.1:8730/mcp',
};

let h;
useHarness((started) => {
  h = started;
  h.standin.reset({ get_status: STATUS });
});

/** The built page, once its last view module has defined the root element. */
function openBuilt(userAgent) {
  return h.open('/', { userAgent, ready: () => customElements.get('nb-app') !== undefined });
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
    // Each view's set in loading order, without what an earlier set already linked: the
    // transcript pane asks the confirm dialog's questions and opens an agent's markdown file in
    // the viewer, so its set holds those two sheets too.
    links: [
      ['stylesheet', '/assets/index-HASH.css', ''],
      ['modulepreload', '/assets/calendar-HASH.js', ''],
      ...Array(9).fill(['modulepreload', '/assets/chunk-HASH.js', '']),
      ['stylesheet', '/assets/calendar-HASH.css', ''],
      ['modulepreload', '/assets/transcript_pane-HASH.js', ''],
      ...Array(5).fill(['modulepreload', '/assets/chunk-HASH.js', '']),
      ['stylesheet', '/assets/transcript_pane-HASH.css', ''],
      ['stylesheet', '/assets/markdown_dialog-HASH.css', ''],
      ['stylesheet', '/assets/confirm_dialog-HASH.css', ''],
      ['modulepreload', '/assets/minimap-HASH.js', ''],
      ['stylesheet', '/assets/minimap-HASH.css', ''],
      ['modulepreload', '/assets/agent_stream-HASH.js', ''],
      ...Array(1).fill(['modulepreload', '/assets/chunk-HASH.js', '']),
      ['stylesheet', '/assets/agent_stream-HASH.css', ''],
      ['modulepreload', '/assets/panel_hero-HASH.js', ''],
      ['stylesheet', '/assets/panel_hero-HASH.css', ''],
      ['modulepreload', '/assets/plan_dock-HASH.js', ''],
      ['stylesheet', '/assets/plan_dock-HASH.css', ''],
      ['modulepreload', '/assets/agent_composer-HASH.js', ''],
      ['modulepreload', '/assets/chunk-HASH.js', ''],
      ['stylesheet', '/assets/agent_composer-HASH.css', ''],
      ['modulepreload', '/assets/span_panel-HASH.js', ''],
      ['stylesheet', '/assets/span_panel-HASH.css', ''],
      ['modulepreload', '/assets/settings_view-HASH.js', ''],
      ...Array(2).fill(['modulepreload', '/assets/chunk-HASH.js', '']),
      ['stylesheet', '/assets/settings_view-HASH.css', ''],
      ['modulepreload', '/assets/first_run-HASH.js', ''],
      ['modulepreload', '/assets/chunk-HASH.js', ''],
      ['stylesheet', '/assets/first_run-HASH.css', ''],
      ['modulepreload', '/assets/mcp_connect-HASH.js', ''],
      ['stylesheet', '/assets/mcp_connect-HASH.css', ''],
      ['modulepreload', '/assets/update_banner-HASH.js', ''],
      ['stylesheet', '/assets/update_banner-HASH.css', ''],
      ['modulepreload', '/assets/confirm_dialog-HASH.js', ''],
      ['modulepreload', '/assets/markdown_dialog-HASH.js', ''],
      ['modulepreload', '/assets/app-HASH.js', ''],
      ['stylesheet', '/assets/app-HASH.css', ''],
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
  // Shows a paragraph of `text`, then waits until one font face (with `all`, every one) is loaded.
  const showText = async (text, all) => {
    await page.evaluate((t) => {
      const p = document.createElement('p');
      p.textContent = t;
      document.body.appendChild(p);
    }, text);
    await page.waitForFunction(async (every) => {
      await document.fonts.ready;
      const loaded = (f) => f.status === 'loaded';
      return every ? [...document.fonts].every(loaded) : [...document.fonts].some(loaded);
    }, all);
  };
  await showText('Plain Latin text, café', false);
  assert.deepEqual(await faces(), ['loaded', 'unloaded']);
  await showText('Erdős', true);
  assert.deepEqual(await faces(), ['loaded', 'loaded']);
  await page.close();
});

test('start-up: the root store loads the day on view, opens the onboarding, and follows live lines', async () => {
  const today = (() => {
    const d = new Date();
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
  })();
  h.standin.reset({ ...startTable(), load_transcript: [], list_models: [] });
  const page = await openBuilt();
  const sent = (cmd) => h.standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const first = ['load_minimap', 'get_status', 'capture_state', 'list_days', 'calendar_pending', 'list_spans', 'get_config'];
  await until(() => first.every((cmd) => sent(cmd).length > 0));
  assert.deepEqual(sent('load_transcript'), [{ date: today }]);
  assert.deepEqual(sent('load_minimap'), [{ date: today, bucketCount: 240 }]);
  assert.deepEqual(sent('list_models'), [{}]); // the onboarding opened: nothing marks it done
  for (const cmd of ['get_status', 'capture_state', 'list_days', 'calendar_pending', 'list_spans', 'get_config']) {
    assert.equal(sent(cmd).length >= 1, true, cmd);
  }
  h.standin.push('transcript:line', { t: new Date().toISOString().replace('Z', '123456+00:00'), d: 900, text: 'live' });
  await until(() => sent('load_minimap').length >= 2);
  assert.equal(sent('load_minimap').length, 2);
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('plain buttons and their primary and danger classes take the theme colours', async () => {
  const page = await openBuilt();
  const got = await page.evaluate(() => {
    const look = (cls) => {
      const b = document.createElement('button');
      if (cls) b.className = cls;
      document.body.appendChild(b);
      const s = getComputedStyle(b);
      return [s.color, s.backgroundColor, s.borderTopColor];
    };
    return { plain: look(''), primary: look('primary'), danger: look('danger') };
  });
  assert.deepEqual(got, {
    plain: ['rgb(111, 104, 91)', 'rgb(251, 249, 245)', 'rgb(221, 213, 198)'],
    primary: ['rgb(255, 255, 255)', 'rgb(74, 158, 255)', 'rgb(74, 158, 255)'],
    danger: ['rgb(192, 88, 76)', 'rgb(251, 249, 245)', 'rgb(221, 213, 198)'],
  });
  await page.close();
});
