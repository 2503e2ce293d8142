import { makeAutoObservable, observableRef, observableShallow, runInAction } from 'mobx';

import type { Backend } from '../bindings.ts';
import type { DayKey, Span, TranscriptLine } from '../types.ts';
import { compareInstants, instantDayKey, instantNanos, sameInstant } from '../util/instant.ts';
import { Latest } from './latest.ts';
import { SelectionModel } from './selection_model.ts';
import { Signal } from './signal.ts';
import type { UiStore } from './ui_store.ts';

export type LinesChange = 'load' | 'append' | 'update';

/** A live line event, kept while a day load is in flight. */
export interface LineEvent {
  kind: 'append' | 'update';
  line: TranscriptLine;
}

/** The line events of one day that arrive while that day is being loaded. */
export interface LoadBuffer {
  readonly day: DayKey;
  readonly events: LineEvent[];
}

/** The spans of the day on view, sorted by start: what the store needs of the spans store. */
export interface DaySpans {
  readonly daySpans: readonly Span[];
}

/**
 * Lays line events over freshly loaded lines, by instant: a new line the load already read (the
 * same start) is not added twice, any other goes after the last line that does not start later;
 * an update rewrites the last line with its start.
 */
export function mergeLineEvents(lines: readonly TranscriptLine[], events: readonly LineEvent[]): TranscriptLine[] {
  const out = lines.slice();
  for (const { kind, line } of events) {
    const held = out.findLastIndex((l) => sameInstant(l.t, line.t));
    if (kind === 'update') {
      if (held >= 0) out[held] = { ...out[held], text: line.text, d: line.d };
      continue;
    }
    if (held >= 0) continue;
    let at = out.length;
    while (at > 0 && compareInstants(out[at - 1].t, line.t) > 0) at--;
    out.splice(at, 0, line);
  }
  return out;
}

/** The lines of the day on view, its minimap and viewport, the span of each line, the selection. */
export class TranscriptStore {
  lines: TranscriptLine[] = [];
  live = true;
  /** The day the lines belong to; null before the first load. */
  day: DayKey | null = null;
  minimapBuckets: number[] = [];
  viewport = { top: 0, bottom: 0 };
  readonly linesChanged = new Signal<LinesChange>();
  readonly selection: SelectionModel;
  private readonly backend: Pick<Backend, 'loadMinimap'>;
  private readonly ui: UiStore;
  private readonly spans: DaySpans;
  readonly #minimap = new Latest();
  readonly #loads = new Set<LoadBuffer>();

  constructor(backend: Pick<Backend, 'loadMinimap'>, ui: UiStore, spans: DaySpans) {
    this.backend = backend;
    this.ui = ui;
    this.spans = spans;
    this.selection = new SelectionModel(
      () => this.lines,
      () => this.spanMap,
    );
    makeAutoObservable<this, 'backend' | 'ui' | 'spans'>(
      this,
      {
        backend: false,
        ui: false,
        spans: false,
        selection: false,
        linesChanged: false,
        lines: observableShallow,
        minimapBuckets: observableRef,
      },
      { autoBind: true },
    );
  }

  /** Per line, the first span of the day (by start) that holds its start, both ends included. */
  get spanMap(): (Span | null)[] {
    const ranges = this.spans.daySpans.map((s) => ({ span: s, from: instantNanos(s.ts_start), to: instantNanos(s.ts_end) }));
    return this.lines.map((line) => {
      const t = instantNanos(line.t);
      if (t === null) return null;
      for (const r of ranges) if (r.from !== null && r.to !== null && r.from <= t && t <= r.to) return r.span;
      return null;
    });
  }

  /** The spans a bounded selection without spanned lines could be joined to. */
  get joinTargets(): { prev: Span | null; next: Span | null } {
    const none = { prev: null, next: null };
    const sel = this.selection;
    if (!sel.hasSelection || sel.isEmpty || sel.unending) return none;
    const map = this.spanMap;
    const start = sel.selStart!;
    const end = sel.hiEff;
    if (sel.extendCrossesSpan(start, end)) return none;
    let prev: Span | null = null;
    for (let i = start - 1; i >= 0; i--) {
      const s = map[i];
      if (s) {
        prev = s.open ? null : s;
        break;
      }
    }
    let next: Span | null = null;
    for (let i = end + 1; i < map.length; i++) {
      if (map[i]) {
        next = map[i];
        break;
      }
    }
    return { prev, next };
  }

  /** Replaces the lines with a day's lines; clears the selection. */
  setLines(lines: TranscriptLine[], live: boolean, day: DayKey = this.ui.date): void {
    this.lines = lines;
    this.live = live;
    this.day = day;
    this.selection.clear();
    this.linesChanged.emit('load');
  }

  /** Starts keeping the line events of a day while it loads. */
  beginLoad(day: DayKey): LoadBuffer {
    const buffer: LoadBuffer = { day, events: [] };
    this.#loads.add(buffer);
    return buffer;
  }

  endLoad(buffer: LoadBuffer): void {
    this.#loads.delete(buffer);
  }

  /** Applies a finished load with the line events that arrived meanwhile. */
  applyLoad(buffer: LoadBuffer, lines: TranscriptLine[], live: boolean): void {
    this.endLoad(buffer);
    this.setLines(mergeLineEvents(lines, buffer.events), live, buffer.day);
  }

  /** Keeps the event for the loads of its day; true when the lines on screen are of that day. */
  private record(kind: LineEvent['kind'], line: TranscriptLine): boolean {
    const day = instantDayKey(line.t);
    for (const b of this.#loads) if (b.day === day) b.events.push({ kind, line });
    return day !== null && day === this.day;
  }

  appendLine(line: TranscriptLine): void {
    if (!this.record('append', line)) return;
    this.lines.push(line);
    this.linesChanged.emit('append');
  }

  updateLine(line: TranscriptLine): void {
    if (!this.record('update', line)) return;
    const i = this.lines.findLastIndex((l) => sameInstant(l.t, line.t));
    if (i < 0) return;
    this.lines[i] = { ...this.lines[i], text: line.text, d: line.d };
    this.linesChanged.emit('update');
  }

  async refreshMinimap(): Promise<void> {
    const day = this.ui.date;
    const current = this.#minimap.begin();
    try {
      const counts = await this.backend.loadMinimap(day);
      runInAction(() => {
        if (current() && this.ui.date === day) this.minimapBuckets = counts;
      });
    } catch {
      // The previous counts stay.
    }
  }

  setMinimapBuckets(counts: number[]): void {
    this.minimapBuckets = counts;
  }

  setViewport(top: number, bottom: number): void {
    const clamp = (v: number) => Math.min(1, Math.max(0, v));
    this.viewport = { top: clamp(top), bottom: clamp(bottom) };
  }
}
