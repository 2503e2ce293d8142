// The conversation of an agent session as blocks: user messages, replies, thoughts, errors and
// groups of tool calls, grouped from the whole list or brought up to date as the list changes.
import { fileName } from '../atoms.ts';
import { hasContent } from '../stores/agent_events.ts';
import type { AgentEvent } from '../types.ts';

export interface ToolRow {
  id: string;
  title: string;
  kind: string;
  status: string;
  description?: string;
  command?: string;
  input?: unknown;
  output?: unknown;
  paths: string[];
}

export type StreamBlock =
  | { kind: 'user'; text: string; ctx: boolean }
  | { kind: 'message'; text: string }
  | { kind: 'thought'; text: string }
  | { kind: 'error'; text: string }
  | { kind: 'tools'; rows: ToolRow[] };

function addPaths(row: ToolRow, paths: readonly string[] | undefined): void {
  for (const p of paths ?? []) if (!row.paths.includes(p)) row.paths.push(p);
}

function nonEmptyText(v: unknown): string | undefined {
  return typeof v === 'string' && v !== '' ? v : undefined;
}

function enrich(row: ToolRow, input: unknown, output: unknown): void {
  if (hasContent(input)) row.input = input;
  if (hasContent(output)) row.output = output;
  if (input && typeof input === 'object' && !Array.isArray(input)) {
    const i = input as Record<string, unknown>;
    const description = nonEmptyText(i.description);
    if (description !== undefined) row.description = description;
    const command = nonEmptyText(i.command);
    if (command !== undefined) row.command = command;
    const file = nonEmptyText(i.file_path);
    if (file !== undefined) addPaths(row, [file]);
  }
}

function callRow(e: AgentEvent): ToolRow {
  const row: ToolRow = { id: e.id ?? '', title: e.title ?? '', kind: e.kind ?? '', status: e.status ?? '', paths: [] };
  enrich(row, e.raw_input, e.raw_output);
  addPaths(row, e.locations);
  return row;
}

/** What one grouped entry fed: its block (-1 for none) and, for a call or a write, its row. */
interface Placed {
  type: string;
  block: number;
  row?: ToolRow;
}

/**
 * A conversation grouped into blocks and brought up to date as it grows: entries added at its
 * end are grouped on their own, and an entry changed in place (a reply's run of chunks, a call
 * its updates were merged into) is read again, so the blocks stay those `groupStreamEvents` gives
 * for the whole list while a frame costs what changed.
 */
export class StreamGrouping {
  readonly blocks: StreamBlock[] = [];
  readonly #placed: Placed[] = [];
  readonly #rows = new Map<string, ToolRow>();
  readonly #rowBlock = new Map<ToolRow, number>();
  /** Rows an update entry of the list changed: reading their call again would lose that. */
  readonly #updated = new Set<ToolRow>();
  readonly #changed = new Set<number>();
  #seenUser = false;

  /** How many entries are grouped. */
  get length(): number {
    return this.#placed.length;
  }

  /** Groups the entries past those already grouped. */
  append(entries: readonly AgentEvent[]): void {
    for (let p = this.#placed.length; p < entries.length; p++) this.#placed.push(this.#place(entries[p], p));
  }

  /**
   * Reads again the grouped entry at `position`, changed in place. False when its change is one
   * that only grouping the list from its start gets right (then this grouping is stale).
   */
  refresh(entries: readonly AgentEvent[], position: number): boolean {
    const placed = this.#placed[position];
    const e = entries[position];
    if (!placed || !e || e.type !== placed.type) return false;
    switch (e.type) {
      case 'message_chunk':
      case 'thought_chunk': {
        const block = this.blocks[placed.block] as { text: string };
        block.text = e.text ?? '';
        this.#changed.add(placed.block);
        return true;
      }
      case 'tool_call': {
        const before = placed.row!;
        if (this.#updated.has(before) || (e.id ?? '') !== before.id) return false;
        const row = callRow(e);
        const rows = (this.blocks[placed.block] as { rows: ToolRow[] }).rows;
        rows[rows.indexOf(before)] = row;
        if (this.#rows.get(row.id) === before) this.#rows.set(row.id, row);
        this.#rowBlock.delete(before);
        this.#rowBlock.set(row, placed.block);
        placed.row = row;
        this.#changed.add(placed.block);
        return true;
      }
      case 'user_message':
      case 'status':
      case 'write_file':
      case 'tool_call_update':
        return false;
      default:
        return true; // entries of other types (a plan) make no block
    }
  }

  /** The positions of the blocks added or changed since the last call, in order. */
  takeChanged(): number[] {
    const changed = [...this.#changed].sort((a, b) => a - b);
    this.#changed.clear();
    return changed;
  }

  #push(block: StreamBlock): number {
    this.#changed.add(this.blocks.length);
    return this.blocks.push(block) - 1;
  }

  #addRow(type: string, row: ToolRow): Placed {
    this.#rows.set(row.id, row);
    const last = this.blocks.at(-1);
    let block = this.blocks.length - 1;
    if (last?.kind === 'tools') {
      last.rows.push(row);
      this.#changed.add(block);
    } else {
      block = this.#push({ kind: 'tools', rows: [row] });
    }
    this.#rowBlock.set(row, block);
    return { type, block, row };
  }

  #place(e: AgentEvent, position: number): Placed {
    switch (e.type) {
      case 'user_message': {
        const block = this.#push({ kind: 'user', text: e.text ?? '', ctx: !this.#seenUser });
        this.#seenUser = true;
        return { type: e.type, block };
      }
      case 'message_chunk':
        return { type: e.type, block: this.#push({ kind: 'message', text: e.text ?? '' }) };
      case 'thought_chunk':
        return { type: e.type, block: this.#push({ kind: 'thought', text: e.text ?? '' }) };
      case 'status': {
        const error = typeof e.error === 'string' && e.error !== '';
        return { type: e.type, block: error ? this.#push({ kind: 'error', text: e.error! }) : -1 };
      }
      case 'tool_call':
        return this.#addRow(e.type, callRow(e));
      case 'write_file':
        return this.#addRow(e.type, { id: `write:${position}`, title: fileName(e.path ?? ''), kind: 'write', status: 'completed', paths: [] });
      case 'tool_call_update': {
        const row = e.id === undefined ? undefined : this.#rows.get(e.id);
        if (!row) return { type: e.type, block: -1 };
        if (e.title) row.title = e.title;
        if (e.status) row.status = e.status;
        enrich(row, e.raw_input, e.raw_output);
        addPaths(row, e.locations);
        this.#updated.add(row);
        const block = this.#rowBlock.get(row)!;
        this.#changed.add(block);
        return { type: e.type, block };
      }
      default:
        return { type: e.type, block: -1 };
    }
  }
}

/** The conversation entries as blocks; consecutive tool calls and file writes form one group. */
export function groupStreamEvents(entries: readonly AgentEvent[]): StreamBlock[] {
  const grouping = new StreamGrouping();
  grouping.append(entries);
  return grouping.blocks;
}

/**
 * `grouping` brought up to date with `entries`, of which those at the positions `touched` changed
 * in place (or were added) since it was last brought up to date. Without a grouping, without the
 * positions, or for a change only a fresh start gets right, a new grouping of the whole list.
 */
export function regroup(grouping: StreamGrouping | null, entries: readonly AgentEvent[], touched: readonly number[] | null): StreamGrouping {
  let g = grouping;
  if (!g || !touched || ![...new Set(touched)].every((p) => p >= g!.length || g!.refresh(entries, p))) g = new StreamGrouping();
  g.append(entries);
  return g;
}
