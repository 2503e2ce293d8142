// The agent conversation in Chromium against the stand-in: a streamed conversation of 2,000
// chunks (time per chunk printed), replies rendered inert with their links sent to the opener,
// tool groups that keep their state while they grow, file rows, the cursor and the plan dock.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFrames, stopFrames } from './support/app_page.mjs';
import { openPanel, update } from './support/panel_page.mjs';
import { hottest, load, startProfile } from './support/profile.mjs';
import { until, useViewHarness } from './support/settings_page.mjs';

const kit = useViewHarness();
const { sent, shot } = kit;

const push = (event) => kit.h.standin.push('agent:update', update(event));

async function startSession(page) {
  await page.click('.nb-composer-input');
  await page.keyboard.type('Summarise');
  await page.keyboard.press('Enter');
  await until(() => sent('agent_start').length === 1);
  await page.waitForSelector('nb-agent-stream .nb-stream');
  push({ type: 'status', state: 'running' });
  push({ type: 'user_message', text: 'Summarise <it>' });
}

test('a streamed conversation of 2,000 chunks stays responsive', async () => {
  const page = await openPanel(kit.h);
  await startSession(page);
  const events = [];
  for (let i = 0; i < 2000; i++) {
    if (i % 20 === 0) events.push({ type: 'tool_call', id: `c${i}`, title: `step ${i}`, kind: 'execute', status: 'in_progress', raw_input: { command: `echo ${i}` } });
    else if (i % 20 === 1) events.push({ type: 'tool_call_update', id: `c${i - 1}`, status: 'completed', raw_output: `out ${i}` });
    else if (i % 50 === 2) events.push({ type: 'thought_chunk', text: `thinking ${i} ` });
    else events.push({ type: 'message_chunk', text: i % 7 === 0 ? `**w${i}**\n\n` : `w${i} ` });
  }
  await startFrames(page);
  const profiler = await startProfile(page);
  const t0 = performance.now();
  for (const e of events) push(e);
  // Only the block before the cursor is read while waiting: the whole stream's text on every
  // frame would cost more than the frames measured.
  await page.waitForFunction(() => document.querySelector('.nb-stream-cursor-row')?.previousElementSibling?.textContent.includes('w1999'), null, { timeout: 60000 });
  const ms = performance.now() - t0;
  const frames = await stopFrames(page);
  const profile = await profiler.stop();
  const blocks = await page.evaluate(() => document.querySelector('.nb-stream').children.length);
  console.log(`stream: 2000 chunks in ${Math.round(ms)} ms, ${(ms / 2000).toFixed(3)} ms per chunk; frames ${JSON.stringify(frames)} (goal: p95 < 33 ms); ${blocks} elements; load ${load()}`);
  console.log(`stream, most time of their own: ${hottest(profile, 10).join('; ')}`);
  // Every group, message and thought is drawn once, in order, with the cursor last.
  const summary = await page.evaluate(() => {
    const kids = [...document.querySelector('.nb-stream').children];
    return {
      tools: kids.filter((k) => k.matches('.nb-stream-tools')).length,
      thoughts: kids.filter((k) => k.matches('.nb-stream-thought')).length,
      last: kids.at(-1).className,
      firstTools: document.querySelector('.nb-stream-tools-summary').textContent,
    };
  });
  assert.deepEqual(summary, { tools: 100, thoughts: 40, last: 'nb-stream-cursor-row', firstTools: 'Ran a command' });
  await page.close();
});

test('replies, tool groups, files, errors and the plan dock', async () => {
  const page = await openPanel(kit.h, { agent_open_output: null, agent_reveal_output: null, agent_read_output: '# Notes' });
  await startSession(page);
  push({ type: 'message_chunk', text: 'Here: <img src=x onerror="window.__ran=1"> [docs](docs/a.md) ' });
  push({ type: 'message_chunk', text: '[site](https://example.org) [bad](javascript:window.__ran=2)' });
  push({ type: 'tool_call', id: 't1', title: 'Read', kind: 'read', status: 'completed', raw_input: { file_path: '/w/notes.MD' }, locations: ['/w/notes.MD', '/w/b.txt'] });
  push({ type: 'tool_call', id: 't2', title: 'Run', kind: 'execute', status: 'in_progress', raw_input: { command: 'ls -l', description: 'List files' }, raw_output: 'x' });
  push({ type: 'write_file', path: '/w/out/report.md' });
  push({ type: 'plan', entries: [{ content: 'Read <notes>', status: 'completed' }, { content: 'Write', status: 'in_progress' }, { content: 'Check', status: 'pending' }] });
  await page.waitForSelector('.nb-stream-tools');
  assert.equal(await page.textContent('.nb-stream-tools-summary'), 'Ran a command, read a file, created a file');
  assert.equal(await page.textContent('.nb-stream-ctx-chip'), '4 transcript lines attached');
  assert.equal(await page.textContent('.nb-stream-bubble'), 'Summarise <it>');

  // Expanded, the group keeps its state while a row is added and another one updates.
  await page.click('.nb-stream-tools-head');
  await page.click('.nb-stream-step-head[data-call-id="t1"]');
  push({ type: 'tool_call', id: 't3', title: 'Edit', kind: 'edit', status: 'pending' });
  push({ type: 'tool_call_update', id: 't2', status: 'failed' });
  await page.waitForFunction(() => document.querySelectorAll('.nb-stream-step').length === 4);
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll('.nb-stream-step')].map((r) => [r.className, r.querySelector('.nb-stream-step-title')?.textContent ?? '', r.querySelector('.nb-stream-step-command')?.textContent ?? '', !!r.querySelector('.nb-stream-step-head')]),
  );
  assert.deepEqual(rows, [
    ['nb-stream-step is-done is-open', 'Read', '', true],
    ['nb-stream-step is-failed', 'List files', 'ls -l', false],
    ['nb-stream-step is-done', 'report.md', '', false],
    ['nb-stream-step is-pending', 'Edit', '', false],
  ]);
  const files = await page.$$eval('.nb-stream-file-row', (rs) => rs.map((r) => [r.querySelector('.nb-stream-file-name').textContent, [...r.querySelectorAll('[data-act]')].map((b) => b.dataset.act)]));
  assert.deepEqual(files, [['notes.MD', ['view-file', 'open-file', 'reveal-file']], ['b.txt', ['open-file', 'reveal-file']]]);
  assert.deepEqual(await page.$$eval('.nb-stream-payload-label', (ls) => ls.map((l) => l.textContent)), ['Parameters']);
  assert.deepEqual(await page.$$eval('.nb-plan-dock-step', (s) => s.map((x) => [x.className, x.textContent])), [
    ['nb-plan-dock-step is-done', 'Read <notes>'], ['nb-plan-dock-step is-active', 'Write'], ['nb-plan-dock-step is-pending', 'Check'],
  ]);
  await shot(page, 'agent-stream');

  // The reply is inert; its links never move the page, web addresses reach the opener.
  assert.equal(await page.evaluate(() => [document.querySelectorAll('.nb-stream-msg-ai img, .nb-stream-msg-ai [onerror]').length, window.__ran ?? null].join()), '0,');
  await page.click('.nb-stream-msg-ai a:text-is("docs")');
  await page.click('.nb-stream-msg-ai a:text-is("site")');
  await until(() => sent('plugin:opener|open_url').length === 1);
  await page.waitForTimeout(100);
  assert.deepEqual(sent('plugin:opener|open_url'), [{ url: 'https://example.org' }]);
  assert.ok(await page.evaluate(() => !!document.querySelector('nb-agent-stream .nb-stream')));

  // File buttons: the viewer for markdown, the default application and the file manager.
  await page.click('.nb-stream-file-row [data-act="view-file"]');
  await page.waitForSelector('.nb-md-dialog[open] .nb-md-dialog-body h1');
  assert.equal(await page.textContent('.nb-md-dialog-title'), 'notes.MD');
  await page.keyboard.press('Escape');
  await page.click('.nb-stream-file-row:nth-child(2) [data-act="open-file"]');
  await page.click('.nb-stream-file-row:nth-child(2) [data-act="reveal-file"]');
  await until(() => sent('agent_reveal_output').length === 1);
  assert.deepEqual([sent('agent_open_output'), sent('agent_reveal_output')], [[{ path: '/w/b.txt' }], [{ path: '/w/b.txt' }]]);

  // An error with a text shows; the end of the turn takes the cursor away; an empty plan hides the dock.
  push({ type: 'status', state: 'error', error: 'agent crashed' });
  push({ type: 'plan', entries: [] });
  await page.waitForSelector('.nb-stream-error');
  await page.waitForFunction(() => !document.querySelector('.nb-stream-cursor') && document.querySelector('nb-plan-dock').childElementCount === 0);
  assert.equal(await page.textContent('.nb-stream-error'), 'agent crashed');
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});
