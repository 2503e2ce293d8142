import { makeAutoObservable } from 'mobx';

import type { Instant, Span, TranscriptLine } from '../types.ts';
import { compareInstants, instantMs } from '../util/instant.ts';
import { localMidnight } from '../util/time.ts';

/** A calendar event a selection is named after and linked to. */
export interface PickedEvent {
  id: string;
  title: string;
}

export type ListeningResult = 'extended' | 'started';
export type Hint =
  | 'followLive'
  | 'startOpenEnded'
  | 'clickToStart'
  | 'endHere'
  | 'extendToHere'
  | 'startFromHere'
  | 'shrinkToHere';

const DAY_MS = 86_400_000;

/**
 * The after-the-fact selection over the day's lines: bounded (selStart..selEnd), or open-ended
 * (to the last line, growing with every new line; selStart = number of lines while it waits for
 * its first line). It never grows across a saved span. `error` holds the failure text of the
 * last save or join of this selection until the selection changes; the pane shows it where the
 * hint shows, with the text "transcript.sel.failed".
 */
export class SelectionModel {
  selStart: number | null = null;
  selEnd: number | null = null;
  unending = false;
  selLiveStartIso: Instant | null = null;
  pickedEvent: PickedEvent | null = null;
  error = '';
  private readonly lines: () => readonly TranscriptLine[];
  private readonly spanMap: () => readonly (Span | null)[];

  constructor(lines: () => readonly TranscriptLine[], spanMap: () => readonly (Span | null)[]) {
    this.lines = lines;
    this.spanMap = spanMap;
    makeAutoObservable<this, 'lines' | 'spanMap'>(
      this,
      {
        lines: false,
        spanMap: false,
        startIso: false,
        endIso: false,
        extendCrossesSpan: false,
        hintForListening: false,
        hintForLine: false,
        savePayload: false,
      },
      { autoBind: true },
    );
  }

  private get n(): number {
    return this.lines().length;
  }

  get hasSelection(): boolean {
    return this.selStart !== null && this.selEnd !== null;
  }

  get hiEff(): number {
    if (!this.hasSelection) return -1;
    return this.unending ? this.n - 1 : this.selEnd!;
  }

  get isEmpty(): boolean {
    return this.selStart !== null && this.selStart > this.hiEff;
  }

  get count(): number {
    if (!this.hasSelection || this.isEmpty) return 0;
    return this.hiEff - this.selStart! + 1;
  }

  startIso(): Instant {
    const line = this.selStart === null ? undefined : this.lines()[this.selStart];
    return line?.t ?? this.selLiveStartIso ?? new Date().toISOString();
  }

  endIso(): Instant {
    return this.isEmpty ? this.startIso() : (this.lines()[this.hiEff]?.t ?? this.startIso());
  }

  get dayFractions(): { start: number; end: number } | null {
    if (!this.hasSelection) return null;
    const start = instantMs(this.startIso());
    const midnight = localMidnight(start);
    return { start: (start - midnight) / DAY_MS, end: (instantMs(this.endIso()) - midnight) / DAY_MS };
  }

  /** True when any line from `from` to `to` (inclusive) lies in a span. */
  extendCrossesSpan(from: number, to: number): boolean {
    const map = this.spanMap();
    for (let i = Math.max(0, from); i <= to && i < map.length; i++) if (map[i]) return true;
    return false;
  }

  get canFollowLive(): boolean {
    if (!this.hasSelection || this.unending) return false;
    return !this.extendCrossesSpan(this.hiEff + 1, this.n - 1);
  }

  private changed(): void {
    this.error = '';
  }

  clickListening(now: Date = new Date()): ListeningResult | undefined {
    if (this.hasSelection && !this.unending) {
      if (!this.canFollowLive) return undefined;
      this.changed();
      this.unending = true;
      return 'extended';
    }
    if (this.selStart === null && this.n > 0) {
      this.changed();
      this.selStart = this.selEnd = this.n;
      this.unending = true;
      this.selLiveStartIso = now.toISOString();
      return 'started';
    }
    return undefined;
  }

  clickLine(i: number): void {
    const n = this.n;
    if (i < 0 || i >= n) return;
    if (this.unending && this.selStart !== null) {
      if (this.selStart >= n) return;
      this.changed();
      this.unending = false;
      this.selEnd = Math.max(i, this.selStart);
      return;
    }
    if (!this.hasSelection) {
      this.changed();
      this.selStart = this.selEnd = i;
      this.unending = false;
      return;
    }
    const start = this.selStart!;
    const end = this.selEnd!;
    if (i > end) {
      if (this.extendCrossesSpan(end + 1, i)) return;
      this.changed();
      this.selEnd = i;
    } else if (i < start) {
      if (this.extendCrossesSpan(i, start - 1)) return;
      this.changed();
      this.selStart = i;
    } else if (i !== end) {
      this.changed();
      this.selEnd = i;
    }
  }

  toggleUnending(): void {
    if (this.hasSelection && !this.canFollowLive) return;
    this.changed();
    this.unending = true;
  }

  endNow(): void {
    if (this.unending && this.isEmpty) {
      this.clear();
      return;
    }
    this.changed();
    this.unending = false;
    if (this.selStart !== null) this.selEnd = this.n - 1;
  }

  /** Index of the first line starting at or after the instant, or -1. */
  private firstLineFrom(start: Instant): number {
    return this.lines().findIndex((l) => compareInstants(l.t, start) >= 0);
  }

  adoptFrom(start: Instant, event: PickedEvent | null): void {
    const i = this.firstLineFrom(start);
    if (i < 0) return;
    this.changed();
    this.selStart = i;
    this.selEnd = this.n - 1;
    this.unending = false;
    this.selLiveStartIso = null;
    this.pickedEvent = event;
  }

  adoptLiveFrom(start: Instant, event: PickedEvent | null): void {
    const i = this.firstLineFrom(start);
    this.changed();
    this.selStart = this.selEnd = i < 0 ? this.n : i;
    this.unending = true;
    this.selLiveStartIso = i < 0 ? start : null;
    this.pickedEvent = event;
  }

  toggleEvent(id: string, title: string): void {
    this.changed();
    this.pickedEvent = this.pickedEvent?.id === id ? null : { id, title };
  }

  hintForListening(): Hint | undefined {
    if (this.hasSelection && !this.unending) return this.canFollowLive ? 'followLive' : undefined;
    if (this.selStart === null && this.n > 0) return 'startOpenEnded';
    return undefined;
  }

  hintForLine(i: number): Hint | undefined {
    if (!this.hasSelection) return 'clickToStart';
    if (this.unending) return this.selStart! >= this.n ? undefined : 'endHere';
    const start = this.selStart!;
    const end = this.selEnd!;
    if (i > end) return this.extendCrossesSpan(end + 1, i) ? undefined : 'extendToHere';
    if (i < start) return this.extendCrossesSpan(i, start - 1) ? undefined : 'startFromHere';
    if (i === end) return undefined;
    return 'shrinkToHere';
  }

  /** What saving sends: a line's own `t` texts (equal start and end while empty). */
  savePayload(): { start: Instant; end: Instant } | null {
    if (!this.hasSelection) return null;
    const start = this.startIso();
    return { start, end: this.isEmpty ? start : this.lines()[this.hiEff].t };
  }

  /** Keeps the selection and records why saving or joining it failed. */
  fail(text: string): void {
    this.error = text;
  }

  clear(): void {
    this.selStart = null;
    this.selEnd = null;
    this.unending = false;
    this.selLiveStartIso = null;
    this.pickedEvent = null;
    this.error = '';
  }
}
