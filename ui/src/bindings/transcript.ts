// Transcript and span commands, and their events.
import type { DayKey, Instant, Span, SpanDetail, TranscriptLine } from '../types.ts';
import { on, type Invoke, type Listen } from './common.ts';

/** Number of slices of the day the minimap asks for. */
export const MINIMAP_BUCKETS = 240;

export function transcriptCommands(invoke: Invoke) {
  return {
    loadTranscript: (date: DayKey) => invoke<TranscriptLine[]>('load_transcript', { date }),
    loadMinimap: (date: DayKey) =>
      invoke<number[]>('load_minimap', { date, bucketCount: MINIMAP_BUCKETS }),
    purgeRange: (start: Instant, end: Instant) => invoke<number>('purge_range', { start, end }),
    purgeDay: (date: DayKey) => invoke<number>('purge_day', { date }),
  };
}

export function spanCommands(invoke: Invoke) {
  return {
    saveSpan: (start: Instant, end: Instant, title: string, eventId?: string | null) =>
      invoke<Span>('save_span', { start, end, title, notes: '', eventId: eventId ?? undefined }),
    editSpan: (id: string, title: string, notes: string) =>
      invoke<Span>('edit_span', { id, title, notes }),
    appendToSpan: (id: string, end: Instant) => invoke<unknown>('append_to_span', { id, end }),
    prependToSpan: (id: string, start: Instant) =>
      invoke<unknown>('prepend_to_span', { id, start }),
    listSpans: () => invoke<Span[]>('list_spans'),
    getSpan: (id: string) => invoke<SpanDetail | null>('get_span', { id }),
    deleteSpan: (id: string) => invoke<unknown>('delete_span', { id }),
  };
}

export function transcriptEvents(listen: Listen) {
  return {
    onTranscriptLine: on<TranscriptLine>(listen, 'transcript:line'),
    onTranscriptLineUpdated: on<TranscriptLine>(listen, 'transcript:line_updated'),
  };
}

export function spanEvents(listen: Listen) {
  return {
    // The payload is null; the handler is called without an argument.
    onSpansChanged: (handler: () => void) => listen('spans:changed', () => handler()),
  };
}
