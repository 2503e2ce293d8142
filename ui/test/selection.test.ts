// The selection over a day's lines, as one table: the lines and spans, the operations, then
// the selection, the result and the hints (and what saving or joining sent).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import type { Hint } from '../src/stores/selection_model.ts';
import { initTexts } from '../src/texts.ts';
import { flush, type Reply } from './support/fake_shell.ts';
import { at, rfc } from './support/lines.ts';
import { transcriptFixture, type SpanRange } from './support/stores.ts';

type Op =
  | ['line', number]
  | ['listening']
  | ['append']
  | ['endNow']
  | ['follow']
  | ['save']
  | ['join', 'prev' | 'next'];

interface Row {
  name: string;
  n: number;
  spans?: SpanRange[];
  /** Commands that fail, with their failure text. */
  fail?: Record<string, string>;
  /** Line indexes whose `d` is 0. */
  zero?: number[];
  ops: Op[];
  /** "none", "a-b" or "a-b~" (open-ended). */
  sel: string;
  result?: string;
  count?: number;
  /** "i:hint" or "i:-" per line, "L:..." for the listening line. */
  hints?: string;
  /** The last span command sent: its name and arguments, with $i for the start of line i. */
  sent?: [string, Record<string, unknown>];
  error?: string;
}

const LIVE_START = at(30).toISOString();

const ROWS: Row[] = [
  { name: 'a click starts a bounded selection', n: 5, ops: [['line', 2]], sel: '2-2', count: 1,
    hints: '0:startFromHere 2:- 3:extendToHere L:followLive' },
  { name: 'clicks extend the end and the start', n: 13, ops: [['line', 10], ['line', 12], ['line', 8]], sel: '8-12',
    hints: '12:- 11:shrinkToHere 8:shrinkToHere 7:startFromHere' },
  { name: 'a click inside shrinks the end; the end itself changes nothing', n: 13,
    ops: [['line', 10], ['line', 12], ['line', 11], ['line', 11]], sel: '10-11', count: 2 },
  { name: 'a click outside the day changes nothing', n: 3, ops: [['line', 3], ['line', -1]], sel: 'none',
    hints: '0:clickToStart L:startOpenEnded' },
  { name: 'a span after the selection blocks growth, and following live', n: 8, spans: [[5, 5]],
    ops: [['line', 3], ['line', 4], ['line', 5], ['line', 6], ['listening']], sel: '3-4', result: undefined,
    hints: '5:- 6:- 2:startFromHere L:-' },
  { name: 'a span before the selection blocks growth backwards', n: 5, spans: [[1, 1]],
    ops: [['line', 3], ['line', 0]], sel: '3-3', hints: '0:- 2:startFromHere' },
  { name: 'the listening line does nothing on a day without lines', n: 0, ops: [['listening']], sel: 'none',
    result: undefined, hints: 'L:-' },
  { name: 'the listening line starts an open-ended selection after the last line', n: 3, ops: [['listening']],
    sel: '3-3~', result: 'started', count: 0, hints: '0:- 2:- L:-' },
  { name: 'a line clicked while it waits for its first line does nothing', n: 3, ops: [['listening'], ['line', 1]],
    sel: '3-3~', count: 0 },
  { name: 'the waiting selection takes the next line as its first', n: 3, ops: [['listening'], ['append']],
    sel: '3-3~', count: 1, hints: '0:endHere 3:endHere L:-' },
  { name: 'ending a waiting selection now clears it', n: 3, ops: [['listening'], ['endNow']], sel: 'none' },
  { name: 'saving a waiting selection sends equal start and end; the refusal keeps it with the error', n: 3,
    ops: [['listening'], ['save']], sel: '3-3~',
    sent: ['save_span', { start: LIVE_START, end: LIVE_START, title: '*', notes: '' }],
    error: `no transcript line at ${LIVE_START}` },
  { name: 'a bounded selection follows live', n: 5, ops: [['line', 1], ['listening']], sel: '1-1~',
    result: 'extended', count: 4 },
  { name: 'follow live from the action bar', n: 5, ops: [['line', 1], ['follow']], sel: '1-1~', count: 4 },
  { name: 'a click ends an open-ended selection, never before its start', n: 6,
    ops: [['line', 2], ['listening'], ['line', 1]], sel: '2-2' },
  { name: 'ending now keeps every line that arrived', n: 5, ops: [['line', 2], ['listening'], ['append'], ['endNow']],
    sel: '2-5', count: 4 },
  { name: 'a one-line span with d = 0 is a span: it blocks growth and is the join target', n: 6, zero: [3],
    spans: [[3, 3]], ops: [['line', 4], ['line', 5], ['line', 2]], sel: '4-5', hints: '3:- 2:- L:followLive' },
  { name: 'joining the span before moves its end to the selection\'s last line and clears on success', n: 6,
    zero: [3], spans: [[3, 3]], ops: [['line', 4], ['line', 5], ['join', 'prev']], sel: 'none',
    sent: ['append_to_span', { id: 's3-3', end: '$5' }] },
  { name: 'joining the span after moves its start to the selection\'s first line', n: 6, spans: [[4, 5]],
    ops: [['line', 1], ['line', 2], ['join', 'next']], sel: 'none', sent: ['prepend_to_span', { id: 's4-5', start: '$1' }] },
  { name: 'a refused join keeps the selection and shows why', n: 6, spans: [[0, 1]],
    fail: { append_to_span: 'span 2026-12-12T100000.000 would overlap another span' },
    ops: [['line', 3], ['line', 4], ['join', 'prev']], sel: '3-4',
    error: 'span 2026-12-12T100000.000 would overlap another span' },
  { name: 'no join to an open span before, even past it to a closed one', n: 6, spans: [[0, 0], [2, 2, { open: true }]],
    ops: [['line', 4], ['join', 'prev']], sel: '4-4', sent: undefined },
  { name: 'saving a bounded selection clears it once saved and sends the lines\' own times', n: 5,
    ops: [['line', 1], ['line', 2], ['save']], sel: 'none',
    sent: ['save_span', { start: '$1', end: '$2', title: '*', notes: '' }] },
];

function selText(sel: { selStart: number | null; selEnd: number | null; unending: boolean }): string {
  return sel.selStart === null ? 'none' : `${sel.selStart}-${sel.selEnd}${sel.unending ? '~' : ''}`;
}

test('the selection table', async () => {
  await initTexts('en-US');
  for (const row of ROWS) {
    const table: Record<string, Reply> = {};
    for (const [cmd, text] of Object.entries(row.fail ?? {})) table[cmd] = () => { throw text; };
    const f = transcriptFixture(row.n, row.spans, table);
    for (const i of row.zero ?? []) f.lines[i].d = 0;
    const quiet = console.error;
    console.error = () => {};
    let result: unknown;
    try {
      for (const op of row.ops) {
        switch (op[0]) {
          case 'line': result = f.sel.clickLine(op[1]); break;
          case 'listening': result = f.sel.clickListening(at(30)); break;
          case 'append':
            f.transcript.appendLine({ t: rfc(at(f.transcript.lines.length)), d: 900, text: 'new' });
            break;
          case 'endNow': await f.active.endNow(); break;
          case 'follow': f.active.followLive(); break;
          case 'save': await f.active.save(); break;
          case 'join': await f.active.join(op[1]); break;
        }
      }
      await flush();
    } finally {
      console.error = quiet;
    }
    assert.equal(selText(f.sel), row.sel, row.name);
    if ('result' in row) assert.equal(result, row.result, `${row.name}: result`);
    if (row.count !== undefined) assert.equal(f.sel.count, row.count, `${row.name}: count`);
    if (row.hints) {
      const got = row.hints.split(' ').map((h) => {
        const key = h.split(':')[0];
        const hint: Hint | undefined = key === 'L' ? f.sel.hintForListening() : f.sel.hintForLine(Number(key));
        return `${key}:${hint ?? '-'}`;
      });
      assert.equal(got.join(' '), row.hints, `${row.name}: hints`);
    }
    const spanCalls = f.shell.calls.filter(([c]) => ['save_span', 'append_to_span', 'prepend_to_span'].includes(c));
    if ('sent' in row) {
      if (row.sent === undefined) assert.deepEqual(spanCalls, [], `${row.name}: sent`);
      else {
        const [cmd, want] = row.sent;
        const args = { ...spanCalls.at(-1)?.[1] };
        const expect: Record<string, unknown> = {};
        for (const [k, v] of Object.entries(want)) {
          expect[k] = typeof v === 'string' && v.startsWith('$') ? f.lines[Number(v.slice(1))].t : v;
        }
        if (expect.title === '*') expect.title = args.title; // the default title, checked below
        assert.deepEqual([spanCalls.at(-1)?.[0], args], [cmd, expect], `${row.name}: sent`);
      }
    }
    assert.equal(f.sel.error, row.error ?? '', `${row.name}: error`);
  }
});

test('an unnamed save opens the new span with its title selected; a named one does not', async () => {
  await initTexts('en-US');
  const f = transcriptFixture(4);
  f.sel.clickLine(0);
  f.sel.clickLine(1);
  const focused: number[] = [];
  f.spans.focusTitle.subscribe(() => focused.push(1));
  await f.active.save();
  const saved = f.shell.calls.find(([c]) => c === 'save_span')![1];
  assert.equal(saved.title, `Dec 12, 2026, 10:00 AM – 10:01 AM`);
  assert.equal('eventId' in saved, false);
  assert.deepEqual(f.opened, [`new-${f.lines[0].t}`]);
  assert.equal(f.ui.openSpanId, `new-${f.lines[0].t}`);

  f.sel.clickLine(2);
  f.active.pickEvent('google:e1', 'Standup');
  await f.active.save();
  const named = f.shell.calls.filter(([c]) => c === 'save_span').at(-1)![1];
  assert.deepEqual([named.title, named.eventId], ['Standup', 'google:e1']);
  assert.equal(f.opened.length, 1);
  assert.equal(f.sel.hasSelection, false);
});
