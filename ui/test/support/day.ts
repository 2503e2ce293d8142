// A day of transcript for the view tests against the stand-in: lines spread over clock hours of
// a local day, and the reply table of every command the page sends.
import type { Reply } from './fake_shell.ts';
import { rfc } from './lines.ts';
import { startTable } from './stores.ts';
import type { CalendarEvent, CaptureState, PendingSpan, Span, TranscriptLine } from '../../src/types.ts';
import { dayKey } from '../../src/util.ts';

/** Today's local day key in the test process (the browser shares the machine's zone). */
export const todayKey = () => dayKey(new Date());

/** Local midnight of a day key. */
export function midnightOf(day: string): Date {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d);
}

/**
 * n lines evenly spread from one clock time of the day to another (hours; the last line at
 * `to`), with texts "line i" (or made by `textOf`).
 */
export function spreadLines(
  day: string,
  n: number,
  from: number,
  to: number,
  textOf: (i: number) => string = (i) => `line ${i}`,
): TranscriptLine[] {
  const [y, m, d] = day.split('-').map(Number);
  const step = n > 1 ? ((to - from) * 3_600_000) / (n - 1) : 0;
  return Array.from({ length: n }, (_, i) => {
    const ms = from * 3_600_000 + Math.round(step * i);
    const t = new Date(y, m - 1, d, 0, 0, 0, ms);
    return { t: rfc(t, `.${String(t.getMilliseconds()).padStart(3, '0')}`), d: 1500, text: textOf(i) };
  });
}

export interface DayOptions {
  day: string;
  lines: TranscriptLine[];
  spans?: Span[];
  days?: string[];
  events?: CalendarEvent[];
  /** Calendar accounts connected (default: none known as connected). */
  calendar?: boolean;
  pending?: PendingSpan[];
  capture?: CaptureState;
  recording?: boolean;
  minimap?: number[];
}

/** The stand-in's replies for a page showing one day. */
export function dayTable(o: DayOptions, over: Record<string, Reply> = {}): Record<string, Reply> {
  const spans = o.spans ?? [];
  return startTable({
    get_status: {
      recording: o.recording ?? true,
      mic_device: 'default',
      system_audio: true,
      model: 'base',
      mcp_url: 'http://127.0.0.1:8730/mcp',
    },
    capture_state: o.capture ?? { suspended: null, skipped_events: [] },
    load_transcript: (a: Record<string, unknown>) => (a.date === o.day ? o.lines : []),
    list_days: o.days ?? [o.day],
    list_spans: spans,
    calendar_pending: o.pending ?? [],
    calendar_list_accounts: o.calendar ? [{ provider: 'google', connected: true, label: 'me', enabled: true }] : [],
    calendar_list_events: o.events ?? [],
    load_minimap: (a: Record<string, unknown>) => (a.date === o.day ? (o.minimap ?? []) : []),
    // The onboarding is done.
    list_models: [],
    ...over,
  });
}
