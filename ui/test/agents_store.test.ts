import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { applyEvent, type SessionRecord } from '../src/stores/agent_events.ts';
import { AgentsStore } from '../src/stores/agents_store.ts';
import type { AgentEvent, AgentInfo, AgentSessionInfo, CatalogEntryStatus } from '../src/types.ts';
import { deferred, fakeShell, flush, type Reply } from './support/fake_shell.ts';

const T = '2026-12-12T10:00:00+01:00';

function record(): SessionRecord {
  return { spanId: 's', sessionId: 'x', status: 'running', agentId: null, name: '', canResume: false, cwd: null, events: [] };
}

function conversation(events: AgentEvent[]) {
  const r = record();
  events.forEach((e, i) => applyEvent(r, `t${i}`, e));
  return r;
}

test('the conversation: chunks merge with their neighbour, a plan replaces the plan, updates merge into their call', () => {
  const msg = (text: string): AgentEvent => ({ type: 'message_chunk', text });
  const r = conversation([msg('a'), msg('b'), { type: 'thought_chunk', text: 'hm' }, msg('c')]);
  assert.deepEqual(r.events.map((e) => [e.type, e.text, e.at]), [['message_chunk', 'ab', 't0'], ['thought_chunk', 'hm', 't2'], ['message_chunk', 'c', 't3']]);

  const s = conversation([
    { type: 'status', state: 'error', error: 'agent exited' },
    { type: 'status', state: 'error' },
    { type: 'status', state: 'idle' },
    { type: 'plan', entries: [{ content: 'one', status: 'pending' }] },
    { type: 'user_message', text: 'go' },
    { type: 'plan', entries: [{ content: 'two', status: 'completed' }] },
    { type: 'tool_call_update', id: 'c0', status: 'completed' },
    { type: 'tool_call', id: 'c1', title: 'Edit', kind: 'edit', status: 'pending', shell_writes: ['/w/a'] },
    { type: 'tool_call_update', id: 'c1', status: 'completed', title: '', locations: [], shell_writes: ['/w/a', '/w/b'], raw_input: {}, raw_output: 'ok' },
    { type: 'queue_cleared', prompts: ['later'] },
    { type: 'session_info', name: 'Notes' },
    { type: 'something_new', x: 1 },
  ]);
  assert.deepEqual(s.events.map((e) => e.type), ['status', 'plan', 'user_message', 'tool_call', 'something_new']);
  assert.deepEqual([s.events[1].entries, s.events[1].at], [[{ content: 'two', status: 'completed' }], 't5']);
  const call = s.events[3];
  assert.deepEqual([call.status, call.title, call.locations, call.shell_writes, call.raw_input, call.raw_output],
    ['completed', 'Edit', [], ['/w/a', '/w/b'], undefined, 'ok']);
  assert.equal(s.name, 'Notes');
});

const agent = (id: string, builtin: boolean): AgentInfo => ({ id, name: id, command: id, args: [], env: [], builtin, logo: '' });
const entry = (id: string, installed: boolean, authenticated: boolean | null = null): CatalogEntryStatus => ({
  id, name: id, logo: '', command: id, args: [], detect_command: [], auth_command: null, needs_npx: false, installed,
  version: installed ? '1' : null, authenticated,
});
const info = (over: Partial<AgentSessionInfo> = {}): AgentSessionInfo => ({
  status: 'idle', agent_id: 'claude', name: 'Notes', events: [], queue: [], can_resume: true, cwd: '/w', ...over,
});

function agents(table: Record<string, Reply> = {}) {
  const shell = fakeShell({
    list_agents: [agent('claude', true), agent('codex', true), agent('gemini', true), agent('mine', false)],
    agents_catalog: { entries: [entry('claude', true, false), entry('codex', false), entry('mine', false)], npx_ok: true },
    get_config: { last_agent_id: 'claude', last_cwd: '/w', recent_cwds: ['/w'], agent_templates: [] },
    ...table,
  });
  return { shell, store: new AgentsStore(shell.backend) };
}

test('available agents and the draft agent', async () => {
  const { store } = agents();
  store.agents = [agent('claude', true), agent('codex', true)];
  assert.deepEqual(store.availableAgents.map((a) => a.id), ['claude', 'codex']);
  await store.loadDefaults();
  // Not installed (codex) or signed out (claude) built-ins go; a built-in without entry and custom agents stay.
  assert.deepEqual(store.availableAgents.map((a) => a.id), ['gemini', 'mine']);
  assert.equal(store.agents.length, 4);
  assert.deepEqual([store.draftAgentId, store.draftCwd, store.recentCwds], ['gemini', '/w', ['/w']]);
  store.setDraftCwd('/x');
  store.setDraftCwd('/w');
  assert.deepEqual(store.recentCwds, ['/x', '/w']);
});

test('live updates: summaries for any span, the viewed span adopts its session, a dead session rereads can_resume', async () => {
  const { shell, store } = agents({ agent_session: info({ status: 'dead', can_resume: false }), agent_sessions: [] });
  const open = () => store.session;
  const up = (span_id: string, session_id: string, event: AgentEvent) => store.handleUpdate({ span_id, session_id, at: T, event });
  up('other', 'o1', { type: 'write_file', path: '/w/notes.md' });
  up('other', 'o1', { type: 'tool_call', id: 'r', kind: 'read', status: 'completed', locations: ['/w/in.md'] });
  up('other', 'o1', { type: 'tool_call', id: 'e', kind: 'edit', status: 'pending', locations: ['/w/e.md'], shell_writes: ['/w/s.md'] });
  up('other', 'o1', { type: 'tool_call_update', id: 'e', status: 'completed' });
  up('other', 'o1', { type: 'tool_call', id: 'x', kind: 'execute', status: 'completed', locations: ['/w/x.md'], shell_writes: ['/w/out.txt'] });
  up('other', 'o1', { type: 'tool_call_update', id: 'never-seen', status: 'completed', locations: ['/w/no.md'] });
  assert.deepEqual(store.summaries.get('other')?.sessions, [
    { id: 'o1', name: '', status: 'starting', outputs: ['/w/notes.md', '/w/e.md', '/w/s.md', '/w/out.txt'] },
  ]);
  assert.equal(open(), null);

  await store.openForSpan('s1');
  up('s1', 'n1', { type: 'status', state: 'running' });
  assert.deepEqual([store.viewSessionId, open()?.status], ['n1', 'running']);
  store.cancelRequested = true;
  const restored: string[][] = [];
  store.queueRestored.subscribe((p) => restored.push(p));
  up('s1', 'n1', { type: 'queue_cleared', prompts: ['again'] });
  up('s1', 'n1', { type: 'status', state: 'dead' });
  await flush();
  assert.deepEqual([store.cancelRequested, open()?.canResume, store.activeSessionEnded, restored], [false, false, true, [['again']]]);
  assert.deepEqual(shell.calls.at(-1), ['agent_session', { spanId: 's1', sessionId: 'n1' }]);
  // Another session of the viewed span does not replace the open one.
  up('s1', 'n2', { type: 'message_chunk', text: 'hi' });
  assert.equal(open()?.sessionId, 'n1');
});

test('opening a span: its newest session; a late reply for a span left or a session chosen meanwhile is dropped', async () => {
  const sessions = deferred<unknown>();
  const { store } = agents({
    agent_sessions: () => sessions.promise,
    agent_session: (a: Record<string, unknown>) => info({ name: String(a.sessionId), events: [{ type: 'user_message', text: 'go', at: T }] }),
  });
  const opening = store.openForSpan('s1');
  await store.openSession('s1', 'b');
  sessions.resolve([{ id: 'a', name: '', status: 'dead', outputs: [] }, { id: 'c', name: '', status: 'dead', outputs: [] }]);
  await opening;
  assert.deepEqual([store.viewSessionId, store.session?.name, store.session?.events], ['b', 'b', [{ type: 'user_message', text: 'go', at: T }]]);
  await store.openForSpan('s1');
  assert.deepEqual([store.viewSessionId, store.submitKind], ['c', 'prompt']);
});

test('prompt, resume and start report success; a refused message is not reported sent', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    let live = true;
    const { shell, store } = agents({
      agent_prompt: () => { if (!live) throw 'no live agent session'; return null; },
      agent_restart: null,
      agent_start: 'sess-2',
      agent_sessions: [],
    });
    await store.openForSpan('s1');
    assert.equal(await store.prompt('hi'), false); // no session open
    assert.equal(store.submitKind, 'start');
    store.setDraftAgent('mine');
    store.setDraftCwd('/w');
    assert.equal(await store.startDraft('do it'), true);
    assert.deepEqual([store.viewSessionId, store.session?.status], ['sess-2', 'starting']);
    assert.equal(await store.prompt('more'), true);
    live = false;
    assert.equal(await store.prompt('refused'), false);
    assert.equal(store.promptOp.error, 'no live agent session');
    live = true;
    assert.equal(await store.resumeWith('back'), true);
    assert.deepEqual(shell.calls.filter(([c]) => c !== 'agent_sessions'), [
      ['agent_start', { spanId: 's1', name: '', agentId: 'mine', cwd: '/w', prompt: 'do it', templateId: null }],
      ['agent_prompt', { spanId: 's1', sessionId: 'sess-2', text: 'more' }],
      ['agent_prompt', { spanId: 's1', sessionId: 'sess-2', text: 'refused' }],
      ['agent_restart', { spanId: 's1', sessionId: 'sess-2' }],
      ['agent_prompt', { spanId: 's1', sessionId: 'sess-2', text: 'back' }],
    ]);
  } finally {
    log.mock.restore();
  }
});

test('summaries, rename and delete', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    const { shell, store } = agents({
      agent_span_summaries: { s1: { sessions: [{ id: 'a', name: 'A', status: 'dead', outputs: [] }, { id: 'b', name: 'B', status: 'idle', outputs: [] }] } },
      agent_rename: () => { throw 'session name cannot be empty'; },
      agent_delete: null,
      agent_session: info(),
    });
    await store.loadSummaries([]);
    assert.equal(shell.calls.length, 0);
    await store.loadSummaries(['s1', 's2']);
    await store.openSession('s1', 'b');
    await store.renameSession('s1', 'b', '   ');
    await store.renameSession('s1', 'b', ' New ');
    assert.deepEqual([store.summaries.get('s1')?.sessions[1].name, store.session?.name], ['B', 'Notes']);
    await store.deleteSession('s1', 'b');
    await flush();
    assert.deepEqual([store.viewSessionId, store.summaries.get('s1')?.sessions.map((s) => s.id)], ['a', ['a']]);
    store.handleUpdate({ span_id: 's1', session_id: 'b', at: T, event: { type: 'status', state: 'dead' } });
    assert.equal(store.summaries.get('s1')?.sessions.length, 1);
    await store.deleteSession('s1', 'a');
    assert.deepEqual([store.viewSessionId, store.session, store.summaries.has('s1')], [null, null, false]);
    assert.ok(shell.calls.some(([c, a]) => c === 'agent_rename' && a.name === 'New'));
  } finally {
    log.mock.restore();
  }
});

test('agent lists read again after the settings changed them', async () => {
  const { shell, store } = agents();
  await store.loadDefaults();
  shell.table.list_agents = [agent('claude', true), agent('codex', true), agent('mine2', false)];
  shell.table.get_config = { agent_templates: [{ id: 'tpl-1', name: 'Notes', description: '', agent_id: 'mine2', cwd: '', instructions: 'x', enabled: true }] };
  await store.reloadAgents();
  await store.reloadTemplates();
  assert.deepEqual([store.draftAgentId, store.enabledTemplates.map((t) => t.id)], ['mine2', ['tpl-1']]);
});
