import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import type { PendingSpan, Span, SpanDetail } from '../src/types.ts';
import { deferred, flush } from './support/fake_shell.ts';
import { DAY, at, lines, rfc, span } from './support/lines.ts';
import { transcriptFixture } from './support/stores.ts';

const detail = (s: Span): SpanDetail => ({ span: s, lines: [] });

test('spans of the day: by local start day, ordered by instant not text', () => {
  const f = transcriptFixture(0);
  const s = (id: string, start: string, end = start): Span => ({ id, title: id, ts_start: start, ts_end: end, created_at: '', notes: '', open: false });
  f.spans.setSpans([
    s('late', rfc(at(30), '', '+00:00')),
    s('night', rfc(new Date(2026, 11, 12, 23, 30)), rfc(new Date(2026, 11, 13, 1))),
    s('early', rfc(at(5), '.123456789', 'Z')),
    s('before', rfc(new Date(2026, 11, 11, 23, 59))),
  ]);
  assert.deepEqual(f.spans.daySpans.map((x) => x.id), ['early', 'late', 'night']);
});

test('span detail: a late reply for a span no longer open is dropped; unchanged edits send nothing', async () => {
  const replies = new Map<string, ReturnType<typeof deferred<SpanDetail | null>>>();
  const list = lines(4);
  const a = span(list, 0, 1);
  const b = span(list, 2, 3);
  const f = transcriptFixture(list, [], {
    get_span: (args: Record<string, unknown>) => {
      const d = deferred<SpanDetail | null>();
      replies.set(String(args.id), d);
      return d.promise;
    },
    edit_span: (args: Record<string, unknown>) => ({ ...a, title: args.title, notes: args.notes }),
  });
  f.spans.openDetail(a.id);
  f.spans.openDetail(b.id);
  replies.get(b.id)!.resolve(detail(b));
  await flush();
  replies.get(a.id)!.resolve(detail(a));
  await flush();
  assert.equal(f.spans.detail?.span.id, b.id);
  assert.equal(f.ui.openSpanId, b.id);
  assert.deepEqual(f.opened, [a.id, b.id]);

  await f.spans.commitDetail(b.title, b.notes);
  assert.equal(f.shell.names().includes('edit_span'), false);

  // An edit whose reply arrives after another span was opened leaves that span's detail alone.
  const n = f.shell.calls.length;
  const editing = f.spans.commitDetail('Renamed', '');
  f.spans.openDetail(a.id);
  replies.get(a.id)!.resolve(detail(a));
  await editing;
  await flush();
  assert.equal(f.spans.detail?.span.title, a.title);
  assert.deepEqual(f.shell.calls.slice(n, n + 1), [['edit_span', { id: b.id, title: 'Renamed', notes: '' }]]);
});

test('deleting the open span closes its panel only when it is still open', async () => {
  const list = lines(4);
  const a = span(list, 0, 1);
  const gate = deferred<null>();
  const f = transcriptFixture(list, [[0, 1]], { get_span: () => detail(a), delete_span: () => gate.promise });
  f.spans.openDetail(a.id);
  await flush();
  const deleting = f.spans.deleteDetail();
  f.ui.openPanel('other');
  gate.resolve(null);
  await deleting;
  assert.deepEqual([f.ui.openSpanId, f.spans.detail], ['other', null]);
});

test('span list replies: the newest request wins', async () => {
  const replies: ReturnType<typeof deferred<Span[]>>[] = [];
  const list = lines(2);
  const f = transcriptFixture(list, [], { list_spans: () => { const d = deferred<Span[]>(); replies.push(d); return d.promise; } });
  const first = f.spans.refresh();
  const second = f.spans.refresh();
  replies[1].resolve([span(list, 0, 1)]);
  await second;
  replies[0].resolve([]);
  await first;
  assert.equal(f.spans.spans.length, 1);
});

test('a save whose list refresh fails is still a save', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    const f = transcriptFixture(3, [], { list_spans: () => { throw 'store busy'; } });
    f.sel.clickLine(0);
    await f.active.save();
    assert.deepEqual([f.sel.hasSelection, f.sel.error, f.spans.saveOp.error], [false, '', '']);
    assert.equal(log.mock.calls[0].arguments[0], 'list_spans failed');
  } finally {
    log.mock.restore();
  }
});

const pendingAt = (id: string, start: string): PendingSpan => ({ event_id: id, title: id, ts_start: start, scheduled_end: start });

test('pending meetings: ordered by instant, only on today while recording', () => {
  const f = transcriptFixture(3);
  // As text the +01:00 meeting sorts after the Z one; in time it starts first.
  const a = pendingAt('ics:a', '2026-12-12T10:30:00+01:00');
  const b = pendingAt('ics:b', '2026-12-12T10:00:00Z');
  f.calendar.pending = [b, a];
  assert.deepEqual(f.active.pending.map((p) => p.event_id), ['ics:a', 'ics:b']);
  f.status.status = { recording: false, mic_device: '', system_audio: true, model: '', mcp_url: '' };
  assert.deepEqual(f.active.pending, []);
  f.status.status = null;
  f.transcript.setLines(f.transcript.lines.slice(), false, DAY);
  assert.deepEqual([f.active.pending, f.active.active], [[], null]);
});

test('the active item of a pending meeting; end now, save, discard and picking events', async () => {
  const f = transcriptFixture(4);
  const meeting = pendingAt('google:m', rfc(at(1), '.5'));
  f.calendar.pending = [meeting];
  assert.deepEqual(f.active.active, {
    source: 'calendar', unending: true, count: 2, startIso: meeting.ts_start, endIso: f.lines[3].t,
    title: 'google:m', event: { id: 'google:m', title: 'google:m' }, canFollowLive: false,
  });
  await f.active.save();
  f.active.discard();
  await flush();
  assert.deepEqual([f.calendar.saved, f.calendar.discarded], [['google:m'], ['google:m']]);

  // End now adopts the meeting's lines as a bounded selection named after it.
  await f.active.endNow();
  assert.deepEqual([f.sel.selStart, f.sel.selEnd, f.sel.unending, f.sel.pickedEvent?.id], [2, 3, false, 'google:m']);
  f.sel.clear();

  // A meeting that starts after the last line: end now discards it and selects nothing.
  f.calendar.pending = [pendingAt('ics:late', rfc(at(59)))];
  await f.active.endNow();
  assert.deepEqual([f.sel.hasSelection, f.calendar.discarded.at(-1)], [false, 'ics:late']);

  // Picking the meeting's own event unlinks it; another event names the selection.
  f.calendar.pending = [meeting];
  f.active.pickEvent('google:m', 'Standup');
  assert.deepEqual([f.sel.selStart, f.sel.unending, f.sel.pickedEvent], [2, true, null]);
  f.sel.clear();
  f.active.pickEvent('google:other', 'Retro');
  assert.deepEqual([f.sel.selStart, f.sel.pickedEvent], [2, { id: 'google:other', title: 'Retro' }]);
  f.active.pickEvent('google:other', 'Retro');
  assert.equal(f.sel.pickedEvent, null);
});
