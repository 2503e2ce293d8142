// The transcript side of the page's stores on one fixture day, over the fake shell.
import { fakeShell, type Reply } from './fake_shell.ts';
import { DAY, at, lines, span } from './lines.ts';
import { ActiveSpanStore } from '../../src/stores/active_span_store.ts';
import { SpansStore } from '../../src/stores/spans_store.ts';
import { TranscriptStore } from '../../src/stores/transcript_store.ts';
import { UiStore } from '../../src/stores/ui_store.ts';
import type { PendingSpan, Span, Status, TranscriptLine } from '../../src/types.ts';
import { sameInstant } from '../../src/util/instant.ts';

export type SpanRange = [number, number, Partial<Span>?];

/**
 * n lines of the fixture day (or the given lines), spans over line ranges, and the stores that
 * act on them. `save_span` fails as the back end does when no line starts at the start given.
 */
export function transcriptFixture(
  n: number | TranscriptLine[],
  ranges: SpanRange[] = [],
  table: Record<string, Reply> = {},
) {
  const list = typeof n === 'number' ? lines(n) : n;
  const spanList = ranges.map(([a, b, x]) => span(list, a, b, x));
  const shell = fakeShell({
    list_spans: () => spanList,
    load_minimap: () => [],
    save_span: (args: Record<string, unknown>) => {
      const line = list.find((l) => sameInstant(l.t, String(args.start)));
      if (!line) throw `no transcript line at ${args.start}`;
      return { ...span(list, 0, 0), id: `new-${line.t}`, ts_start: args.start, ts_end: args.end, title: args.title };
    },
    get_span: null,
    append_to_span: null,
    prepend_to_span: null,
    ...table,
  });
  const ui = new UiStore(at(0));
  const opened: string[] = [];
  const agents = { openForSpan: (id: string) => void opened.push(id), openSession: () => {} };
  const spans = new SpansStore(shell.backend, ui, agents);
  spans.setSpans(spanList);
  const transcript = new TranscriptStore(shell.backend, ui, spans);
  transcript.setLines(list.slice(), true, DAY);
  const calendar = { pending: [] as PendingSpan[], discarded: [] as string[], saved: [] as string[],
    async discardPending(k: string) { this.discarded.push(k); },
    async savePending(k: string) { this.saved.push(k); } };
  const status = { status: null as Status | null };
  const active = new ActiveSpanStore(transcript, calendar, spans, status);
  return { shell, ui, spans, transcript, sel: transcript.selection, active, calendar, status, lines: list, opened };
}

export const STATUS = { recording: true, mic_device: 'default', system_audio: true, model: 'base', mcp_url: 'http://127.0.0.1:8730/mcp' };

/** Replies to every command the root store's start sends; the fixture day has three lines. */
export function startTable(over: Record<string, Reply> = {}): Record<string, Reply> {
  const day = lines(3);
  return {
    get_status: STATUS,
    capture_state: { suspended: null, skipped_events: [] },
    calendar_list_accounts: [],
    list_agents: [],
    agents_catalog: { entries: [], npx_ok: true },
    get_config: { agent_templates: [], recent_cwds: [] },
    load_transcript: (a: Record<string, unknown>) => (a.date === DAY ? day : []),
    list_days: [DAY],
    calendar_pending: [],
    list_spans: [span(day, 0, 1), { ...span(day, 0, 0), id: 'older-day' }],
    load_minimap: [],
    agent_span_summaries: {},
    ...over,
  };
}
