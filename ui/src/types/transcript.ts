// Transcript lines and the spans marked on them.
import type { Instant } from './app.ts';

export interface TranscriptLine {
  t: Instant;
  d: number;
  text: string;
  lang?: string | null;
}

export interface Span {
  id: string;
  title: string;
  ts_start: Instant;
  ts_end: Instant;
  created_at: string;
  notes: string;
  open: boolean;
  source?: string;
  event_id?: string;
}

export interface SpanDetail {
  span: Span;
  lines: TranscriptLine[];
}
