// The live edge's pause menu from the keyboard against the stand-in, with the browser's own key
// presses: Up and Down move between its four choices and nothing else moves the focus; a choice
// taken hands the focus to Pause, then to Resume once the live edge shows the pause (a pause that
// fails leaves it on Pause); the keyboard shows the ring on the focused control, a click does not.
// The real web view's side (its focus after a rebuild) is tests/shell/page_focus_session_test.cpp.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';
import { openDay } from './support/app_page.mjs';
import { spreadLines, todayKey } from './support/day.ts';
import { until } from './support/settings_page.mjs';

let h;
useHarness((started) => {
  h = started;
});

/** Today's lines ending a minute ago. */
function todayLines(n) {
  const now = new Date();
  const at = now.getHours() + now.getMinutes() / 60;
  return spreadLines(todayKey(), n, Math.max(0, at - 0.5), Math.max(0.01, at - 0.02));
}

const PAUSE = '.nb-listening-line [data-act="pause-menu"]';

/** What has the focus (a choice by its minutes), whether the menu is open, and its focus ring. */
function focusState(page) {
  return page.evaluate(async () => {
    const a = document.activeElement;
    // The ring's colours as they end, once the focus's transitions are over.
    await Promise.all((a?.getAnimations() ?? []).map((t) => t.finished.catch(() => {})));
    const cs = a ? getComputedStyle(a) : null;
    const outline = cs !== null && cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0;
    const border = cs !== null && cs.borderTopColor === 'rgb(74, 158, 255)';
    return {
      open: document.querySelector('.nb-pause-menu') !== null,
      focus: a?.dataset.act === 'pause' ? `item ${a.dataset.minutes}` : (a?.dataset.act ?? a?.tagName.toLowerCase() ?? null),
      ring: outline || border,
    };
  });
}

const paused = (a) => ({
  suspended: { kind: 'manual', until: a.untilMs === null ? null : new Date(Date.now() + a.untilMs).toISOString() },
  skipped_events: [],
});

test('Up and Down move between the pause choices, and nothing else does', async () => {
  const page = await openDay(h, { day: todayKey(), lines: todayLines(4) }, { capture_pause: paused });
  await page.focus(PAUSE);
  await page.keyboard.press('Enter');
  assert.deepEqual(await focusState(page), { open: true, focus: 'item 15', ring: true });

  const steps = [
    ['ArrowUp', 'item 15'],
    ['ArrowDown', 'item 30'],
    ['ArrowDown', 'item 60'],
    ['ArrowDown', 'item '],
    ['ArrowDown', 'item '],
    ['Home', 'item '],
    ['ArrowUp', 'item 60'],
    ['End', 'item 60'],
    // No type-ahead: "U" ("Until I resume") and "P" (the choices' "Pause …") stay put.
    ['u', 'item 60'],
    ['p', 'item 60'],
    ['ArrowUp', 'item 30'],
  ];
  for (const [key, focus] of steps) {
    await page.keyboard.press(key);
    assert.deepEqual(await focusState(page), { open: true, focus, ring: true }, key);
  }
  // The arrows move the focus, not the list.
  assert.equal(await page.evaluate(() => document.querySelector('.nb-transcript-list').scrollTop), 0);
  await page.keyboard.press('Escape');
  assert.deepEqual(await focusState(page), { open: false, focus: 'pause-menu', ring: true });
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('a pause choice taken from the keyboard hands the focus to Pause, then to Resume; a failed one leaves it on Pause', async () => {
  let answer;
  const page = await openDay(
    h,
    { day: todayKey(), lines: todayLines(4) },
    { capture_pause: (a) => new Promise((resolve) => (answer = () => resolve(paused(a)))), capture_resume: { suspended: null, skipped_events: [] } },
  );
  await page.focus(PAUSE);
  await page.keyboard.press(' ');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until(() => answer !== undefined);
  assert.deepEqual(h.standin.calls.filter((c) => c.cmd === 'capture_pause').map((c) => c.args), [{ untilMs: 1_800_000 }]);
  // The menu is gone at once; the pause is not shown yet.
  assert.deepEqual(await focusState(page), { open: false, focus: 'pause-menu', ring: true });
  answer();
  await page.waitForSelector('.nb-listening-line.is-stopped');
  assert.deepEqual(await focusState(page), { open: false, focus: 'resume', ring: true });

  // Resume from the keyboard: Pause is back and has the focus.
  await page.keyboard.press('Enter');
  await page.waitForSelector(PAUSE);
  assert.deepEqual(await focusState(page), { open: false, focus: 'pause-menu', ring: true });

  // A pause the back end refuses: the live edge listens on, Pause keeps the focus.
  h.standin.table.capture_pause = () => {
    throw 'capture is not running';
  };
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  // The store reloads the capture state after the failure.
  const reloaded = () => {
    const calls = h.standin.calls.map((c) => c.cmd);
    const failed = calls.lastIndexOf('capture_pause');
    return calls.filter((c) => c === 'capture_pause').length === 2 && calls.indexOf('capture_state', failed) > failed;
  };
  await until(reloaded);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await focusState(page), { open: false, focus: 'pause-menu', ring: true });
  assert.equal(await page.$('.nb-listening-line.is-stopped'), null);
  await page.close();
});

test('opened with a click, the menu shows no ring on its first choice; the keys bring it', async () => {
  const page = await openDay(h, { day: todayKey(), lines: todayLines(4) }, { capture_pause: paused });
  await page.click(PAUSE);
  assert.deepEqual(await focusState(page), { open: true, focus: 'item 15', ring: false });
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focusState(page), { open: true, focus: 'item 30', ring: true });
  // A click on a choice: the focus goes to Pause without a ring.
  await page.click('.nb-pause-menu [data-minutes="60"]');
  await until(() => h.standin.calls.some((c) => c.cmd === 'capture_pause'));
  await page.waitForSelector('.nb-listening-line.is-stopped');
  assert.deepEqual(await focusState(page), { open: false, focus: 'resume', ring: false });
  assert.deepEqual(h.errors, []);
  await page.close();
});
