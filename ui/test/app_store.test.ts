// The root store: its start, the routing of events, and the day loads.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { AppStore } from '../src/stores/app_store.ts';
import type { TranscriptLine } from '../src/types.ts';
import { deferred, fakeShell, flush, type Reply } from './support/fake_shell.ts';
import { DAY, at, lines, rfc } from './support/lines.ts';
import { startTable } from './support/stores.ts';

const OTHER_DAY = '2026-12-11';

async function started(over: Record<string, Reply> = {}) {
  const shell = fakeShell(startTable(over));
  const app = new AppStore(shell.backend, shell.bus, { dayWatch: false });
  app.ui.gotoDate(DAY);
  await app.start();
  await flush();
  return { shell, app };
}

const texts = (l: readonly TranscriptLine[]) => l.map((x) => x.text);

test('start: a refused subscription is logged and the rest stand; all are made before the first load', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    const shell = fakeShell(startTable());
    shell.refuse.add('capture:changed');
    let subscribed = -1;
    shell.table.load_transcript = () => ((subscribed = shell.handlers.size), lines(3));
    const app = new AppStore(shell.backend, shell.bus, { dayWatch: false });
    app.ui.gotoDate(DAY);
    await app.start();
    await flush();
    assert.equal(subscribed, 8);
    assert.deepEqual([...shell.handlers.keys()].sort(), [
      'agent:update', 'calendar:events', 'calendar:pending', 'calendar:status', 'spans:changed',
      'status:changed', 'transcript:line', 'transcript:line_updated',
    ]);
    assert.equal(log.mock.calls[0].arguments[0], 'subscribing to capture:changed failed');
    assert.deepEqual(texts(app.transcript.lines), ['line 0', 'line 1', 'line 2']);
    assert.equal(app.transcript.live, false);
    assert.deepEqual(app.ui.activeDays, [DAY]);
    const sent = new Set(shell.names());
    for (const cmd of ['get_status', 'capture_state', 'calendar_list_accounts', 'list_agents', 'agents_catalog',
      'get_config', 'load_transcript', 'list_days', 'calendar_pending', 'list_spans', 'load_minimap']) {
      assert.ok(sent.has(cmd), cmd);
    }
    // The summaries of every span held, all days included.
    assert.deepEqual(shell.calls.find(([c]) => c === 'agent_span_summaries')?.[1], { spanIds: ['s0-1', 'older-day'] });
  } finally {
    log.mock.restore();
  }
});

test('events: lines of the day on view append and ask for the minimap; others change nothing', async () => {
  const { shell, app } = await started();
  const minimaps = () => shell.names().filter((c) => c === 'load_minimap').length;
  const before = minimaps();
  shell.emit('transcript:line', { t: rfc(at(10), '.123456789'), d: 800, text: 'live' });
  shell.emit('transcript:line', { t: rfc(new Date(2026, 11, 13, 9)), d: 800, text: 'tomorrow' });
  shell.emit('transcript:line_updated', { t: rfc(at(10), '.123456789', 'Z'), d: 1600, text: 'live, joined' });
  await flush();
  assert.deepEqual(texts(app.transcript.lines), ['line 0', 'line 1', 'line 2', 'live, joined']);
  assert.equal(minimaps() - before, 1);

  shell.emit('capture:changed', { suspended: { kind: 'manual', until: null }, skipped_events: [] });
  shell.emit('calendar:pending', [{ event_id: 'ics:1', title: 'M', ts_start: rfc(at(1)), scheduled_end: rfc(at(60)) }]);
  assert.equal(app.capture.isPaused, true);
  assert.equal(app.calendar.pending.length, 1);

  const n = shell.calls.length;
  shell.emit('spans:changed', { ignored: true });
  await flush();
  assert.deepEqual(shell.calls.slice(n), [['list_spans', {}], ['agent_span_summaries', { spanIds: ['s0-1', 'older-day'] }]]);
});

test('day loads: only the newest applies, and a quick second switch never shows the first day', async () => {
  const replies = new Map<string, ReturnType<typeof deferred<TranscriptLine[]>>[]>();
  const { shell, app } = await started();
  shell.table.load_transcript = (a: Record<string, unknown>) => {
    const d = deferred<TranscriptLine[]>();
    const key = String(a.date);
    replies.set(key, [...(replies.get(key) ?? []), d]);
    return d.promise;
  };
  const shown: string[][] = [];
  app.transcript.linesChanged.subscribe(() => shown.push(texts(app.transcript.lines)));
  app.ui.gotoDate(OTHER_DAY);
  app.ui.gotoDate('2026-12-10');
  replies.get('2026-12-10')![0].resolve([{ t: rfc(new Date(2026, 11, 10, 9)), d: 1, text: 'tenth' }]);
  await flush();
  replies.get(OTHER_DAY)![0].resolve([{ t: rfc(new Date(2026, 11, 11, 9)), d: 1, text: 'eleventh' }]);
  await flush();
  assert.deepEqual(shown, [['tenth']]);

  // Two loads of the same day: the older reply, arriving last, does not overwrite the newer.
  const a = app.loadDay();
  const b = app.loadDay();
  replies.get('2026-12-10')![2].resolve([{ t: rfc(new Date(2026, 11, 10, 9)), d: 1, text: 'newer' }]);
  await b;
  replies.get('2026-12-10')![1].resolve([{ t: rfc(new Date(2026, 11, 10, 9)), d: 1, text: 'older' }]);
  await a;
  assert.deepEqual(texts(app.transcript.lines), ['newer']);
});

test('a failed load of another day clears the lines; of the same day it keeps them', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    const { shell, app } = await started();
    shell.table.load_transcript = () => { throw 'read 2026-12-12.jsonl: Permission denied (os error 13)'; };
    await app.loadDay();
    assert.deepEqual([app.transcript.day, app.transcript.lines.length], [DAY, 3]);
    app.ui.gotoDate(OTHER_DAY);
    await flush();
    assert.deepEqual([app.transcript.day, app.transcript.lines.length], [OTHER_DAY, 0]);
  } finally {
    log.mock.restore();
  }
});

test('lines that arrive during a load are merged into it by instant', async () => {
  const { shell, app } = await started();
  const reply = deferred<TranscriptLine[]>();
  shell.table.load_transcript = () => reply.promise;
  const loading = app.loadDay();
  await flush();
  const read = lines(4); // the file as the load read it: up to line 3
  shell.emit('transcript:line', read[3]); // already in the file
  shell.emit('transcript:line', { t: rfc(at(4), '', 'Z'), d: 1, text: 'line 4' }); // written after the read
  shell.emit('transcript:line_updated', { ...read[1], t: rfc(at(1), '.000', '+00:00'), text: 'line 1, joined' });
  reply.resolve(read);
  await loading;
  assert.deepEqual(texts(app.transcript.lines), ['line 0', 'line 1, joined', 'line 2', 'line 3', 'line 4']);
});
