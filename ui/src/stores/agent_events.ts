// How a session's events become its conversation (runs of chunks merge, tool-call updates merge
// into their call, a plan replaces the previous plan), used for live events and for the logged
// events of a session that is opened; and how live events add to a session's summary.
import type { AgentEvent, AgentSessionSummary, SessionState, TimedAgentEvent } from '../types.ts';

/** The session the span panel shows. */
export interface SessionRecord {
  spanId: string;
  sessionId: string;
  status: SessionState;
  agentId: string | null;
  name: string;
  canResume: boolean;
  cwd: string | null;
  events: TimedAgentEvent[];
}

/** False for absent, null, "", and an object or list without own keys or elements. */
export function hasContent(v: unknown): boolean {
  if (v === undefined || v === null || v === '') return false;
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === 'object') return Object.keys(v).length > 0;
  return true;
}

function mergeToolUpdate(entry: TimedAgentEvent, update: AgentEvent): void {
  if (update.status) entry.status = update.status;
  if (update.title) entry.title = update.title;
  if (update.locations !== undefined) entry.locations = update.locations;
  if (update.shell_writes?.length) {
    const writes = (entry.shell_writes ??= []);
    for (const p of update.shell_writes) if (!writes.includes(p)) writes.push(p);
  }
  if (hasContent(update.raw_input)) entry.raw_input = update.raw_input;
  if (hasContent(update.raw_output)) entry.raw_output = update.raw_output;
}

/**
 * Applies one event, stamped `at`, to the record's conversation (and its name). Answers the
 * position of the entry it added or changed in place, or -1 when the conversation is unchanged.
 */
export function applyEvent(record: SessionRecord, at: string, event: AgentEvent): number {
  const entries = record.events;
  const last = entries.at(-1);
  switch (event.type) {
    case 'status':
      if (event.state === 'error' && typeof event.error === 'string' && event.error !== '') {
        return entries.push({ ...event, at }) - 1;
      }
      return -1;
    case 'message_chunk':
    case 'thought_chunk':
      if (!last || last.type !== event.type) return entries.push({ ...event, at }) - 1;
      last.text = (last.text ?? '') + (event.text ?? '');
      return entries.length - 1;
    case 'tool_call_update': {
      const i = entries.findLastIndex((e) => e.type === 'tool_call' && e.id === event.id);
      if (i >= 0) mergeToolUpdate(entries[i], event);
      return i;
    }
    case 'plan': {
      const i = entries.findLastIndex((e) => e.type === 'plan');
      if (i < 0) return entries.push({ ...event, at }) - 1;
      entries[i] = { ...event, at };
      return i;
    }
    case 'queue_cleared':
      return -1;
    case 'session_info':
      record.name = event.name ?? '';
      return -1;
    default:
      return entries.push({ ...event, at }) - 1;
  }
}

/**
 * Which entries of the open conversation the recent events touched, one position (or -1) per
 * event, so a view that drew the conversation at one revision can find what changed since. Only
 * the latest `LIMIT` events are kept; a view further behind starts over.
 */
export class ConversationChanges {
  static readonly LIMIT = 4096;
  #first = 0;
  #touched: number[] = [];

  /** The revision after the latest event. */
  get revision(): number {
    return this.#first + this.#touched.length;
  }

  add(position: number): void {
    this.#touched.push(position);
    if (this.#touched.length > 2 * ConversationChanges.LIMIT) {
      this.#first += this.#touched.length - ConversationChanges.LIMIT;
      this.#touched = this.#touched.slice(-ConversationChanges.LIMIT);
    }
  }

  /** The positions touched after `revision`, oldest first; null when they are no longer known. */
  since(revision: number): number[] | null {
    if (revision < this.#first || revision > this.revision) return null;
    return this.#touched.slice(revision - this.#first).filter((p) => p >= 0);
  }
}

/** A tool call seen in live events and not completed yet: what it may write. */
export interface RememberedCall {
  kind: string;
  locations: string[];
  shellWrites: string[];
}

/**
 * Folds a live event into its session's summary (made on first use by `summary`) the way the
 * back end lists a session's files: a write at once; an edit call's locations and any call's
 * shell writes once the call completes. `calls` remembers the session's open tool calls.
 */
export function foldEvent(calls: Map<string, RememberedCall>, summary: () => AgentSessionSummary, event: AgentEvent): void {
  const addPaths = (paths: readonly string[]) => {
    const outputs = summary().outputs;
    for (const p of paths) if (!outputs.includes(p)) outputs.push(p);
  };
  const complete = (id: string, call: RememberedCall) => {
    calls.delete(id);
    if (call.kind === 'edit') addPaths(call.locations);
    addPaths(call.shellWrites);
  };
  switch (event.type) {
    case 'status':
      if (event.state) summary().status = event.state;
      return;
    case 'write_file':
      if (event.path) addPaths([event.path]);
      return;
    case 'session_info':
      summary().name = event.name ?? '';
      return;
    case 'tool_call': {
      if (event.id === undefined) return;
      const call = { kind: event.kind ?? '', locations: event.locations ?? [], shellWrites: event.shell_writes ?? [] };
      calls.set(event.id, call);
      summary();
      if (event.status === 'completed') complete(event.id, call);
      return;
    }
    case 'tool_call_update': {
      const call = event.id === undefined ? undefined : calls.get(event.id);
      if (!call) return;
      if (event.locations !== undefined) call.locations = event.locations;
      for (const p of event.shell_writes ?? []) if (!call.shellWrites.includes(p)) call.shellWrites.push(p);
      if (event.status === 'completed') complete(event.id!, call);
      return;
    }
  }
}
