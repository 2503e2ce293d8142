// The agent conversation in Chromium against the stand-in: a streamed conversation of 2,000
// chunks (its frames before and after the blocks' content-visibility, all at once and paced, with
// the main thread's time per chunk), replies rendered inert with their links sent to the opener,
// tool groups that keep their state while they grow and draw a call's late update, file rows, the
// cursor and the plan dock.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFrames, stopFrames } from './support/app_page.mjs';
import { openPanel, update } from './support/panel_page.mjs';
import { hottest, inclusiveMs, load, startProfile } from './support/profile.mjs';
import { settle, until, useViewHarness } from './support/settings_page.mjs';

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

// The stream's blocks as they were laid out before they carried content-visibility: every block
// laid out on every frame that pins the view to the bottom.
const LAID_OUT_ALL = '.nb-stream > * { content-visibility: visible !important; contain-intrinsic-size: none !important; }';

/** The page's main-thread seconds so far: all tasks, script, layout and style. */
async function mainThread(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration + m.RecalcStyleDuration };
}

/**
 * Streams 2,000 chunks into a new session (the page styled with `style`, when given): all at once
 * (`paced` 0), or `paced` chunks every 16 ms, about a frame's worth at a time. Answers the frames
 * while it streams and the page's main-thread time per chunk.
 */
async function stream2000({ style, paced, profile }) {
  const page = await openPanel(kit.h);
  if (style) await page.addStyleTag({ content: style });
  await startSession(page);
  const events = [];
  for (let i = 0; i < 2000; i++) {
    if (i % 20 === 0) events.push({ type: 'tool_call', id: `c${i}`, title: `step ${i}`, kind: 'execute', status: 'in_progress', raw_input: { command: `echo ${i}` } });
    else if (i % 20 === 1) events.push({ type: 'tool_call_update', id: `c${i - 1}`, status: 'completed', raw_output: `out ${i}` });
    else if (i % 50 === 2) events.push({ type: 'thought_chunk', text: `thinking ${i} ` });
    else events.push({ type: 'message_chunk', text: i % 7 === 0 ? `**w${i}**\n\n` : `w${i} ` });
  }
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const before = await mainThread(cdp);
  await startFrames(page);
  const profiler = profile ? await startProfile(page) : null;
  const t0 = performance.now();
  for (let i = 0; i < events.length; i++) {
    push(events[i]);
    if (paced && i % paced === paced - 1) await new Promise((r) => setTimeout(r, 16));
  }
  // Only the block before the cursor is read while waiting: the whole stream's text on every
  // frame would cost more than the frames measured.
  await page.waitForFunction(() => document.querySelector('.nb-stream-cursor-row')?.previousElementSibling?.textContent.includes('w1999'), null, { timeout: 120000 });
  const ms = performance.now() - t0;
  const frames = await stopFrames(page);
  const after = await mainThread(cdp);
  const perChunk = (k) => (((after[k] - before[k]) * 1000) / 2000).toFixed(3);
  const cost = `main thread per chunk ${perChunk('task')} ms (script ${perChunk('script')}, layout and style ${perChunk('layout')})`;
  const profiled = profiler && (await profiler.stop());
  const hot = profiled ? hottest(profiled, 10) : [];
  // The stream's own drawing (grouping, markup, the elements it replaces), in all and per frame.
  const draw = profiled && inclusiveMs(profiled, '#draw');
  const drawCost = profiled ? `; the stream's drawing ${Math.round(draw)} ms, ${(draw / frames.frames).toFixed(2)} ms a frame` : '';
  await cdp.detach();
  return { page, ms, frames, cost: cost + drawCost, hot };
}

test('a streamed conversation of 2,000 chunks stays responsive', async () => {
  // Before and after the blocks' content-visibility, interleaved, in this run: the chunks all at
  // once (as fast as the page can take them) and paced at 10 every 16 ms (600 a second, faster
  // than agents stream). The last run is profiled and checked.
  const runs = [
    { paced: 0, style: LAID_OUT_ALL }, { paced: 0 },
    { paced: 10, style: LAID_OUT_ALL }, { paced: 10 },
    { paced: 10, style: LAID_OUT_ALL }, { paced: 10, profile: true },
  ];
  let last = null;
  for (const run of runs) {
    await last?.page.close();
    last = await stream2000(run);
    const label = `${run.paced ? `paced ${run.paced} per 16 ms` : 'all at once'}, ${run.style ? 'every block laid out (before)' : 'blocks near the view laid out (now)'}${run.profile ? ', profiled' : ''}`;
    console.log(`stream ${label}: 2000 chunks in ${Math.round(last.ms)} ms; frames ${JSON.stringify(last.frames)} (goal: p95 < 33 ms at low load); ${last.cost}; load ${load()}`);
  }
  console.log(`stream now, paced, most time of their own: ${last.hot.join('; ')}`);
  const { page } = last;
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
  // Each event comes in a task of its own and the stream draws once a frame: the group may be
  // seen before its last row, so the test waits for all of it.
  await settle(page, () => document.querySelector('.nb-stream-tools-summary')?.textContent, 'Ran a command, read a file, created a file');
  assert.equal(await page.textContent('.nb-stream-ctx-chip'), '4 transcript lines attached');
  assert.equal(await page.textContent('.nb-stream-bubble'), 'Summarise <it>');

  // Expanded, the group keeps its state while a row is added and another one updates.
  await page.click('.nb-stream-tools-head');
  await page.click('.nb-stream-step-head[data-call-id="t1"]');
  push({ type: 'tool_call', id: 't3', title: 'Edit', kind: 'edit', status: 'pending' });
  push({ type: 'tool_call_update', id: 't2', status: 'failed' });
  const rows = () =>
    [...document.querySelectorAll('.nb-stream-step')].map((r) => [r.className, r.querySelector('.nb-stream-step-title')?.textContent ?? '', r.querySelector('.nb-stream-step-command')?.textContent ?? '', !!r.querySelector('.nb-stream-step-head')]);
  await settle(page, rows, [
    ['nb-stream-step is-done is-open', 'Read', '', true],
    ['nb-stream-step is-failed', 'List files', 'ls -l', false],
    ['nb-stream-step is-done', 'report.md', '', false],
    ['nb-stream-step is-pending', 'Edit', '', false],
  ]);
  const files = await page.$$eval('.nb-stream-file-row', (rs) => rs.map((r) => [r.querySelector('.nb-stream-file-name').textContent, [...r.querySelectorAll('[data-act]')].map((b) => b.dataset.act)]));
  assert.deepEqual(files, [['notes.MD', ['view-file', 'open-file', 'reveal-file']], ['b.txt', ['open-file', 'reveal-file']]]);
  assert.deepEqual(await page.$$eval('.nb-stream-payload-label', (ls) => ls.map((l) => l.textContent)), ['Parameters']);
  await settle(page, () => [...document.querySelectorAll('.nb-plan-dock-step')].map((x) => [x.className, x.textContent]), [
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

  // A late update of a call in a group before the last block, after the turn ended, is drawn.
  push({ type: 'tool_call_update', id: 't3', status: 'completed', title: 'Edited' });
  await page.waitForFunction(() => document.querySelector('.nb-stream-steps > .nb-stream-step:last-child')?.className === 'nb-stream-step is-done');
  assert.equal(await page.textContent('.nb-stream-steps > .nb-stream-step:last-child'), 'Edited');
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});
