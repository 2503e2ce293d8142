// The month calendar and the minimap in the whole page, in Berlin, on 12 December 2026 at 10:00:
// the days with transcripts, paging and picking; the minimap on the two daylight-saving days.
import assert from 'node:assert/strict';
import { test } from 'node:test';

// This file's process and its browser page share the zone.
process.env.TZ = 'Europe/Berlin';

const { useHarness } = await import('./harness/harness.mjs');
const { openDay, withStore } = await import('./support/app_page.mjs');
const { spreadLines } = await import('./support/day.ts');
const { rfc, span } = await import('./support/lines.ts');
const { hourFraction } = await import('../src/views/minimap_scale.ts');

const TODAY = '2026-12-12';
const NOW = new Date(2026, 11, 12, 10, 0, 0);
const ZONE = { timezoneId: 'Europe/Berlin' };

let h;
useHarness(async (started) => {
  h = started;
  await h.context.clock.setFixedTime(NOW);
});

/** Opens the page on a day, in Berlin (and in a locale when given). */
async function open(options, locale) {
  const realOpen = h.open;
  h.open = (path, o) => realOpen.call(h, path, { ...o, ...ZONE, locale });
  try {
    return await openDay(h, options);
  } finally {
    h.open = realOpen;
  }
}

const loads = () => h.standin.calls.filter((c) => c.cmd === 'load_transcript').map((c) => c.args.date);

function calendarState(page) {
  return page.evaluate(() => {
    const cal = document.querySelector('nb-calendar');
    return {
      title: cal.querySelector('.nb-cal-title').textContent,
      weekdays: [...cal.querySelectorAll('.nb-cal-wd span')].map((s) => s.textContent).join(''),
      blanks: cal.querySelectorAll('.nb-cal-pad').length,
      days: Object.fromEntries(
        [...cal.querySelectorAll('.nb-cal-day')].map((d) => [
          Number(d.textContent),
          [...d.classList].filter((c) => c !== 'nb-cal-day').concat(d.disabled ? ['disabled'] : []).join(' '),
        ]),
      ),
    };
  });
}

test('the month calendar marks today, the day on view and the days with transcripts, and picks days', async () => {
  const days = ['2026-11-30', '2026-12-01', '2026-12-10', TODAY, '2026-12-20'];
  const page = await open({ day: TODAY, lines: spreadLines(TODAY, 3, 8, 9), days });
  await page.waitForFunction(() => document.querySelector('.nb-cal-day.has-data') !== null);
  const dec = await calendarState(page);
  assert.equal(dec.title, 'December 2026');
  assert.equal(dec.weekdays, 'SMTWTFS');
  assert.equal(dec.blanks, 2); // 1 December 2026 is a Tuesday
  assert.equal(dec.days[1], 'has-data');
  assert.equal(dec.days[2], 'disabled');
  assert.equal(dec.days[10], 'has-data');
  assert.equal(dec.days[11], 'disabled');
  assert.equal(dec.days[12], 'is-selected is-today has-data');
  assert.equal(dec.days[13], 'is-future disabled');
  assert.equal(dec.days[20], 'is-future has-data disabled');
  assert.equal(Object.keys(dec.days).length, 31);

  await page.click('.nb-cal-day[data-day="2026-12-10"]');
  await page.waitForSelector('.nb-cal-day.is-selected[data-day="2026-12-10"]');
  assert.equal(loads().at(-1), '2026-12-10');

  const nav = async (act, times) => {
    for (let i = 0; i < times; i++) await page.click(`.nb-cal-nav[data-act="${act}"]`);
    return calendarState(page);
  };
  const nov = await nav('prev', 1);
  assert.equal(nov.title, 'November 2026');
  assert.equal(nov.days[30], 'has-data');
  const lastYear = await nav('prev', 11);
  assert.equal(lastYear.title, 'December 2025');
  assert.ok(Object.values(lastYear.days).every((c) => c === 'disabled'));
  const next = await nav('next', 13);
  assert.equal(next.title, 'January 2027');
  assert.ok(Object.values(next.days).every((c) => c === 'is-future disabled'));

  // Today is picked; picking it again three months away only brings its month back.
  await page.click('[data-act="today"]');
  await page.waitForSelector('.nb-cal-day.is-selected[data-day="2026-12-12"]');
  const before = loads().length;
  assert.equal((await nav('prev', 3)).title, 'September 2026');
  await page.click('[data-act="today"]');
  assert.equal((await calendarState(page)).title, 'December 2026');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(loads().length, before);
  await page.close();

  // A locale whose week starts on Monday.
  const gb = await open({ day: TODAY, lines: spreadLines(TODAY, 3, 8, 9), days }, 'en-GB');
  const mon = await calendarState(gb);
  assert.equal(mon.weekdays, 'MTWTFSS');
  assert.equal(mon.blanks, 1);
  assert.deepEqual(h.errors, []);
  await gb.close();
});

/** Lines at the given clock times ("HH:MM") of a day. */
function linesAt(day, times) {
  const [y, m, d] = day.split('-').map(Number);
  return times.map((hm, i) => {
    const [hh, mm] = hm.split(':').map(Number);
    return { t: rfc(new Date(y, m - 1, d, hh, mm), '.000'), d: 1000, text: `${hm} line ${i}` };
  });
}

/** The minimap canvas's size and pixel probes. */
function minimap(page) {
  return {
    size: () => page.$eval('.nb-minimap-canvas', (c) => ({ W: c.clientWidth, H: c.clientHeight })),
    /** Whether the pixel at (x, y) in layout pixels is the opaque accent colour. */
    accent: (x, y) =>
      page.$eval(
        '.nb-minimap-canvas',
        (c, [px, py]) => {
          const r = devicePixelRatio;
          const [red, green, blue, alpha] = c.getContext('2d').getImageData(Math.floor(px * r), Math.floor(py * r), 1, 1).data;
          return alpha > 200 && blue > 200 && red < 120 && green > 120 && green < 190;
        },
        [x, y],
      ),
    press: async (y, moveTo) => {
      const box = await (await page.$('.nb-minimap-canvas')).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + y);
      await page.mouse.down();
      if (moveTo !== undefined) await page.mouse.move(box.x + box.width / 2, box.y + moveTo);
      await page.mouse.up();
      return withStore(page, (s) => s.ui.scrollToTime.last);
    },
  };
}

test('on daylight-saving days the minimap draws and jumps by the wall clock', async () => {
  const day = '2026-03-29'; // 02:00 becomes 03:00
  const times = ['00:30', '01:30', ...Array.from({ length: 55 }, (_, i) => `${String(3 + Math.floor(i / 6)).padStart(2, '0')}:${i % 6}0`)];
  const lines = linesAt(day, times);
  const first9 = times.indexOf('09:00');
  const last9 = times.indexOf('09:50');
  const page = await open({ day, lines, spans: [span(lines, first9, last9)], days: [day, TODAY] });
  await page.setViewportSize({ width: 1100, height: 720 });
  const mm = minimap(page);
  const { H } = await mm.size();
  const y = (hour) => hourFraction(hour) * H;

  // The span 09:00–09:50 is drawn there, not an hour earlier (elapsed time since midnight).
  assert.equal(await mm.accent(21, y(9.4)), true, 'span at 09:24');
  assert.equal(await mm.accent(21, y(8.4)), false, 'nothing at 08:24');

  // The selection 10:30–11:30: its accent edge.
  const from = times.indexOf('10:30');
  const to = times.indexOf('11:30');
  await page.click('.nb-chatter >> nth=1');
  await page.click(`.nb-line[data-idx="${from}"]`);
  await page.click(`.nb-line[data-idx="${to}"]`);
  await page.waitForSelector('.nb-sel-box');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await mm.accent(23, y(11)), true, 'selection at 11:00');
  assert.equal(await mm.accent(23, y(10)), false, 'no selection at 10:00');
  await withStore(page, (s) => s.transcript.selection.clear());

  // The visible stretch: with the span open, its rows are the only line rows, 09:00 to 09:50.
  await page.click('.nb-chatter.is-expanded');
  await page.click('.nb-span-box [data-act="toggle-span"]');
  await page.waitForFunction(() => document.querySelectorAll('.nb-transcript-list [data-idx]').length === 6);
  await new Promise((r) => setTimeout(r, 100));
  const vp = await withStore(page, (s) => ({ top: s.transcript.viewport.top * 24, bottom: s.transcript.viewport.bottom * 24 }));
  assert.ok(Math.abs(vp.top - 9) < 1e-6 && Math.abs(vp.bottom - (9 + 50 / 60)) < 1e-6, JSON.stringify(vp));

  // Jumps: into the skipped hour to its end; the very top and bottom to the day's ends; a drag.
  assert.equal(await mm.press(y(2.5)), '2026-03-29T01:00:00.000Z');
  const start = Date.parse(await mm.press(0));
  assert.ok(Math.abs(start - Date.parse('2026-03-28T23:00:00Z')) < 1000, new Date(start).toISOString());
  const end = Date.parse(await mm.press(H - 0.01));
  assert.ok(Math.abs(end - Date.parse('2026-03-29T22:00:00Z')) < 60_000, new Date(end).toISOString());
  const dragged = Date.parse(await mm.press(y(9), y(10.25)));
  assert.ok(Math.abs(dragged - Date.parse('2026-03-29T08:15:00Z')) < 120_000, new Date(dragged).toISOString());

  // 25 October 2026: 03:00 becomes 02:00 again; a jump into the repeated hour takes its first pass.
  await page.evaluate(() => document.querySelector('nb-app').store.ui.gotoDate('2026-10-25'));
  await page.waitForFunction(() => document.querySelector('nb-app').store.transcript.day === '2026-10-25');
  const repeated = Date.parse(await mm.press(y(2.5)));
  assert.ok(repeated >= Date.parse('2026-10-25T00:00:00Z') && repeated < Date.parse('2026-10-25T01:00:00Z'), new Date(repeated).toISOString());
  assert.deepEqual(h.errors, []);
  await page.close();
});
