import assert from 'node:assert/strict';
import { test } from 'node:test';

import { compareInstants, instantDayKey, instantMs, instantNanos, sameInstant } from '../src/util/instant.ts';
import { formatTimeSeconds, initTexts } from '../src/texts.ts';

test('instants are read to the nanosecond whatever the offset form and fraction length', () => {
  const ten = BigInt(Date.UTC(2026, 11, 12, 10)) * 1_000_000n;
  const cases: [string, bigint][] = [
    ['2026-12-12T10:00:00Z', ten],
    ['2026-12-12T10:00:00+00:00', ten],
    ['2026-12-12T11:00:00+01:00', ten],
    ['2026-12-12T04:30:00-05:30', ten],
    ['2026-12-12T10:00:00.123Z', ten + 123_000_000n],
    ['2026-12-12T10:00:00.123456+00:00', ten + 123_456_000n],
    ['2026-12-12T10:00:00.123456789Z', ten + 123_456_789n],
    ['2026-12-12T10:00:00.5Z', ten + 500_000_000n],
  ];
  for (const [text, want] of cases) assert.equal(instantNanos(text), want, text);
  assert.equal(instantNanos('not a time'), null);
  assert.ok(Number.isNaN(instantMs('not a time')));
});

test('comparison is by value: Z equals +00:00, and digits below a millisecond count', () => {
  assert.ok(sameInstant('2026-12-12T10:00:00.100Z', '2026-12-12T10:00:00.1+00:00'));
  assert.ok(sameInstant('2026-12-12T10:00:00.123456789Z', '2026-12-12T11:00:00.123456789+01:00'));
  assert.ok(!sameInstant('2026-12-12T10:00:00.123456Z', '2026-12-12T10:00:00.123457Z'));
  assert.ok(!sameInstant('x', 'x'));
  // Same millisecond, different nanoseconds.
  assert.equal(compareInstants('2026-12-12T10:00:00.123000001Z', '2026-12-12T10:00:00.123Z'), 1);
  assert.equal(compareInstants('2026-12-12T10:00:00.123Z', '2026-12-12T10:00:00.123000001Z'), -1);
  assert.equal(compareInstants('2026-12-12T09:00:00-02:00', '2026-12-12T10:00:00Z'), 1);
  // As text these two sort the other way round.
  assert.ok('2026-12-12T10:30:00+01:00' > '2026-12-12T10:00:00Z');
  assert.equal(compareInstants('2026-12-12T10:30:00+01:00', '2026-12-12T10:00:00Z'), -1);
});

test('an instant belongs to its local day, and the formatters read every fraction length', async () => {
  const d = new Date(2026, 11, 12, 23, 59, 59, 999);
  assert.equal(instantDayKey(d.toISOString()), '2026-12-12');
  assert.equal(instantDayKey(new Date(2026, 11, 13).toISOString()), '2026-12-13');
  await initTexts('en-US');
  const base = formatTimeSeconds(new Date(Date.UTC(2026, 11, 12, 10, 0, 1)));
  for (const t of ['2026-12-12T10:00:01.123456789Z', '2026-12-12T10:00:01.123456+00:00', '2026-12-12T10:00:01Z']) {
    assert.equal(formatTimeSeconds(t), base, t);
  }
});
