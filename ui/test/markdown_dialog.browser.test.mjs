// The markdown viewer and renderer in Chromium against the stand-in: hostile markup stays
// inert, links never navigate the page (web addresses go to the opener), the viewer shows
// only the newest of two overlapping loads and the back end's refusal, and the agent icons.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { until, useViewHarness } from './support/settings_page.mjs';

const kit = useViewHarness();
const { sent, shot } = kit;

const HOSTILE = [
  '# Plan',
  '',
  '<script>window.__ran = 1</script> <img src=x onerror="window.__ran = 2">',
  '',
  '[relative](notes/next.md) [rooted](/assets/x) [script](javascript:window.__ran=3) [web](https://example.org/a?b=1)',
  '',
  'Bare www.example.com and 192.168.1.1 and a@b.org.',
  '',
  '![ok](data:image/png;base64,AAAA) ![bad](data:text/html;base64,AAAA)',
  '',
  '| a | b |',
  '|---|---|',
  '| `x` | ~~y~~ |',
].join('\n');

/** Resolvers of the pending agent_read_output calls, by path. */
function deferredReads(pending) {
  return ({ path }) =>
    new Promise((resolve, reject) => {
      pending.set(path, { resolve, reject });
    });
}

test('the viewer: hostile markdown stays inert, links go to the opener, the newest load wins, refusals show', async () => {
  const pending = new Map();
  kit.h.standin.reset({
    agent_read_output: deferredReads(pending),
    agent_open_output: null,
    agent_reveal_output: null,
    'plugin:opener|open_url': null,
  });
  const page = await kit.h.open();
  // The agents store's side of the files, straight on the back end.
  await page.evaluate(() => {
    const b = window.nb.backend;
    const agents = { openOutput: b.agentOpenOutput, revealOutput: b.agentRevealOutput, readOutput: b.agentReadOutput };
    window.nbOpen = (p) => window.nb.markdown.openAgentOutput(agents, p);
  });

  // Not markdown: straight to the default application, no dialog.
  await page.evaluate(() => window.nbOpen('/out/report.pdf'));
  await until(() => sent('agent_open_output').length === 1);
  assert.deepEqual(sent('agent_open_output'), [{ path: '/out/report.pdf' }]);
  assert.equal(await page.locator('.nb-md-dialog[open]').count(), 0);

  // Two files before either loaded: only the second one's text is shown, whatever order.
  await page.evaluate(() => window.nbOpen('/out/first.md'));
  await page.evaluate(() => window.nbOpen('/out/Plan.MD'));
  await page.waitForSelector('.nb-md-dialog[open]');
  assert.equal(await page.textContent('.nb-md-dialog-title'), 'Plan.MD');
  assert.equal(await page.textContent('.nb-md-dialog-body'), 'Loading…');
  await until(() => pending.size === 2);
  pending.get('/out/Plan.MD').resolve(HOSTILE);
  await page.waitForSelector('.nb-md-dialog-body h1');
  pending.get('/out/first.md').resolve('# First');
  await page.waitForTimeout(100);
  assert.equal(await page.textContent('.nb-md-dialog-body h1'), 'Plan');

  const body = await page.evaluate(() => {
    const b = document.querySelector('.nb-md-dialog-body');
    return {
      scripts: b.querySelectorAll('script, [onerror]').length,
      links: [...b.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]),
      images: [...b.querySelectorAll('img')].map((i) => i.getAttribute('alt')),
      table: b.querySelectorAll('table td code, table td s').length,
      ran: window.__ran ?? null,
      text: b.textContent,
    };
  });
  assert.equal(body.scripts, 0);
  assert.equal(body.ran, null);
  assert.match(body.text, /<script>window.__ran = 1<\/script>/);
  assert.match(body.text, /\[script\]\(javascript:window.__ran=3\)/);
  assert.match(body.text, /and 192\.168\.1\.1 and/);
  assert.deepEqual(body.links, [
    ['relative', 'notes/next.md'],
    ['rooted', '/assets/x'],
    ['web', 'https://example.org/a?b=1'],
    ['www.example.com', 'http://www.example.com'],
    ['a@b.org', 'mailto:a@b.org'],
  ]);
  assert.deepEqual(body.images, ['ok']);
  assert.equal(body.table, 2);
  await shot(page, 'markdown-viewer');

  // Clicks on links: the page stays where it is; only absolute web addresses reach the opener.
  await page.evaluate(() => {
    window.__marker = 'still here';
  });
  for (const name of ['relative', 'rooted', 'web', 'www.example.com', 'a@b.org']) {
    await page.click(`.nb-md-dialog-body a:text-is("${name}")`);
  }
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.__marker), 'still here');
  await until(() => sent('plugin:opener|open_url').length === 3);
  assert.deepEqual(sent('plugin:opener|open_url').map((a) => a.url), ['https://example.org/a?b=1', 'http://www.example.com', 'mailto:a@b.org']);

  // The buttons act on the file and leave the dialog open; the backdrop closes it.
  await page.click('.nb-md-dialog [data-act="reveal"]');
  await page.click('.nb-md-dialog [data-act="open-default"]');
  await until(() => sent('agent_reveal_output').length === 1 && sent('agent_open_output').length === 2);
  assert.deepEqual(sent('agent_reveal_output'), [{ path: '/out/Plan.MD' }]);
  assert.deepEqual(sent('agent_open_output').at(-1), { path: '/out/Plan.MD' });
  assert.equal(await page.locator('.nb-md-dialog[open]').count(), 1);
  await page.mouse.click(5, 5);
  await page.waitForFunction(() => !document.querySelector('.nb-md-dialog').open);

  // A refused read shows the back end's text; the buttons still work.
  await page.evaluate(() => window.nbOpen('/out/huge.md'));
  await until(() => pending.has('/out/huge.md'));
  pending.get('/out/huge.md').reject('file too large to preview: /out/huge.md');
  await page.waitForSelector('.nb-md-dialog-error');
  assert.equal(await page.textContent('.nb-md-dialog-error'), 'file too large to preview: /out/huge.md');
  await page.click('.nb-md-dialog [data-act="reveal"]');
  await until(() => sent('agent_reveal_output').length === 2);
  await page.click('.nb-md-dialog [data-act="close"]');
  await page.waitForFunction(() => !document.querySelector('.nb-md-dialog').open);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

/** The viewer's boxes as a person sees them, against the window. */
const viewerLayout = (page) =>
  page.evaluate(() => {
    const d = document.querySelector('.nb-md-dialog');
    const body = d.querySelector('.nb-md-dialog-body');
    const r = (el) => el.getBoundingClientRect();
    const inside = (el) => r(el).top >= r(d).top - 0.5 && r(el).bottom <= Math.min(r(d).bottom, innerHeight) + 0.5;
    return {
      body: Math.round(r(body).height),
      scrolls: body.scrollHeight > body.clientHeight,
      dialogShare: r(d).height / innerHeight,
      header: inside(d.querySelector('header')),
      footer: inside(d.querySelector('footer')),
      lastShown: r(body.lastElementChild).bottom <= r(body).bottom + 0.5,
    };
  });

test('the viewer at 1100×720: a long file scrolls in its body between header and footer, a short one shows whole', async () => {
  const long = Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1}: what the agent wrote down about this point of the meeting.`).join('\n\n');
  kit.h.standin.reset({ agent_read_output: ({ path }) => (path.endsWith('long.md') ? long : 'Only this.') });
  const page = await kit.h.open();
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.evaluate(() => {
    const b = window.nb.backend;
    const agents = { openOutput: b.agentOpenOutput, revealOutput: b.agentRevealOutput, readOutput: b.agentReadOutput };
    window.nbOpen = (p) => window.nb.markdown.openAgentOutput(agents, p);
  });
  await page.evaluate(() => window.nbOpen('/out/long.md'));
  await page.waitForFunction(() => document.querySelectorAll('.nb-md-dialog-body p').length === 40);
  const m = await viewerLayout(page);
  assert.ok(m.body >= 300, `the body is ${m.body} px tall`);
  assert.equal(m.scrolls, true);
  assert.ok(m.dialogShare <= 0.8 + 1e-6, `the dialog takes ${m.dialogShare} of the window's height`);
  assert.deepEqual([m.header, m.footer], [true, true]);
  await shot(page, 'markdown-viewer-long');

  await page.evaluate(() => window.nbOpen('/out/short.md'));
  await page.waitForFunction(() => document.querySelector('.nb-md-dialog-body p')?.textContent === 'Only this.');
  const short = await viewerLayout(page);
  assert.deepEqual([short.scrolls, short.lastShown, short.header, short.footer], [false, true, true, true]);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('agent icons: one titled 1 em drawing per built-in agent, none for custom ids or aliases', async () => {
  const page = await kit.h.open();
  const icons = await page.evaluate(() => {
    const ids = ['claude', 'codex', 'cursor', 'gemini', 'hermes', 'kimi', 'openclaw', 'opencode', 'pi', 'qwen', 'claude-code', 'agent-1', 'toString'];
    return ids.map((id) => {
      const svg = window.nb.iconForAgent(id);
      if (svg === null) return [id, null];
      const host = document.createElement('span');
      host.style.fontSize = '20px';
      host.innerHTML = svg;
      document.body.appendChild(host);
      const el = host.firstElementChild;
      const box = el.getBoundingClientRect();
      return [id, el.querySelector('title').textContent, el.getAttribute('viewBox'), box.width, box.height];
    });
  });
  const drawn = (id, title) => [id, title, '0 0 24 24', 20, 20];
  assert.deepEqual(icons, [
    drawn('claude', 'Claude'), drawn('codex', 'Codex'), drawn('cursor', 'Cursor'), drawn('gemini', 'Gemini'),
    drawn('hermes', 'Hermes Agent'), drawn('kimi', 'Kimi'), drawn('openclaw', 'OpenClaw'), drawn('opencode', 'opencode'),
    drawn('pi', 'Pi'), drawn('qwen', 'Qwen'), ['claude-code', null], ['agent-1', null], ['toString', null],
  ]);
  await page.close();
});
