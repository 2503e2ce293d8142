// The span panel in Chromium against the stand-in: the head (title, meta line, actions), the
// hero with its templates, deleting with and without the transcript, copy and export, and a
// title edit that keeps the composer's draft.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withStore } from './support/app_page.mjs';
import { DETAIL, LINES, SPAN, openPanel } from './support/panel_page.mjs';
import { until, useViewHarness } from './support/settings_page.mjs';

const kit = useViewHarness();
const { sent, shot, confirm } = kit;

test('the head, the hero, a title edit in place, copy and export', async () => {
  const page = await openPanel(kit.h);
  await page.waitForSelector('.nb-hero-suggestion');
  const head = await page.evaluate(() => ({
    title: document.querySelector('.nb-panel-title').value,
    meta: document.querySelector('.nb-panel-meta').textContent,
    chips: [...document.querySelectorAll('[data-field="sessions"] .nb-chip')].map((c) => [c.textContent, c.classList.contains('nb-chip--active')]),
    templates: [...document.querySelectorAll('.nb-hero-suggestion')].map((b) => [b.dataset.templateId, b.textContent]),
    placeholder: document.querySelector('.nb-composer-input').dataset.placeholder,
    hint: document.querySelector('.nb-composer-hint').hidden,
  }));
  assert.equal(head.title, 'Q3 plan: budget/hiring');
  assert.match(head.meta, /^Saturday, Dec 12 · 10:02:00 AM → 10:05:00 AM · 3m · 4 lines$/);
  assert.deepEqual(head.chips, [['New session', true]]);
  assert.deepEqual(head.templates, [['tpl-1', 'Notes <b>weekly']]);
  assert.equal(head.placeholder, 'Tell the agent what to do with this meeting…');
  assert.equal(head.hint, false);
  await shot(page, 'span-panel-hero');

  // A draft survives a title edit; a blank title is put back and not sent.
  await page.click('.nb-composer-input');
  await page.keyboard.type('keep me');
  await page.fill('.nb-panel-title', '   ');
  await page.press('.nb-panel-title', 'Enter');
  assert.equal(await page.inputValue('.nb-panel-title'), 'Q3 plan: budget/hiring');
  await page.fill('.nb-panel-title', ' Q3 plan ');
  await page.press('.nb-panel-title', 'Enter');
  await until(() => sent('edit_span').length === 1);
  assert.deepEqual(sent('edit_span'), [{ id: 'sp1', title: 'Q3 plan', notes: '' }]);
  await page.waitForFunction(() => document.querySelector('nb-app').store.spans.detail.span.title === 'Q3 plan');
  assert.equal(await page.inputValue('.nb-panel-title'), 'Q3 plan');
  assert.equal(await page.textContent('.nb-composer-input'), 'keep me');

  // Copy: title, times, then the lines; export: the span and its lines, named after the title.
  await page.click('[data-act="copy"]');
  await until(() => sent('plugin:clipboard-manager|write_text').length === 1);
  const copied = sent('plugin:clipboard-manager|write_text')[0].text;
  assert.match(copied, /^Q3 plan\nDec 12, 2026, 10:02 AM — Dec 12, 2026, 10:05 AM\n\n10:02:00 AM  line 2\n10:03:00 AM  line 3\n10:04:00 AM  line 4\n10:05:00 AM  line 5\n$/);
  await withStore(page, (store) => store.spans.commitDetail('Q3 plan: budget/hiring', ''));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-act="export"]')]);
  assert.equal(download.suggestedFilename(), 'Q3_plan_budget_hiring.json');
  const saved = JSON.parse(await (await download.createReadStream()).toArray().then((c) => Buffer.concat(c).toString()));
  assert.deepEqual(saved, { span: { ...SPAN, title: 'Q3 plan: budget/hiring' }, lines: DETAIL.lines });

  // A template starts a session on the span.
  await page.click('.nb-hero-suggestion');
  await until(() => sent('agent_start').length === 1);
  assert.deepEqual(sent('agent_start'), [{ spanId: 'sp1', name: 'Notes <b>', agentId: 'claude', cwd: '/home/u/notes', prompt: 'Write notes.', templateId: 'tpl-1' }]);
  await page.waitForSelector('nb-agent-stream .nb-stream-cursor');
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('delete with the transcript purges exactly the span\'s lines; without it, none; a failed delete purges nothing', async () => {
  // The span's last line has no duration: it is purged all the same, and the next line is not.
  const detail = { ...DETAIL, lines: [...DETAIL.lines.slice(0, -1), { ...DETAIL.lines.at(-1), d: 0 }] };
  let page = await openPanel(kit.h, { get_span: detail });
  await page.click('[data-act="delete-with-transcript"]');
  assert.match(await page.textContent('.nb-confirm-message'), /Delete the span “Q3 plan: budget\/hiring” and every transcript line in it\?/);
  await confirm(page, true);
  // In order, each awaited: the delete, the purge, then the day read again.
  const order = () => kit.h.standin.calls.map((c) => c.cmd).filter((c) => ['delete_span', 'purge_range', 'load_transcript'].includes(c));
  await until(() => order().at(-1) === 'load_transcript' && sent('purge_range').length === 1);
  assert.deepEqual(sent('delete_span'), [{ id: 'sp1' }]);
  assert.deepEqual(sent('purge_range'), [{ start: SPAN.ts_start, end: LINES[5].t }]);
  assert.deepEqual(order().slice(-3), ['delete_span', 'purge_range', 'load_transcript']);
  await page.waitForFunction(() => document.querySelector('nb-span-panel').childElementCount === 0);
  await page.close();

  // Without the transcript; and a span without lines deletes and purges nothing.
  for (const [act, lines] of [['delete', DETAIL.lines], ['delete-with-transcript', []]]) {
    page = await openPanel(kit.h, { get_span: { ...DETAIL, lines } });
    await page.click(`[data-act="${act}"]`);
    await confirm(page, true);
    await until(() => sent('delete_span').length === 1);
    await page.waitForTimeout(150);
    assert.deepEqual(sent('purge_range'), []);
    await page.close();
  }

  // A refused delete keeps the span shown and purges nothing.
  page = await openPanel(kit.h, { delete_span: () => { throw 'span is locked'; } });
  await page.click('[data-act="delete-with-transcript"]');
  await confirm(page, true);
  await until(() => sent('delete_span').length === 1);
  await page.waitForTimeout(150);
  assert.deepEqual(sent('purge_range'), []);
  assert.equal(await page.inputValue('.nb-panel-title'), SPAN.title);
  await page.close();
});
