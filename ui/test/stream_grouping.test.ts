// The conversation grouped frame by frame from what the store says each event touched gives the
// same blocks as grouping the whole list, and names the blocks that changed.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { applyEvent, ConversationChanges, type SessionRecord } from '../src/stores/agent_events.ts';
import type { AgentEvent } from '../src/types.ts';
import { groupStreamEvents, regroup, type StreamBlock, type StreamGrouping } from '../src/views/stream_grouping.ts';

const user = (text: string): AgentEvent => ({ type: 'user_message', text });
const msg = (text: string): AgentEvent => ({ type: 'message_chunk', text });
const thought = (text: string): AgentEvent => ({ type: 'thought_chunk', text });
const call = (id: string, over: Partial<AgentEvent> = {}): AgentEvent => ({ type: 'tool_call', id, title: `run ${id}`, kind: 'execute', status: 'in_progress', ...over });
const upd = (id: string, over: Partial<AgentEvent> = {}): AgentEvent => ({ type: 'tool_call_update', id, ...over });
const plan = (...contents: string[]): AgentEvent => ({ type: 'plan', entries: contents.map((content) => ({ content, status: 'pending' })) });

interface Case {
  name: string;
  /** The events of each frame, in order. */
  frames: AgentEvent[][];
  /** The blocks each frame reports changed. */
  changed: number[][];
}

const CASES: Case[] = [
  {
    name: 'a reply in chunks, a thought between',
    frames: [[user('go')], [msg('a'), msg('b')], [msg('c')], [thought('hm'), msg('d')], [msg('e')]],
    changed: [[0], [1], [1], [2, 3], [3]],
  },
  {
    name: 'an update of a call in an earlier group of the open turn',
    frames: [
      [user('go'), call('c1'), msg('between'), call('c2', { kind: 'read', title: 'Read' }), msg('more')],
      [upd('c1', { status: 'completed', raw_output: 'done' })],
      [upd('c2', { locations: ['/w/a.md'], raw_input: { file_path: '/w/b.txt', description: 'Read b' } })],
      [upd('c1', { title: '', status: '', raw_input: {}, raw_output: '' }), msg(' end')],
      [upd('c2', { shell_writes: ['/w/c'] })],
    ],
    changed: [[0, 1, 2, 3, 4], [1], [3], [1, 4], [3]],
  },
  {
    name: 'a plan between calls, replaced at its place',
    frames: [
      [user('go'), call('c1'), plan('one'), call('c2')],
      [plan('one', 'two')],
      [upd('c1', { status: 'failed' }), plan()],
      [msg('ok'), call('c3')],
    ],
    changed: [[0, 1], [], [1], [2, 3]],
  },
  {
    name: 'a new turn, its call reusing an id of the last one',
    frames: [
      [user('first'), call('c1'), msg('done'), { type: 'status', state: 'idle' }],
      [user('second'), call('c1', { title: 'again' })],
      [upd('c1', { status: 'completed' })],
      [{ type: 'status', state: 'running' }, thought('t')],
    ],
    changed: [[0, 1, 2], [3, 4], [4], [5]],
  },
  {
    name: 'errors, file writes, calls that name files, types not drawn',
    frames: [
      [user('go'), { type: 'status', state: 'error', error: 'agent crashed' }, { type: 'status', state: 'error' }],
      [{ type: 'write_file', path: '/w/out/report.md' }, call('e1', { kind: 'edit', status: 'pending', locations: ['/w/x', '/w/y'], raw_input: { file_path: '/w/x', command: 'ed x' } })],
      [{ type: 'something_new', x: 1 }, { type: 'queue_cleared', prompts: ['later'] }, { type: 'session_info', name: 'Notes' }],
      [upd('e1', { locations: ['/w/z'], status: 'completed' }), { type: 'write_file', path: 'plain' }],
    ],
    changed: [[0, 1], [2], [], [2]],
  },
  {
    name: 'an update before its call changes nothing',
    frames: [[user('go'), upd('c9', { status: 'completed' })], [call('c9'), upd('c8', { title: 'x' })], [upd('c9', { status: 'completed' })]],
    changed: [[0], [1], [1]],
  },
];

function record(): SessionRecord {
  return { spanId: 's', sessionId: 'x', status: 'running', agentId: null, name: '', canResume: false, cwd: null, events: [] };
}

/**
 * Applies the frames' events as the store does and brings the grouping up to date after each
 * frame as the stream does. After every frame the blocks are those of the whole list, the
 * grouping was kept, and every block that differs from the frame before is reported changed.
 * Answers the changed blocks of each frame.
 */
function followFrames(frames: AgentEvent[][]): number[][] {
  const r = record();
  const changes = new ConversationChanges();
  let grouping: StreamGrouping | null = null;
  let revision = 0;
  let before: StreamBlock[] = [];
  const reported: number[][] = [];
  frames.forEach((frame, f) => {
    for (const e of frame) changes.add(applyEvent(r, `t${changes.revision}`, e));
    const next = regroup(grouping, r.events, grouping ? changes.since(revision) : null);
    if (grouping) assert.equal(next, grouping, `frame ${f}: grouped from the start`);
    grouping = next;
    revision = changes.revision;
    const changed = grouping.takeChanged();
    assert.deepEqual(grouping.blocks, groupStreamEvents(r.events), `frame ${f}`);
    grouping.blocks.forEach((b, i) => {
      if (!changed.includes(i)) assert.deepEqual(b, before[i], `frame ${f}: block ${i} changed unreported`);
    });
    before = structuredClone(grouping.blocks);
    reported.push(changed);
  });
  return reported;
}

test('grouped frame by frame, the conversation has the blocks of the whole list', () => {
  for (const c of CASES) {
    const events = c.frames.flat();
    // As the frames come, one event a frame, and all at once.
    assert.deepEqual(followFrames(c.frames), c.changed, c.name);
    followFrames(events.map((e) => [e]));
    followFrames([events]);
  }
});

test('an update entry that comes with the list reaches its call read again', () => {
  const entries: AgentEvent[] = [user('go'), call('c1')];
  const g = regroup(null, entries, null);
  entries[1] = { ...entries[1], status: 'failed' };
  entries.push(upd('c1', { title: 'renamed' }));
  assert.equal(regroup(g, entries, [1, 2]), g);
  assert.deepEqual(g.blocks, groupStreamEvents(entries));
});

test('a list changed in a way only a fresh grouping gets right is grouped again', () => {
  // An update entry that came with the list (the store merges its own) changed its call's row:
  // reading the call again would lose it.
  const entries: AgentEvent[] = [user('go'), call('c1'), upd('c1', { title: 'renamed' })];
  const g = regroup(null, entries, null);
  g.takeChanged();
  entries[1] = { ...entries[1], status: 'failed' };
  const again = regroup(g, entries, [1]);
  assert.notEqual(again, g);
  assert.deepEqual(again.blocks, groupStreamEvents(entries));
  assert.deepEqual(again.takeChanged(), [0, 1]);
  // An entry of another type at a grouped position, and changes no longer known.
  entries[0] = msg('x');
  assert.notEqual(regroup(again, entries, [0]), again);
  assert.notEqual(regroup(again, entries, null), again);
});

test('the change list keeps the latest events and says when it no longer knows', () => {
  const changes = new ConversationChanges();
  for (let i = 0; i < 3; i++) changes.add(i - 1);
  assert.deepEqual([changes.since(0), changes.since(1), changes.since(3), changes.since(4)], [[0, 1], [0, 1], [], null]);
  const total = 2 * ConversationChanges.LIMIT + 5;
  for (let i = 3; i < total; i++) changes.add(i);
  assert.equal(changes.revision, total);
  assert.equal(changes.since(0), null);
  assert.deepEqual(changes.since(total - 2), [total - 2, total - 1]);
  assert.equal(changes.since(total - ConversationChanges.LIMIT)?.length, ConversationChanges.LIMIT);
});
