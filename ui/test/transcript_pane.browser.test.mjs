// The transcript pane in the whole page against the stand-in: a big day, live lines with the
// frame times they cost, following the end after the list changed under a still pointer, the
// stopped live edge from the first load, the pause menu with the keyboard, selecting and joining
// with the mouse, purging, and hostile texts.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';
import { openDay, startFrames, stopFrames, untilStore, withStore } from './support/app_page.mjs';
import { spreadLines, todayKey } from './support/day.ts';
import { DAY, rfc, span } from './support/lines.ts';
import { until } from './support/settings_page.mjs';

let h;
useHarness((started) => {
  h = started;
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Today's lines ending a minute ago: `n` of them over the last `hours`. */
function todayLines(n, hours = 0.5) {
  const now = new Date();
  const at = now.getHours() + now.getMinutes() / 60;
  return spreadLines(todayKey(), n, Math.max(0, at - hours), Math.max(0.01, at - 0.02));
}

test('a day of 5,000 lines renders folded, expands and scrolls, and reports what it shows', async () => {
  const lines = spreadLines(DAY, 5000, 7, 19);
  const spans = [span(lines, 1000, 1200), span(lines, 2500, 2600), span(lines, 4000, 4300)];
  const started = Date.now();
  const page = await openDay(h, { day: DAY, lines, spans, days: [DAY] });
  const loaded = Date.now() - started;
  const shape = await page.evaluate(() => {
    const list = document.querySelector('.nb-transcript-list');
    return {
      blocks: [...list.children].map((c) => c.className.split(' ')[0]),
      live: list.querySelector('.nb-listening-line') !== null,
      pill: !document.querySelector('.nb-jump-live').hidden,
    };
  });
  // A past day: four folded runs around three closed span boxes, no live edge, no pill.
  assert.deepEqual(shape, {
    blocks: ['nb-chatter', 'nb-span-box', 'nb-chatter', 'nb-span-box', 'nb-chatter', 'nb-span-box', 'nb-chatter'],
    live: false,
    pill: false,
  });

  // A click expands the first run into its clock hours; then every run and hour row at once:
  // all 4,397 chatter lines are on screen.
  await page.click('.nb-chatter');
  assert.ok((await page.$$('.nb-chatter--hour')).length >= 3);
  const expanded = await page.evaluate(() => {
    const pane = document.querySelector('nb-transcript-pane');
    for (let round = 0; round < 2; round++) {
      for (const r of document.querySelectorAll('.nb-chatter')) pane.expandedChatter.add(r.dataset.key);
      pane.render();
    }
    const t0 = performance.now();
    pane.render();
    return {
      ms: Math.round(performance.now() - t0),
      rows: document.querySelectorAll('.nb-transcript-list .nb-line[data-idx]').length,
      hours: document.querySelectorAll('.nb-chatter--hour').length,
    };
  });
  assert.equal(expanded.rows, 5000 - 201 - 101 - 301);
  assert.ok(expanded.hours >= 12, `hour rows: ${expanded.hours}`);

  // Scrolling moves the reported stretch along the day (fractions of its 24 clock hours).
  const at = async (where) => {
    await page.evaluate((w) => {
      const l = document.querySelector('.nb-transcript-list');
      l.scrollTop = w === 'top' ? 0 : w === 'middle' ? (l.scrollHeight - l.clientHeight) / 2 : l.scrollHeight;
    }, where);
    await sleep(150);
    return withStore(page, (s) => ({ ...s.transcript.viewport }));
  };
  const top = await at('top');
  const middle = await at('middle');
  const bottom = await at('bottom');
  assert.ok(Math.abs(top.top - 7 / 24) < 0.001, JSON.stringify(top));
  assert.ok(middle.top > top.bottom && middle.bottom > middle.top, JSON.stringify(middle));
  assert.ok(Math.abs(bottom.bottom - 19 / 24) < 0.001, JSON.stringify(bottom));
  console.log(`5,000 lines: loaded and rendered folded in ${loaded} ms; one render with all ${expanded.rows} rows expanded: ${expanded.ms} ms`);
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('live lines at 5 per second: followed at the live edge, counted on the pill while scrolled away', async () => {
  const day = todayKey();
  const now = new Date();
  const hours = now.getHours() + now.getMinutes() / 60;
  const lines = spreadLines(day, 5000, Math.max(0, hours - 8), Math.max(0.01, hours - 0.02));
  const page = await openDay(h, { day, lines, spans: [span(lines, 100, 200)] });
  await page.setViewportSize({ width: 1100, height: 720 });
  // The span's lines make the list longer than the window, which leaves its end: the pill takes
  // it back there.
  await page.click('.nb-span-box [data-act="toggle-span"]');
  await page.click('.nb-jump-live');
  let n = lines.length;
  const stream = async (count) => {
    for (let i = 0; i < count; i++) {
      h.standin.push('transcript:line', { t: rfc(new Date(), '.123456'), d: 900, text: `live ${n++}` });
      await sleep(200);
    }
    await untilStore(page, (s, want) => s.transcript.lines.length === want, n);
  };
  const pill = () =>
    page.evaluate(() => {
      const p = document.querySelector('.nb-jump-live');
      return { shown: !p.hidden, badge: p.querySelector('[data-field="count"]').textContent };
    });
  const atBottom = () =>
    page.evaluate(() => {
      const l = document.querySelector('.nb-transcript-list');
      return l.scrollHeight - l.scrollTop - l.clientHeight < 10;
    });

  await startFrames(page);
  await stream(25);
  const following = await stopFrames(page);
  await sleep(100);
  assert.equal(await atBottom(), true);
  assert.deepEqual(await pill(), { shown: false, badge: '' });
  const tail = await page.$$eval('.nb-transcript-list > .nb-line[data-idx] .nb-text', (els) => els.map((e) => e.textContent));
  assert.deepEqual(tail, [20, 21, 22, 23, 24].map((i) => `live ${lines.length + i}`));

  // Scrolled away: the pill shows at once with an empty badge, then counts the new lines.
  await page.evaluate(() => (document.querySelector('.nb-transcript-list').scrollTop = 0));
  await page.waitForFunction(() => !document.querySelector('.nb-jump-live').hidden);
  assert.deepEqual(await pill(), { shown: true, badge: '' });
  await startFrames(page);
  await stream(15);
  const away = await stopFrames(page);
  await page.waitForFunction(() => document.querySelector('.nb-jump-live [data-field="count"]').textContent === '15 new');
  assert.equal(await page.evaluate(() => document.querySelector('.nb-transcript-list').scrollTop), 0);
  await page.click('.nb-jump-live');
  await page.waitForFunction(() => document.querySelector('.nb-jump-live').hidden);
  assert.equal(await atBottom(), true);
  console.log('frame times at the live edge (ms):', JSON.stringify(following));
  console.log('frame times scrolled away (ms):', JSON.stringify(away));
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('a list that stops fitting without a scroll stops following the end and counts new lines', async () => {
  // Today's lines fit the window: the list is at its end and follows it.
  const lines = todayLines(60);
  const page = await openDay(h, { day: todayKey(), lines });
  await page.setViewportSize({ width: 1100, height: 720 });
  const list = () =>
    page.evaluate(() => {
      const l = document.querySelector('.nb-transcript-list');
      const p = document.querySelector('.nb-jump-live');
      return { top: l.scrollTop, fits: l.scrollHeight <= l.clientHeight, pill: !p.hidden, badge: p.querySelector('[data-field="count"]').textContent };
    });
  assert.deepEqual(await list(), { top: 0, fits: true, pill: false, badge: '' });

  // Expanding the row of earlier lines makes the list longer than the window; nothing scrolled,
  // so the top stays in view, and the list no longer sits at its end: the pill says so.
  await page.click('.nb-chatter');
  await page.waitForSelector('.nb-line[data-idx="0"]');
  assert.deepEqual(await list(), { top: 0, fits: false, pill: true, badge: '' });

  // A new line leaves the rows under the pointer where they are and is counted.
  h.standin.push('transcript:line', { t: rfc(new Date(), '.5'), d: 900, text: 'new' });
  await untilStore(page, (s, n) => s.transcript.lines.length === n, lines.length + 1);
  await page.waitForFunction(() => document.querySelector('.nb-jump-live [data-field="count"]').textContent === '1 new');
  assert.deepEqual(await list(), { top: 0, fits: false, pill: true, badge: '1 new' });

  // The count in the locale's grouping, as every count of the page.
  await page.evaluate(() => (document.querySelector('nb-transcript-pane').newCount = 1233));
  h.standin.push('transcript:line', { t: rfc(new Date(), '.6'), d: 900, text: 'one more' });
  await untilStore(page, (s, n) => s.transcript.lines.length === n, lines.length + 2);
  await page.waitForFunction(() => document.querySelector('.nb-jump-live [data-field="count"]').textContent !== '1 new');
  assert.deepEqual(await list(), { top: 0, fits: false, pill: true, badge: '1,234 new' });

  // Taken from the keyboard, the pill hides with the list at its end, and the focus goes on from
  // the list's last row rather than from the page's start.
  await page.focus('.nb-jump-live');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.nb-jump-live').hidden);
  const focus = await page.evaluate(() => {
    const rows = document.querySelectorAll('.nb-transcript-list .nb-line[data-idx], .nb-transcript-list .nb-listening-line');
    return document.activeElement === rows[rows.length - 1];
  });
  assert.equal(focus, true, 'the focus on the last row');
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('a meeting box that appears at the end while the list follows it: the next line is still followed', async () => {
  const lines = todayLines(200, 2);
  const page = await openDay(h, { day: todayKey(), lines });
  await page.setViewportSize({ width: 1100, height: 720 });
  const list = () =>
    page.evaluate(() => {
      const l = document.querySelector('.nb-transcript-list');
      return { atEnd: l.scrollHeight - l.scrollTop - l.clientHeight < 10, scrolls: l.scrollHeight > l.clientHeight, pill: !document.querySelector('.nb-jump-live').hidden };
    });
  // The earlier lines, expanded, make the list longer than the window; the pill goes back to
  // the end, which the list follows from then on.
  while (!(await list()).scrolls) await page.click('.nb-chatter:not(.is-expanded)');
  await page.click('.nb-jump-live');
  assert.deepEqual(await list(), { atEnd: true, scrolls: true, pill: false });

  // The calendar offers the meeting under way: its box (with a header) takes the last lines and
  // the end moves down while the user keeps still at the bottom.
  const ends = new Date(Date.now() + 30 * 60_000).toISOString();
  h.standin.push('calendar:pending', [{ event_id: 'google:m', title: 'Weekly', ts_start: lines[190].t, scheduled_end: ends }]);
  await page.waitForSelector('.nb-span-box--pending');
  h.standin.push('transcript:line', { t: rfc(new Date(), '.5'), d: 900, text: 'said in the meeting' });
  await untilStore(page, (s, n) => s.transcript.lines.length === n, lines.length + 1);
  await page.waitForSelector(`.nb-line[data-idx="${lines.length}"]`);
  await page.waitForFunction(() => {
    const l = document.querySelector('.nb-transcript-list');
    return l.scrollHeight - l.scrollTop - l.clientHeight < 10;
  });
  assert.deepEqual(await list(), { atEnd: true, scrolls: true, pill: false });
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('a live edge stopped from the first load: a skipped meeting, a pause, a failure', async () => {
  const ends = new Date(Date.now() + 45 * 60_000).toISOString();
  const skipped = { suspended: { kind: 'event', until: ends, event_id: 'google:e1', title: 'Board review' }, skipped_events: ['google:e1'] };
  const paused = { suspended: { kind: 'manual', until: null }, skipped_events: [] };
  const failure = 'capture could not start: no such source';
  const cases = [
    // The back end never started its devices: the skip (or pause) was under way at start-up.
    { name: 'skipped meeting', lines: 3, capture: skipped, status: { recording: false },
      want: { chip: 'time', title: 'Not recording “Board review”', sub: 'at', button: ['resume', 'Record anyway'] } },
    { name: 'pause without an end, no lines', lines: 0, capture: paused, status: { recording: false },
      want: { chip: '–', title: 'Recording paused', sub: 'Starts again when you resume', button: ['resume', 'Resume'] } },
    // A failure has no time to show.
    { name: 'failure', lines: 3, capture: { suspended: null, skipped_events: [] }, status: { recording: false, error: failure },
      want: { chip: null, title: 'Not recording', sub: failure, button: null } },
  ];
  for (const c of cases) {
    const status = { recording: true, mic_device: 'default', system_audio: true, model: 'base', mcp_url: 'http://127.0.0.1:8730/mcp', ...c.status };
    const page = await openDay(
      h,
      { day: todayKey(), lines: todayLines(c.lines), capture: c.capture },
      { get_status: status, capture_resume: { suspended: null, skipped_events: c.capture.skipped_events } },
    );
    await page.waitForSelector('.nb-listening-line.is-stopped');
    const got = await page.evaluate(() => {
      const row = document.querySelector('.nb-listening-line');
      const b = row.querySelector('[data-act]');
      return {
        chip: row.querySelector('.nb-time-chip')?.textContent ?? null,
        title: row.querySelector('.nb-live-title').textContent,
        sub: row.querySelector('.nb-live-sub').textContent,
        button: b ? [b.dataset.act, b.textContent] : null,
        empty: document.querySelector('.nb-empty-day') !== null,
      };
    });
    if (c.want.chip === 'time') {
      assert.match(got.chip, /^\d\d:\d\d( [AP]M)?$/, c.name);
      assert.equal(got.sub, `Starts again at ${got.chip}`, c.name);
      assert.deepEqual({ ...got, chip: 'time', sub: 'at' }, { ...c.want, empty: false }, c.name);
    } else {
      assert.deepEqual(got, { ...c.want, empty: false }, c.name);
    }
    if (c.want.button) {
      await page.click('.nb-listening-line [data-act="resume"]');
      await until(() => h.standin.calls.some((x) => x.cmd === 'capture_resume'));
      assert.ok(h.standin.calls.some((x) => x.cmd === 'capture_resume'), c.name);
    }
    assert.deepEqual(h.errors, []);
    await page.close();
  }
});

test('the pause menu with the keyboard: opened on its first item, Escape back to Pause, Enter chooses', async () => {
  const lines = todayLines(4);
  const page = await openDay(
    h,
    { day: todayKey(), lines },
    { capture_pause: (a) => ({ suspended: { kind: 'manual', until: new Date(Date.now() + a.untilMs).toISOString() }, skipped_events: [] }) },
  );
  const state = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      return {
        open: document.querySelector('.nb-pause-menu') !== null,
        focus: a?.dataset.act === 'pause' ? `item ${a.dataset.minutes}` : (a?.dataset.act ?? a?.tagName.toLowerCase() ?? null),
      };
    });
  const button = '.nb-listening-line [data-act="pause-menu"]';

  // Opened by a click: the focus is on the first choice; Escape closes it onto Pause.
  await page.click(button);
  assert.deepEqual(await state(), { open: true, focus: 'item 15' });
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { open: false, focus: 'pause-menu' });

  // Enter and Space on Pause open it the same way; Escape from elsewhere in the pane closes it.
  for (const key of ['Enter', ' ']) {
    await page.focus(button);
    await page.keyboard.press(key);
    assert.deepEqual(await state(), { open: true, focus: 'item 15' }, key);
    await page.focus('.nb-consent-link');
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), { open: false, focus: 'pause-menu' }, key);
  }

  // A line arriving while the menu is open leaves the focus on its choice; Enter takes it.
  await page.click(button);
  await page.keyboard.press('Tab');
  assert.deepEqual(await state(), { open: true, focus: 'item 30' });
  h.standin.push('transcript:line', { t: rfc(new Date(), '.5'), d: 900, text: 'arrived' });
  await page.waitForSelector('.nb-line[data-idx="4"]');
  assert.deepEqual(await state(), { open: true, focus: 'item 30' });
  await page.keyboard.press('Enter');
  await until(() => h.standin.calls.some((c) => c.cmd === 'capture_pause'));
  assert.deepEqual(h.standin.calls.filter((c) => c.cmd === 'capture_pause').map((c) => c.args), [{ untilMs: 1_800_000 }]);
  await page.waitForSelector('.nb-listening-line.is-stopped');
  assert.equal((await state()).open, false);
  assert.deepEqual(h.errors, []);
  await page.close();
});

/** A promise the test settles, for a reply that should wait. */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

test('selecting with the mouse, hints, and joining to the spans around the selection', async () => {
  const lines = spreadLines(DAY, 30, 10, 10.5);
  const spans = [span(lines, 5, 9), span(lines, 20, 24)];
  const reply = deferred();
  const page = await openDay(h, { day: DAY, lines, spans }, { append_to_span: () => reply.promise, prepend_to_span: null });
  // Open the run between the spans and select lines 12 to 15 with two clicks.
  await page.click('.nb-chatter[data-lo="10"]');
  await page.click('.nb-line[data-idx="12"]');
  await page.click('.nb-line[data-idx="15"]');
  const box = () => page.$$eval('.nb-sel-box .nb-line[data-idx]', (rows) => rows.map((r) => Number(r.dataset.idx)));
  assert.deepEqual(await box(), [12, 13, 14, 15]);
  const hintOn = async (selector) => {
    await page.hover(selector);
    return page.evaluate(() => document.querySelector('.nb-transcript-list .nb-line-hint')?.textContent ?? null);
  };
  assert.equal(await hintOn('.nb-line[data-idx="14"]'), 'Shrink to here');
  assert.equal(await hintOn('.nb-line[data-idx="15"]'), null);
  assert.equal(await page.$eval('.nb-line[data-idx="15"]', (r) => r.classList.contains('is-inert')), true);
  assert.equal(await hintOn('.nb-line[data-idx="17"]'), 'Extend to here');
  const joins = await page.$$eval('.nb-sel-join', (b) => b.map((x) => [x.dataset.act, x.textContent]));
  assert.deepEqual(joins, [
    ['join-next', 'Start “Span 20-24” here'],
    ['join-prev', 'Extend “Span 5-9”'],
  ]);
  const bar = await page.$eval('.nb-transcript-actionbar', (b) => ({
    hidden: b.hidden,
    acts: [...b.querySelectorAll('[data-act]')].map((x) => x.dataset.act),
  }));
  assert.deepEqual(bar, { hidden: false, acts: ['purge', 'unending', 'save', 'discard'] });

  // Joining asks first; the selection stays until the back end moved the span's end.
  await page.click('[data-act="join-prev"]');
  await page.waitForSelector('dialog.nb-confirm-dialog[open]');
  const question = await page.textContent('.nb-confirm-message');
  assert.match(question, /^Extend “Span 5-9” to end at \d\d:\d\d:\d\d [AP]M\?$/);
  await page.click('dialog.nb-confirm-dialog [data-act="confirm"]');
  const calls = () => h.standin.calls.filter((c) => c.cmd === 'append_to_span').map((c) => c.args);
  await until(() => calls().length > 0);
  assert.deepEqual(calls(), [{ id: 's5-9', end: lines[15].t }]);
  await sleep(100);
  assert.deepEqual(await box(), [12, 13, 14, 15], 'the selection waits for the reply');
  reply.resolve(null);
  await page.waitForSelector('.nb-sel-box', { state: 'detached' });

  // A refused join keeps the selection and says why.
  h.standin.table.prepend_to_span = () => {
    throw 'no transcript line at the new start';
  };
  await page.click('.nb-chatter[data-lo="10"]');
  await page.click('.nb-line[data-idx="16"]');
  await page.click('[data-act="join-next"]');
  await page.click('dialog.nb-confirm-dialog [data-act="confirm"]');
  await page.waitForSelector('.nb-sel-error');
  assert.equal(await page.textContent('.nb-sel-error'), 'Not saved – no transcript line at the new start');
  assert.deepEqual(await box(), [16]);
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('purging a one-line selection asks in the singular and reloads the day', async () => {
  const lines = spreadLines(DAY, 8, 10, 10.2);
  const page = await openDay(h, { day: DAY, lines }, { purge_range: 1 });
  await page.click('.nb-chatter');
  await page.click('.nb-line[data-idx="3"]');
  await page.click('.nb-transcript-actionbar [data-act="purge"]');
  await page.waitForSelector('dialog.nb-confirm-dialog[open]');
  assert.match(await page.textContent('.nb-confirm-message'), /^Delete 1 line from \d\d:\d\d:\d\d [AP]M\? /);
  const loads = h.standin.calls.filter((c) => c.cmd === 'load_transcript').length;
  await page.click('dialog.nb-confirm-dialog [data-act="confirm"]');
  await until(() => h.standin.calls.filter((c) => c.cmd === 'load_transcript').length > loads);
  assert.deepEqual(h.standin.calls.filter((c) => c.cmd === 'purge_range').map((c) => c.args), [{ start: lines[3].t, end: lines[3].t }]);
  assert.equal(h.standin.calls.filter((c) => c.cmd === 'load_transcript').length, loads + 1);
  assert.equal(await withStore(page, (s) => s.transcript.selection.hasSelection), false);
  await page.close();
});

test('hostile text from the back end stays inert in every view that shows it', async () => {
  const evil = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>"\'&amp;';
  const day = todayKey();
  const now = new Date();
  const lines = spreadLines(day, 12, 0, Math.max(0.01, now.getHours() + now.getMinutes() / 60 - 0.02), () => evil);
  lines[3].lang = evil;
  const saved = span(lines, 0, 2, { title: evil, event_id: 'google:e1' });
  const event = (id, extra = {}) => ({
    provider: 'google', id, title: evil, start: lines[0].t, end: lines[2].t,
    all_day: false, declined: false, cancelled: false, evidence: 'meeting', ...extra,
  });
  const until = new Date(Date.now() + 3_600_000).toISOString();
  const page = await openDay(
    h,
    {
      day,
      lines,
      spans: [saved],
      calendar: true,
      events: [event('e1'), event('e2', { declined: true })],
      pending: [{ event_id: 'google:p', title: evil, ts_start: lines[8].t, scheduled_end: until }],
      capture: { suspended: { kind: 'event', until, event_id: 'google:x', title: evil }, skipped_events: [] },
    },
    {
      agent_span_summaries: { [saved.id]: { sessions: [{ id: 'x', name: evil, status: 'running', outputs: [`/tmp/${evil}`] }] } },
    },
  );
  await page.waitForSelector('.nb-se-event');
  await page.waitForSelector('.nb-session-chip');
  await page.click('.nb-span-box [data-act="toggle-span"]');
  await page.click('.nb-chatter');
  const shown = () =>
    page.evaluate(() => ({
      imgs: document.querySelectorAll('img').length,
      scripts: [...document.querySelectorAll('script')].filter((s) => !s.src).length,
      pwned: window.pwned ?? null,
      line: document.querySelector('.nb-line[data-idx="0"] .nb-text').textContent,
      lang: document.querySelector('.nb-line[data-idx="3"] .nb-lang').textContent,
      spanTitle: document.querySelector('.nb-span-box:not(.nb-span-box--pending) .nb-title-pill').textContent,
      pendingTitle: document.querySelector('.nb-span-box--pending .nb-title-pill').textContent,
      skipping: document.querySelector('.nb-listening-line.is-stopped .nb-live-title').textContent,
      session: document.querySelector('.nb-session-name').textContent,
      output: document.querySelector('.nb-file-chip-open').dataset.path,
      events: [...document.querySelectorAll('.nb-se-event-title')].map((e) => e.textContent),
      barTitle: document.querySelector('.nb-ab-title').textContent,
      selectionTitle: document.querySelector('.nb-sel-box .nb-title-pill')?.textContent ?? null,
    }));
  const inert = {
    imgs: 0,
    scripts: 0,
    pwned: null,
    line: evil,
    lang: evil,
    spanTitle: evil,
    pendingTitle: evil,
    skipping: `Not recording “${evil}”`,
    session: evil,
    output: `/tmp/${evil}`,
    events: [evil, `${evil} · declined`],
    barTitle: evil,
  };
  // The meeting under way is the action bar's item.
  assert.deepEqual(await shown(), { ...inert, selectionTitle: null });
  // A selection named after an agenda event.
  await page.click('.nb-line[data-idx="4"]');
  await page.click('.nb-se-event[data-act="pick"]');
  await page.waitForFunction((t) => document.querySelector('.nb-sel-box .nb-title-pill')?.textContent === t, evil);
  assert.deepEqual(await shown(), { ...inert, selectionTitle: evil });
  assert.deepEqual(h.errors, []);
  await page.close();
});
