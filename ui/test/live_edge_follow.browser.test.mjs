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

  // The first click of a selection while the list follows: the selection's action bar grows the
  // list's bottom padding, and the end stays in view, the live edge above the padding.
  const row = '.nb-transcript-list > .nb-line[data-idx]:nth-last-of-type(4)';
  const idx = Number(await page.$eval(row, (r) => r.dataset.idx));
  await clickAndMeasure(page, idx);
  const end = await page.evaluate(() => {
    const l = document.querySelector('.nb-transcript-list');
    const edge = document.querySelector('.nb-listening-line').getBoundingClientRect();
    const bottom = l.getBoundingClientRect().top + l.clientTop + l.clientHeight - parseFloat(getComputedStyle(l).paddingBottom);
    return { selecting: l.classList.contains('is-selecting'), edgeAbove: edge.bottom <= bottom + 0.5, follows: document.querySelector('nb-transcript-pane').autoScroll };
  });
  assert.deepEqual(end, { selecting: true, edgeAbove: true, follows: true });
  assert.ok((await gap()) < 1, `off the end by ${await gap()} px after the click`);
  // Scrolled up from the end, the first click leaves the clicked line where it was (the list
  // scrolls by what the selection box puts above it).
  await withStore(page, (s) => s.transcript.selection.clear());
  await page.mouse.move(500, 300);
  await page.mouse.wheel(0, -200);
  await page.waitForFunction(() => document.querySelector('nb-transcript-pane').autoScroll === false);
  await still(page);
  // The first line row in view, clicked near its start (beside the "Jump to live" pill, which
  // floats over the middle of the list's bottom).
  const sel = await page.evaluate(() => {
    const top = document.querySelector('.nb-transcript-list').getBoundingClientRect().top;
    const rows = [...document.querySelectorAll('.nb-transcript-list > .nb-line[data-idx]')];
    return `.nb-line[data-idx="${rows.find((r) => r.getBoundingClientRect().top >= top).dataset.idx}"]`;
  });
  await frames(page);
  const at = await page.$eval(sel, (r) => {
    const b = r.getBoundingClientRect();
    return { x: b.left + 40, y: b.top + b.height / 2, top: b.top };
  });
  await page.mouse.click(at.x, at.y);
  await page.waitForSelector(`.nb-sel-box ${sel}`);
  await frames(page);
  const after = await page.$eval(sel, (r) => r.getBoundingClientRect().top);
  assert.ok(Math.abs(after - at.top) <= 1, `the line moved from ${at.top} to ${after}`);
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

/** Waits until the list holds still: its position and sizes the same for 10 frames, no slide running. */
const still = (page) =>
  page.evaluate(async () => {
    const l = document.querySelector('.nb-transcript-list');
    let last = '';
    for (let same = 0, n = 0; same < 10 && n < 600; n++) {
      await new Promise((r) => requestAnimationFrame(r));
      const running = document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
      const now = `${l.scrollTop}|${l.scrollHeight}|${l.clientHeight}|${l.clientWidth}`;
      same = !running && now === last ? same + 1 : 0;
      last = now;
    }
  });

/** Where an element sits against the list's visible stretch (inside its bottom padding): its top and bottom margins. */
const placeInList = (page, selector) =>
  page.evaluate((sel) => {
    const l = document.querySelector('.nb-transcript-list');
    const r = l.getBoundingClientRect();
    const top = r.top + l.clientTop;
    const bottom = top + l.clientHeight - parseFloat(getComputedStyle(l).paddingBottom);
    const b = document.querySelector(sel)?.getBoundingClientRect();
    return b ? { top: Math.round(b.top - top), bottom: Math.round(bottom - b.bottom) } : null;
  }, selector);

/** Scrolls the list to its end. */
const list0 = (page) =>
  page.$eval('.nb-transcript-list', (l) => {
    l.scrollTop = l.scrollHeight;
  });

const LONG_LINE =
  'after the span, a long one: the release goes out on Thursday unless the last migration test fails again on the staging ' +
  'machines, in which case we wait for the fix, tell support before the weekend and move the customer call to Monday morning.';

/**
 * In the page: from now on, in every frame once it is laid out and the page's own
 * ResizeObserver callbacks have put the list back (just before it is painted), where the box
 * `sel` sits against the list's visible stretch, whether the pill shows and whether the list
 * follows; `window.__prePaint()` stops it and answers the samples.
 */
const tracePrePaint = (page, sel) =>
  page.evaluate((box) => {
    const l = document.querySelector('.nb-transcript-list');
    const place = (el) => {
      const r = l.getBoundingClientRect();
      const top = r.top + l.clientTop;
      const bottom = top + l.clientHeight - parseFloat(getComputedStyle(l).paddingBottom);
      const b = el?.getBoundingClientRect();
      if (!b) return null;
      // out: wholly above or below the visible stretch.
      return { top: Math.round(b.top - top), bottom: Math.round(bottom - b.bottom), out: b.bottom <= top || b.top >= bottom };
    };
    const samples = [];
    // An observer made after the page's is told after them; its element changes size every frame.
    const marker = document.createElement('div');
    marker.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0;pointer-events:none';
    document.body.append(marker);
    const observer = new ResizeObserver(() =>
      samples.push({
        box: place(document.querySelector(box)),
        pill: !document.querySelector('.nb-jump-live').hidden,
        follows: document.querySelector('nb-transcript-pane').autoScroll,
      }),
    );
    observer.observe(marker);
    let on = true;
    const tick = () => {
      if (!on) return;
      marker.style.width = marker.style.width === '1px' ? '2px' : '1px';
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__prePaint = () => {
      on = false;
      observer.disconnect();
      marker.remove();
      return samples;
    };
  }, sel);

/**
 * Today's `lines` (with `spans`) at `size`, every run expanded so that the list overflows, the
 * list at its end once it holds still: the page.
 */
async function expandedAtEnd(lines, size, spans = []) {
  const page = await openDay(kit.h, { day: todayKey(), lines, spans });
  await page.setViewportSize(size);
  while (await page.$('.nb-chatter:not(.is-expanded)')) await page.click('.nb-chatter:not(.is-expanded)');
  await list0(page);
  await still(page);
  return page;
}

/**
 * Today's 40 lines at `size` (every run expanded), the last of them a span with `after` lines
 * after it, the list following its end: the page, and the span box's selector.
 */
async function followingSpan(size, after) {
  const base = todayLines(40, 2);
  const lines = [...base, ...after.map((text, i) => ({ ...base.at(-1), t: rfc(new Date(Date.now() - 30_000 + i * 1000), '.5'), text }))];
  const spanned = base.length - 1;
  const page = await expandedAtEnd(lines, size, [span(lines, spanned, spanned)]);
  assert.equal(await page.$eval('.nb-jump-live', (p) => p.hidden), true, 'the list follows');
  return { page, box: `.nb-span-box[data-span="s${spanned}-${spanned}"]` };
}

test('a span on the last line opened while the list follows ends in view once the panel has slid in (800 × 500)', async () => {
  // The lines after the span wrap into many more rows in the list the panel narrows: the scroll
  // to the span is judged in that list, not in the one before the slide.
  for (const after of [[LONG_LINE], ['after the span, line 0: who takes the follow-up with the design team?', 'after the span, line 1: we agreed on the plan for the quarter.']]) {
    const { page, box } = await followingSpan({ width: 800, height: 500 }, after);
    await page.click(`${box} [data-act="open-span"]`);
    await page.waitForSelector('.nb-main-view.is-panel-open');
    await still(page);
    const place = await placeInList(page, box);
    assert.ok(place && place.top >= 0 && place.bottom >= 0, `${after.length} line(s) after the span: the box at ${JSON.stringify(place)}`);
    if (after.length === 1) await shot(page, 'span-opened-following-800');
    assert.deepEqual(kit.h.errors, []);
    await page.close();
  }
});

test('a line arriving in any of the slide\'s first frames leaves the opened span\'s box in view, in every frame (800 × 500)', async () => {
  // The span's "Open" clicked in the page (no line after the span, so the list keeps its end at
  // first), a long line delivered `k` frames later (counted with requestAnimationFrame from the
  // click; 0: in the click's own task), while the panel slides in: its row is laid out at an
  // estimated height first and takes its own later, when the end would leave the box far above
  // the view. The list's judgement of the span (keep the end, or centre the box) is made in the
  // layout the slide ends in, new line and all, and no frame shows the box wholly out of view.
  for (let k = 0; k <= 6; k++) {
    const { page, box } = await followingSpan({ width: 800, height: 500 }, []);
    await tracePrePaint(page, box);
    const line = { t: rfc(new Date(Date.now() + 1000), '.5'), d: 900, text: `arrived ${k} frames into the slide: ${LONG_LINE} ${LONG_LINE}` };
    await page.evaluate(
      async ([sel, k, line]) => {
        document.querySelector(`${sel} [data-act="open-span"]`).click();
        for (let n = 0; n < k; n++) await new Promise((r) => requestAnimationFrame(r));
        document.querySelector('nb-app').store.onLine(line);
      },
      [box, k, line],
    );
    await untilStore(page, (s, t) => s.transcript.lines.at(-1).t === t, line.t);
    await still(page);
    const frames = await page.evaluate(() => window.__prePaint());
    const place = await placeInList(page, box);
    assert.ok(place && place.top >= 0 && place.bottom >= 0, `a line ${k} frames into the slide: the box at ${JSON.stringify(place)}`);
    const lost = frames.filter((f) => f.box === null || f.box.out);
    assert.deepEqual(lost, [], `a line ${k} frames into the slide: frames with the box wholly out of view`);
    assert.deepEqual(kit.h.errors, []);
    await page.close();
  }
});

test('a span at the end opened while the list follows ends following: later lines count on the pill, the box centred as far as the list allows in every frame (1100 × 720)', async () => {
  // The span's box can get no nearer the middle than the list's end (one long line after it):
  // the list stays there, but no longer follows, and the lines that come after the slide count
  // on the pill while the box holds still.
  const { page, box } = await followingSpan({ width: 1100, height: 720 }, [LONG_LINE]);
  await page.click(`${box} [data-act="open-span"]`);
  await page.waitForSelector('.nb-main-view.is-panel-open');
  await still(page);
  assert.equal(await page.$eval('nb-transcript-pane', (p) => p.autoScroll), false, 'the list no longer follows');
  assert.equal(await page.$eval('.nb-jump-live', (p) => p.hidden), false, 'the pill shows');
  const before = await placeInList(page, box);
  await tracePrePaint(page, box);
  for (let i = 0; i < 3; i++) {
    const line = { t: rfc(new Date(Date.now() + 1000 * (i + 1)), '.5'), d: 900, text: `after the span was opened, ${i}: ${LONG_LINE}` };
    await page.evaluate((line) => document.querySelector('nb-app').store.onLine(line), line);
    await untilStore(page, (s, t) => s.transcript.lines.at(-1).t === t, line.t);
  }
  await still(page);
  const frames = await page.evaluate(() => window.__prePaint());
  assert.ok(frames.length > 0);
  assert.deepEqual(
    frames.filter((f) => !f.pill || f.follows || f.box === null || f.box.out),
    [],
    'frames without the pill, following, or with the box out of view',
  );
  assert.match(await page.$eval('.nb-jump-count', (c) => c.textContent), /3/);
  // The list could now centre the box in its view (above the bottom padding, where the pill
  // floats): it did.
  const centred = await page.$eval(box, (b) => {
    const l = document.querySelector('.nb-transcript-list');
    const r = b.getBoundingClientRect();
    const top = l.getBoundingClientRect().top + l.clientTop;
    const seen = l.clientHeight - parseFloat(getComputedStyle(l).paddingBottom);
    return Math.abs(r.top + r.height / 2 - (top + seen / 2));
  });
  assert.ok(centred < 2, `the box ${centred} px off the middle (it was at ${JSON.stringify(before)})`);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('"Follow live" from a list scrolled away takes it to the live end, and new lines keep the live edge in view', async () => {
  // Scrolled away with the wheel before a line of the live tail is selected, or to the middle of
  // the day after the last line is: the pill that would count new lines is hidden while a
  // selection has begun, so the list follows with the selection.
  for (const how of ['wheel', 'middle']) {
    const lines = todayLines(60, 2);
    const page = await expandedAtEnd(lines, { width: 800, height: 500 });
    const list = await page.$('.nb-transcript-list');
    const lastInView = () =>
      page.evaluate(() => {
        const l = document.querySelector('.nb-transcript-list');
        const r = l.getBoundingClientRect();
        const rows = [...l.querySelectorAll(':scope > .nb-line[data-idx]')].filter((row) => {
          const b = row.getBoundingClientRect();
          return b.top >= r.top && b.bottom <= r.bottom - 24;
        });
        return Number(rows.at(-1).dataset.idx);
      });
    if (how === 'wheel') {
      const r = await list.boundingBox();
      await page.mouse.move(r.x + r.width / 2, r.y + r.height / 2);
      await page.mouse.wheel(0, -100);
      await still(page);
      assert.equal(await page.$eval('.nb-jump-live', (p) => p.hidden), false, 'the wheel ended following');
      await page.click(`.nb-line[data-idx="${await lastInView()}"]`);
    } else {
      await page.click(`.nb-line[data-idx="${await lastInView()}"]`);
      await untilStore(page, (s) => s.transcript.selection.count === 1);
      await list.evaluate((l) => {
        l.scrollTop = (l.scrollHeight - l.clientHeight) / 2;
      });
      await still(page);
      assert.equal(await placeInList(page, '.nb-listening-line').then((p) => p.bottom < 0), true, 'the live edge out of view');
    }
    await untilStore(page, (s) => s.transcript.selection.count === 1);
    await page.click('.nb-transcript-actionbar [data-act="unending"]');
    await untilStore(page, (s) => s.transcript.selection.unending);
    const count = await withStore(page, (s) => s.transcript.selection.count);
    for (let i = 0; i < 6; i++) {
      kit.h.standin.push('transcript:line', { t: rfc(new Date(), '.5'), d: 900, text: `followed ${i}: a line that arrives while the selection follows the live transcript.` });
      await untilStore(page, (s, n) => s.transcript.lines.length === n, lines.length + i + 1);
      await still(page);
      const edge = await placeInList(page, '.nb-listening-line');
      assert.ok(edge && edge.top >= 0 && edge.bottom >= -0.5, `${how}, line ${i}: the live edge at ${JSON.stringify(edge)}`);
    }
    assert.equal(await withStore(page, (s) => s.transcript.selection.count), count + 6);
    assert.deepEqual(kit.h.errors, []);
    await page.close();
  }
});

test('"Follow live" or the pill taken while the list glides to a time keeps the live end', async () => {
  // The list at its end (the last line selected, for "Follow live"); a time in the middle of the
  // day asked for (the minimap, an opened span): the list starts its smooth scroll there, and in
  // the same moment the person asks for the live end again ("Follow live" on the selection, or
  // the pill, which the list shows once it no longer follows).
  for (const how of ['follow live', 'pill']) {
    const lines = todayLines(60, 2);
    const page = await expandedAtEnd(lines, { width: 1100, height: 720 });
    if (how === 'follow live') {
      await page.click(`.nb-line[data-idx="${lines.length - 1}"]`);
      await page.waitForSelector('.nb-transcript-actionbar [data-act="unending"]:not([disabled])');
      await list0(page);
      await still(page);
    }
    const asked = await page.evaluate(
      ({ how, t }) => {
        const l = document.querySelector('.nb-transcript-list');
        document.querySelector('nb-app').store.ui.scrollToTime.emit(t);
        const gliding = { fromEnd: Math.round(l.scrollHeight - l.clientHeight - l.scrollTop), follows: document.querySelector('nb-transcript-pane').autoScroll };
        document.querySelector(how === 'pill' ? '.nb-jump-live' : '.nb-transcript-actionbar [data-act="unending"]').click();
        return gliding;
      },
      { how, t: lines[20].t },
    );
    assert.deepEqual(asked, { fromEnd: 0, follows: false }, `${how}: the list at its end, leaving it for the time`);
    await still(page);
    const end = await page.evaluate(() => {
      const l = document.querySelector('.nb-transcript-list');
      return { fromEnd: Math.round(l.scrollHeight - l.clientHeight - l.scrollTop), follows: document.querySelector('nb-transcript-pane').autoScroll };
    });
    assert.deepEqual(end, { fromEnd: 0, follows: true }, how);
    assert.deepEqual(kit.h.errors, []);
    await page.close();
  }
});

/** A few frames: the rows near the view are laid out at their own height by then. */
const frames = (page) =>
  page.evaluate(async () => {
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r));
  });

test('a line that comes while the button is held on the list waits for the release, and the click lands on what was pressed', async () => {
  const lines = todayLines(60, 2);
  const page = await openDay(kit.h, { day: todayKey(), lines, spans: [span(lines, 50, 53, { id: 'late' })] });
  await page.setViewportSize({ width: 1100, height: 720 });
  let n = lines.length;
  // The button held on `sel`'s middle while a line comes and the page takes it; then released.
  const pressWhileLine = async (sel) => {
    const b = await (await page.$(sel)).boundingBox();
    await page.mouse.move(b.x + Math.min(40, b.width / 2), b.y + b.height / 2);
    await page.mouse.down();
    await page.evaluate((s) => (window.__pressed = document.querySelector(s)), sel);
    const text = `held ${n}`;
    kit.h.standin.push('transcript:line', { t: rfc(new Date(), '.5'), d: 900, text });
    await untilStore(page, (st, want) => st.transcript.lines.length === want, ++n);
    await frames(page);
    const held = await page.evaluate((t) => ({
      pressed: window.__pressed.isConnected,
      shown: [...document.querySelectorAll('.nb-text')].some((e) => e.textContent === t),
    }), text);
    await page.mouse.up();
    await page.waitForFunction((t) => [...document.querySelectorAll('.nb-text')].some((e) => e.textContent === t), text);
    return held;
  };
  // "Open": nothing rebuilt while held; the release opens the span, and the line shows.
  assert.deepEqual(await pressWhileLine('.nb-span-box[data-span="late"] [data-act="open-span"]'), { pressed: true, shown: false });
  assert.equal(await withStore(page, (s) => s.ui.openSpanId), 'late');
  await withStore(page, (s) => s.ui.closePanel());
  await untilStore(page, (s) => s.ui.panelSpanId === null);
  // A line: the release starts the selection on it.
  const idx = await page.evaluate(() => Number([...document.querySelectorAll('.nb-transcript-list > .nb-line[data-idx]')].at(-1).dataset.idx));
  assert.deepEqual(await pressWhileLine(`.nb-line[data-idx="${idx}"]`), { pressed: true, shown: false });
  assert.deepEqual(await withStore(page, (s) => [s.transcript.selection.selStart, s.transcript.selection.hiEff]), [idx, idx]);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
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
