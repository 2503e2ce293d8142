// The span panel's session chips in Chromium against the stand-in: the running dot and the
// active chip, renaming by double click (Escape keeps the name), deleting the open session,
// prompts dropped from the queue coming back into the composer, and the ended notice.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPanel, update } from './support/panel_page.mjs';
import { until, useViewHarness } from './support/settings_page.mjs';

const kit = useViewHarness();
const { sent, confirm } = kit;

const SESSIONS = [
  { id: 'a', name: 'First', status: 'idle', outputs: [] },
  { id: 'b', name: '', status: 'running', outputs: [] },
];
const info = (status, canResume = false) => ({ status, agent_id: 'claude', name: '', events: [], queue: [], can_resume: canResume, cwd: '/home/u/work' });

const chips = (page) =>
  page.$$eval('[data-field="sessions"] .nb-chip', (cs) =>
    cs.map((c) => [c.textContent, c.classList.contains('nb-chip--active') || !!c.querySelector('.nb-chip--active'), !!c.querySelector('.nb-chip-dot')]),
  );

test('session chips: open, rename, delete, restored prompts and the ended notice', async () => {
  let canResume = false;
  const page = await openPanel(kit.h, {
    agent_span_summaries: { sp1: { sessions: SESSIONS } },
    agent_sessions: SESSIONS,
    agent_session: ({ sessionId }) => info(sessionId === 'b' ? 'running' : 'idle', canResume),
    agent_rename: null,
    agent_delete: null,
  });
  await page.waitForSelector('nb-agent-stream .nb-stream');
  await page.waitForFunction(() => document.querySelectorAll('[data-field="sessions"] .nb-chip').length === 3);
  // The newest session opens, active and with its running dot; "New" is never active.
  assert.deepEqual(await chips(page), [['First', false, false], ['Untitled session', true, true], ['New', false, false]]);

  // A double click renames; Escape leaves the name; Enter with the same name sends nothing.
  await page.dblclick('.nb-chip-main[data-session-id="a"]');
  await page.waitForSelector('[data-field="session-name"]');
  assert.deepEqual(await page.evaluate(() => { const i = document.activeElement; return [i.dataset.field, i.selectionStart, i.selectionEnd]; }), ['session-name', 0, 5]);
  await page.keyboard.type('Budget');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-field="session-name"]', { state: 'detached' });
  await page.dblclick('.nb-chip-main[data-session-id="a"]');
  await page.keyboard.press('Enter');
  await page.dblclick('.nb-chip-main[data-session-id="a"]');
  await page.keyboard.type(' Budget ');
  await page.keyboard.press('Enter');
  await until(() => sent('agent_rename').length === 1);
  assert.deepEqual(sent('agent_rename'), [{ spanId: 'sp1', sessionId: 'a', name: 'Budget' }]);
  await page.waitForFunction(() => document.querySelector('.nb-chip-main[data-session-id="a"]')?.textContent === 'Budget');

  // The first press of the double click opened that session. Prompts dropped from its queue
  // come back after the draft.
  await page.waitForFunction(() => document.querySelector('nb-app').store.agents.viewSessionId === 'a');
  await page.click('.nb-composer-input');
  await page.keyboard.type('mine');
  kit.h.standin.push('agent:update', update({ type: 'queue_cleared', prompts: ['p1', 'p2'] }, 'a'));
  await page.waitForFunction(() => document.querySelector('nb-agent-composer').draft === 'mine\np1\np2');

  // Deleting the open session shows the newest remaining one.
  await page.click('.nb-chip-main[data-session-id="b"]');
  await page.waitForFunction(() => document.querySelector('nb-app').store.agents.session?.sessionId === 'b');
  await page.click('[data-act="delete-session"][data-session-id="b"]');
  assert.equal(await page.textContent('.nb-confirm-message'), 'Delete the session “Untitled session” and its log?');
  await confirm(page, true);
  await until(() => sent('agent_delete').length === 1);
  await page.waitForFunction(() => document.querySelectorAll('[data-field="sessions"] .nb-chip').length === 2);
  await page.waitForFunction(() => document.querySelector('nb-app').store.agents.viewSessionId === 'a');

  // A session that ends for good shows the notice; "New session" brings the composer back.
  kit.h.standin.push('agent:update', update({ type: 'status', state: 'dead' }, 'a'));
  await page.waitForSelector('.nb-panel-ended');
  assert.equal(await page.textContent('.nb-panel-ended p'), 'This session has ended.');
  await page.click('.nb-panel-ended [data-act="new-session"]');
  await page.waitForSelector('nb-agent-composer');
  await page.waitForSelector('nb-panel-hero');
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});
