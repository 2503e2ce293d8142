import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mergeLineEvents, type LineEvent } from '../src/stores/transcript_store.ts';
import type { Span, TranscriptLine } from '../src/types.ts';
import { instantDayKey } from '../src/util/instant.ts';
import { deferred, flush } from './support/fake_shell.ts';
import { DAY, at, rfc } from './support/lines.ts';
import { transcriptFixture } from './support/stores.ts';

const line = (t: string, text = t): TranscriptLine => ({ t, d: 1000, text });

test('a line update finds its line by instant, whatever the offset form and fraction digits', () => {
  // The day file writes Z, the live events +00:00; fractions of 3, 6 or 9 digits.
  const cases: [string, string, boolean][] = [
    ['2026-12-12T10:00:00.123Z', '2026-12-12T10:00:00.123+00:00', true],
    ['2026-12-12T10:00:00.123456Z', '2026-12-12T10:00:00.123456+00:00', true],
    ['2026-12-12T10:00:00.123456789Z', '2026-12-12T10:00:00.123456789+00:00', true],
    ['2026-12-12T10:00:00.100Z', '2026-12-12T10:00:00.1+00:00', true],
    ['2026-12-12T10:00:00.123456Z', '2026-12-12T10:00:00.123457Z', false],
    ['2026-12-12T10:00:00.123456789Z', '2026-12-12T10:00:00.123456788Z', false],
  ];
  for (const [held, sent, found] of cases) {
    const f = transcriptFixture([line(held, 'before'), line(held, 'old')]);
    f.transcript.setLines(f.transcript.lines.slice(), true, instantDayKey(held)!);
    f.transcript.updateLine({ t: sent, d: 2500, text: 'new' });
    const got = f.transcript.lines[1];
    assert.deepEqual([got.text, got.d, got.t], found ? ['new', 2500, held] : ['old', 1000, held], `${held} ← ${sent}`);
  }
});

test('an update for an instant held twice changes only the later line', () => {
  const t = rfc(at(1), '.000000001');
  const f = transcriptFixture([line(t, 'a'), line(t, 'b')]);
  f.transcript.updateLine({ t, d: 5, text: 'c' });
  assert.deepEqual(f.transcript.lines.map((l) => l.text), ['a', 'c']);
});

test('the span of a line: both ends included, by value, the earlier start of two', () => {
  // Spans and lines write the same instants in different forms.
  const lines = [
    line(rfc(at(0), '.123456', 'Z')),
    line(rfc(at(0), '.1234567', '+00:00')), // after the first span's end, in its millisecond
    line(rfc(at(1))),
    line(rfc(at(2), '.000000001', 'Z')),
  ];
  const f = transcriptFixture(lines);
  const s = (id: string, from: string, to: string): Span => ({ id, title: id, ts_start: from, ts_end: to, created_at: '', notes: '', open: false });
  f.spans.setSpans([
    s('late', rfc(at(1), '', '+00:00'), rfc(at(3), '', 'Z')),
    s('early', rfc(at(0), '.123456'), rfc(at(0), '.123456000', 'Z')),
    s('wide', rfc(at(0, 30), '', 'Z'), rfc(at(2), '.000000001')),
  ]);
  assert.deepEqual(f.spans.daySpans.map((x) => x.id), ['early', 'wide', 'late']);
  assert.deepEqual(f.transcript.spanMap.map((x) => x?.id ?? null), ['early', null, 'wide', 'wide']);
});

test('line events merge into loaded lines by instant, without doubles', () => {
  const L = (m: number, text = `l${m}`) => line(rfc(at(m)), text);
  const cases: [string, TranscriptLine[], LineEvent[], string[]][] = [
    ['new line after the last', [L(0), L(1)], [{ kind: 'append', line: L(2) }], ['l0', 'l1', 'l2']],
    ['a line the load already read', [L(0), L(1)], [{ kind: 'append', line: { ...L(1), t: at(1).toISOString() } }], ['l0', 'l1']],
    ['a late line goes to its place', [L(0), L(2)], [{ kind: 'append', line: L(1) }], ['l0', 'l1', 'l2']],
    ['an update of a loaded line', [L(0), L(1)], [{ kind: 'update', line: L(1, 'joined') }], ['l0', 'joined']],
    ['a line and then its update', [L(0)], [{ kind: 'append', line: L(1) }, { kind: 'update', line: L(1, 'more') }], ['l0', 'more']],
    ['an update of nothing held', [L(0)], [{ kind: 'update', line: L(5) }], ['l0']],
  ];
  for (const [name, loaded, events, want] of cases) {
    assert.deepEqual(mergeLineEvents(loaded, events).map((l) => l.text), want, name);
  }
});

test('minimap replies apply in request order and only for the day on view', async () => {
  const replies = [deferred<number[]>(), deferred<number[]>(), deferred<number[]>()];
  let n = 0;
  const f = transcriptFixture(2, [], { load_minimap: () => replies[n++].promise });
  const first = f.transcript.refreshMinimap();
  const second = f.transcript.refreshMinimap();
  replies[1].resolve([2]);
  await second;
  replies[0].resolve([1]);
  await first;
  assert.deepEqual(f.transcript.minimapBuckets, [2]);
  const third = f.transcript.refreshMinimap();
  f.ui.gotoDate('2026-12-11');
  replies[2].resolve([3]);
  await third;
  assert.deepEqual(f.transcript.minimapBuckets, [2]);
  assert.deepEqual(f.shell.calls.at(-1), ['load_minimap', { date: DAY, bucketCount: 240 }]);
});

test('the viewport is clamped; a line of another day is not appended to this day', async () => {
  const f = transcriptFixture(2);
  f.transcript.setViewport(-0.2, 1.3);
  assert.deepEqual(f.transcript.viewport, { top: 0, bottom: 1 });
  const changes: string[] = [];
  f.transcript.linesChanged.subscribe((c) => changes.push(c));
  f.transcript.appendLine(line(rfc(new Date(2026, 11, 13, 9))));
  f.transcript.appendLine(line(rfc(at(5)), 'same day'));
  await flush(1);
  assert.deepEqual(f.transcript.lines.map((l) => l.text), ['line 0', 'line 1', 'same day']);
  assert.deepEqual(changes, ['append']);
});
