// A day's wall clock on ordinary and daylight-saving days, and the minimap's time scale.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { clockHours, clockInstant, parseDayKey } from '../src/util/clock.ts';
import { hourAtFraction, hourFraction } from '../src/views/minimap_scale.ts';

const zone = process.env.TZ;
before(() => {
  process.env.TZ = 'Europe/Berlin';
});
after(() => {
  if (zone === undefined) delete process.env.TZ;
  else process.env.TZ = zone;
});

const iso = (ms: number) => new Date(ms).toISOString();

test('day keys: three non-zero numbers or nothing', () => {
  const cases: [string, [number, number, number] | null][] = [
    ['2026-03-29', [2026, 3, 29]],
    ['2026-3-9', [2026, 3, 9]],
    ['2026-00-01', null],
    ['0000-01-01', null],
    ['2026-03', null],
    ['tomorrow', null],
  ];
  for (const [key, want] of cases) assert.deepEqual(parseDayKey(key), want, key);
});

test('clock readings name instants; a skipped reading gives the end of the gap, a repeated one the earlier pass', () => {
  const cases: [string, number, string][] = [
    // An ordinary winter day (UTC+1).
    ['2026-01-15', 0, '2026-01-14T23:00:00.000Z'],
    ['2026-01-15', 9.5, '2026-01-15T08:30:00.000Z'],
    ['2026-01-15', 24, '2026-01-15T23:00:00.000Z'],
    // 29 March 2026: 02:00 becomes 03:00; the day has 23 hours.
    ['2026-03-29', 1.75, '2026-03-29T00:45:00.000Z'],
    ['2026-03-29', 2, '2026-03-29T01:00:00.000Z'],
    ['2026-03-29', 2.5, '2026-03-29T01:00:00.000Z'],
    ['2026-03-29', 3, '2026-03-29T01:00:00.000Z'],
    ['2026-03-29', 9, '2026-03-29T07:00:00.000Z'],
    ['2026-03-29', 24, '2026-03-29T22:00:00.000Z'],
    // 25 October 2026: 03:00 becomes 02:00 again; the day has 25 hours.
    ['2026-10-25', 2.5, '2026-10-25T00:30:00.000Z'],
    ['2026-10-25', 3, '2026-10-25T02:00:00.000Z'],
    ['2026-10-25', 9, '2026-10-25T08:00:00.000Z'],
  ];
  for (const [day, hours, want] of cases) assert.equal(iso(clockInstant(day, hours)), want, `${day} ${hours}`);
  assert.ok(Number.isNaN(clockInstant('2026-13-40x', 1)));
});

test('instants read on the clock of a day, before and after it too', () => {
  const cases: [string, string, number][] = [
    ['2026-03-29T07:00:00Z', '2026-03-29', 9],
    ['2026-03-29T00:59:59Z', '2026-03-29', 1 + 59 / 60 + 59 / 3600],
    ['2026-03-29T01:00:00Z', '2026-03-29', 3],
    // Both passes of the repeated hour read the same.
    ['2026-10-25T00:30:00Z', '2026-10-25', 2.5],
    ['2026-10-25T01:30:00Z', '2026-10-25', 2.5],
    ['2026-10-25T22:00:00Z', '2026-10-25', 23],
    ['2026-03-28T22:00:00Z', '2026-03-29', -1],
    ['2026-03-29T22:30:00Z', '2026-03-29', 24.5],
  ];
  for (const [instant, day, want] of cases) {
    assert.ok(Math.abs(clockHours(Date.parse(instant), day) - want) < 1e-9, `${instant} on ${day}`);
  }
});

test('the minimap scale puts noon at 43.6 %, 03:00 at 3.3 %, 21:00 at 95.3 %, and reads back', () => {
  const cases: [number, number][] = [[0, 0], [3, 0.033], [12, 0.436], [21, 0.953], [24, 1]];
  for (const [hour, want] of cases) assert.ok(Math.abs(hourFraction(hour) - want) < 0.0006, `${hour}: ${hourFraction(hour)}`);
  for (const hour of [0.25, 2.5, 9, 13.75, 23.9]) assert.ok(Math.abs(hourAtFraction(hourFraction(hour)) - hour) < 1e-5, String(hour));
  assert.ok(hourAtFraction(0) < 1e-6);
  assert.ok(hourAtFraction(1) > 24 - 1e-6);
});
