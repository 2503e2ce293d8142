// The end of today's transcript in the whole page against the stand-in: the live edge telling
// whether anything is recorded (a failure, a pause, a skipped meeting), the list following new
// lines without jumping on other re-renders, and the rows worked with the keyboard.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openDay, startFrames, stopFrames, untilStore, withStore } from './support/app_page.mjs';
import { spreadLines, todayKey } from './support/day.ts';
import { DAY, rfc, span } from './support/lines.ts';
import { useViewHarness } from './support/settings_page.mjs';

const kit = useViewHarness();
const { shot } = kit;

const FAILURE = 'capture could not start: connect to the sound server: Connection refused';
const status = (over = {}) => ({ recording: true, mic_device: 'default', system_audio: true, model: 'base', mcp_url: 'http://127.0.0.1:8730/mcp', ...over });

/** Today's lines ending a minute ago: `n` of them over the last `hours`. */
function todayLines(n, hours = 1) {
  const now = new Date();
  const h = now.getHours() + now.getMinutes() / 60;
  return spreadLines(todayKey(), n, Math.max(0, h - hours), Math.max(0.01, h - 0.02));
}

/** What the live edge and the consent strip say. */
const edge = (page) =>
  page.evaluate(() => {
    const row = document.querySelector('.nb-listening-line');
    return {
      title: row?.querySelector('.nb-live-title')?.textContent ?? null,
      sub: row?.querySelector('.nb-live-sub')?.textContent ?? null,
      wave: row?.querySelector('.nb-listening-wave') !== null && row !== null,
      pause: row?.querySelector('[data-act="pause-menu"]') !== null && row !== null,
      failed: row?.classList.contains('is-failed') ?? false,
      strip: document.querySelector('.nb-consent-strip [data-field="notice"]').textContent,
    };
  });

test('the live edge tells a failure, a pause and a skipped meeting apart, and the strip says nothing is recorded', async () => {
  const lines = todayLines(4);
  let current = status({ recording: false, error: FAILURE });
  const page = await openDay(kit.h, { day: todayKey(), lines }, { get_status: () => current });
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.waitForSelector('.nb-listening-line.is-failed');
  assert.deepEqual(await edge(page), {
    title: 'Not recording',
    sub: FAILURE,
    wave: false,
    pause: false,
    failed: true,
    strip: 'Nimbrel is not recording right now.',
  });
  // Clicking the failed edge starts nothing.
  await page.click('.nb-listening-line');
  assert.equal(await withStore(page, (s) => s.transcript.selection.hasSelection), false);
  await shot(page, 'live-edge-failed');

  // The failure ends ("status:changed", the page reads the status again): listening.
  current = status();
  kit.h.standin.push('status:changed', { recording: true });
  await page.waitForSelector('.nb-listening-line:not(.is-stopped)');
  assert.deepEqual(await edge(page), {
    title: 'Listening to mic and system audio – lines appear as people speak',
    sub: null,
    wave: true,
    pause: true,
    failed: false,
    strip: 'Nimbrel is recording. Let people know before you record them.',
  });

  // A pause comes before a failure that holds meanwhile; a skipped meeting too.
  current = status({ error: 'invalid model data' });
  kit.h.standin.push('capture:changed', { suspended: { kind: 'manual', until: null }, skipped_events: [] });
  kit.h.standin.push('status:changed', { recording: false, error: 'invalid model data' });
  await untilStore(page, (s) => s.status.status?.error === 'invalid model data' && s.capture.isPaused);
  assert.deepEqual(await edge(page), {
    title: 'Recording paused',
    sub: 'Starts again when you resume',
    wave: false,
    pause: false,
    failed: false,
    strip: 'Nimbrel is not recording right now.',
  });
  await shot(page, 'live-edge-paused');
  const until = rfc(new Date(Date.now() + 30 * 60_000));
  kit.h.standin.push('capture:changed', {
    suspended: { kind: 'event', until, event_id: 'google:e1', title: 'Board <b>meeting</b>' },
    skipped_events: ['google:e1'],
  });
  await page.waitForFunction(() => document.querySelector('.nb-live-title')?.textContent.startsWith('Not recording “'));
  const skipped = await edge(page);
  assert.equal(skipped.title, 'Not recording “Board <b>meeting</b>”');
  assert.equal(skipped.strip, 'Nimbrel is not recording right now.');
  await shot(page, 'live-edge-skipped');

  // Resumed with the model failing still: the failure shows again.
  kit.h.standin.push('capture:changed', { suspended: null, skipped_events: ['google:e1'] });
  await page.waitForSelector('.nb-listening-line.is-failed');
  assert.equal((await edge(page)).sub, 'invalid model data');
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('new lines keep the list at the end; other re-renders leave it where it is', async () => {
  // Today, at the end: three appended lines keep the list within 10 px of its bottom.
  const lines = todayLines(400, 3);
  const page = await openDay(kit.h, { day: todayKey(), lines, spans: [span(lines, 100, 160)] });
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.click('.nb-span-box [data-act="toggle-span"]');
  const gap = () =>
    page.evaluate(() => {
      const l = document.querySelector('.nb-transcript-list');
      return l.scrollHeight - l.scrollTop - l.clientHeight;
    });
  await page.evaluate(() => {
    const l = document.querySelector('.nb-transcript-list');
    l.scrollTop = l.scrollHeight;
  });
  for (let i = 0; i < 3; i++) {
    kit.h.standin.push('transcript:line', { t: rfc(new Date(), '.5'), d: 900, text: `new ${i}` });
    await untilStore(page, (s, n) => s.transcript.lines.length === n, lines.length + i + 1);
    await page.waitForFunction((want) => [...document.querySelectorAll('.nb-text')].at(-1)?.textContent === want, `new ${i}`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.ok((await gap()) < 10, `off the bottom by ${await gap()} px after line ${i}`);
    assert.equal(await page.$eval('.nb-jump-live', (p) => p.hidden), true);
  }

  // The first click of a selection leaves the clicked line where it was (the list scrolls by
  // what the selection box puts above it), not with a scroll to the end.
  const row = '.nb-transcript-list > .nb-line[data-idx]:nth-last-of-type(4)';
  const idx = Number(await page.$eval(row, (r) => r.dataset.idx));
  const { before, after } = await clickAndMeasure(page, idx);
  assert.ok(Math.abs(after - before) <= 1, `the line moved from ${before} to ${after}`);
  await page.close();

  // A past day that fits the window: expanding the first chatter row keeps the top in view.
  const past = spreadLines(DAY, 80, 9, 12);
  const day = await openDay(kit.h, { day: DAY, lines: past, spans: [span(past, 40, 45), span(past, 60, 62)] });
  await day.setViewportSize({ width: 1100, height: 720 });
  assert.equal(await day.$eval('.nb-transcript-list', (l) => l.scrollTop), 0);
  await day.click('.nb-chatter[data-lo="0"]');
  await day.waitForSelector('.nb-line[data-idx="39"]');
  await day.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await day.$eval('.nb-transcript-list', (l) => l.scrollTop), 0);
  assert.deepEqual(kit.h.errors, []);
  await day.close();
});

/** A few frames: the rows near the view are laid out at their own height by then. */
const frames = (page) =>
  page.evaluate(async () => {
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r));
  });

/** Where line `idx` sits on screen before and after a click on it (which starts a selection). */
async function clickAndMeasure(page, idx) {
  const topOf = () => page.$eval(`.nb-line[data-idx="${idx}"]`, (r) => r.getBoundingClientRect().top);
  await frames(page);
  const before = await topOf();
  await page.click(`.nb-line[data-idx="${idx}"]`);
  await page.waitForSelector(`.nb-sel-box .nb-line[data-idx="${idx}"]`);
  await frames(page);
  return { before, after: await topOf() };
}

test('the first click of a selection keeps the clicked line in place, join buttons and all', async () => {
  // A past day with spans over lines 40-45 and 60-62, all runs open; the line clicked sits in
  // the middle of the list with a span after it (its join button goes on the box's top edge),
  // before it, or both.
  const past = spreadLines(DAY, 100, 8, 12);
  const cases = [
    { idx: 59, join: ['join-next', 'join-prev'] },
    { idx: 50, join: ['join-next', 'join-prev'] },
    { idx: 30, join: ['join-next'] },
    { idx: 70, join: ['join-prev'] },
  ];
  for (const size of [{ width: 1100, height: 720 }, { width: 800, height: 500 }]) {
    for (const c of cases) {
      const page = await openDay(kit.h, { day: DAY, lines: past, spans: [span(past, 40, 45), span(past, 60, 62)] });
      await page.setViewportSize(size);
      for (const lo of [0, 46, 63]) await page.click(`.nb-chatter[data-lo="${lo}"]`);
      await page.$eval(`.nb-line[data-idx="${c.idx}"]`, (r) => r.scrollIntoView({ block: 'center' }));
      const { before, after } = await clickAndMeasure(page, c.idx);
      const joins = await page.$$eval('.nb-sel-join', (b) => b.map((x) => x.dataset.act).sort());
      assert.deepEqual(joins, [...c.join].sort(), `line ${c.idx}`);
      assert.ok(Math.abs(after - before) <= 1, `${size.width}: line ${c.idx} moved from ${before} to ${after}`);
      await page.close();
    }
  }
  assert.deepEqual(kit.h.errors, []);
});

test('the rows with the keyboard: one tab stop, Up and Down, Enter and Space as clicks, Escape clears', async () => {
  const lines = spreadLines(DAY, 30, 10, 10.5);
  const page = await openDay(kit.h, { day: DAY, lines, spans: [span(lines, 5, 9), span(lines, 20, 24)] });
  await page.click('.nb-chatter[data-lo="10"]');
  const focused = () => page.evaluate(() => document.activeElement?.dataset.idx ?? document.activeElement?.className ?? null);
  const stops = () => page.$$eval('.nb-transcript-list [tabindex="0"]', (r) => r.map((x) => x.dataset.idx));
  const selected = () => page.$$eval('.nb-sel-box .nb-line[data-idx]', (r) => r.map((x) => Number(x.dataset.idx)));
  // The chatter row keeps the focus its click gave it across the rebuild.
  assert.equal(await focused(), 'nb-chatter is-expanded');
  assert.equal((await stops()).length, 1);

  await page.focus('.nb-line[data-idx="12"]');
  assert.deepEqual(await stops(), ['12']);
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), '13');
  assert.deepEqual(await stops(), ['13']);
  await page.keyboard.press('Enter');
  assert.deepEqual(await selected(), [13]);
  assert.equal(await focused(), '13', 'the focus stays on the row the list rebuilt');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press(' ');
  assert.deepEqual(await selected(), [13, 14, 15]);
  assert.equal(await focused(), '15');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), '14');
  await page.keyboard.press('Escape');
  assert.deepEqual(await selected(), []);
  assert.equal(await withStore(page, (s) => s.transcript.selection.hasSelection), false);
  assert.equal(await focused(), '14');
  assert.deepEqual(await stops(), ['14']);
  await page.close();

  // Today: the focus stays on its row while lines arrive.
  const today = todayLines(3);
  const live = await openDay(kit.h, { day: todayKey(), lines: today });
  await live.focus('.nb-line[data-idx="1"]');
  kit.h.standin.push('transcript:line', { t: rfc(new Date(), '.25'), d: 900, text: 'arrived' });
  await untilStore(live, (s) => s.transcript.lines.length === 4);
  await live.waitForSelector('.nb-line[data-idx="3"]');
  assert.equal(await live.evaluate(() => document.activeElement?.dataset.idx), '1');
  // Down from the last line reaches the live edge; Enter on it starts a selection that follows.
  for (let i = 0; i < 3; i++) await live.keyboard.press('ArrowDown');
  assert.equal(await live.evaluate(() => document.activeElement?.classList.contains('nb-listening-line')), true);
  await live.keyboard.press('Enter');
  await untilStore(live, (s) => s.transcript.selection.unending);
  // Escape clears the selection, never a pending meeting.
  await live.keyboard.press('Escape');
  await untilStore(live, (s) => !s.transcript.selection.hasSelection);
  assert.equal(kit.h.standin.calls.some((c) => c.cmd === 'calendar_discard_pending'), false);
  assert.deepEqual(kit.h.errors, []);
  await live.close();
});

test('measure: frames at the live edge of a 20,000-line day while lines arrive, each followed by the minimap', async () => {
  const lines = todayLines(20000, 14);
  const page = await openDay(kit.h, { day: todayKey(), lines });
  await page.setViewportSize({ width: 1100, height: 720 });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let n = lines.length;
  for (const [perSecond, count] of [[0.5, 8], [5, 40]]) {
    const asked = kit.h.standin.calls.filter((c) => c.cmd === 'load_minimap').length;
    await startFrames(page);
    for (let i = 0; i < count; i++) {
      kit.h.standin.push('transcript:line', { t: rfc(new Date(), '.75'), d: 900, text: `arrived ${n++}` });
      await sleep(1000 / perSecond);
    }
    await untilStore(page, (s, want) => s.transcript.lines.length === want, n);
    const frames = await stopFrames(page);
    const minimaps = kit.h.standin.calls.filter((c) => c.cmd === 'load_minimap').length - asked;
    assert.equal(minimaps, count, 'one minimap request per line');
    console.log(`20,000 lines, ${perSecond} lines/s: frames (ms) ${JSON.stringify(frames)}`);
  }
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});
