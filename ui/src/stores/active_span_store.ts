import { makeAutoObservable } from 'mobx';

import { formatRange } from '../texts.ts';
import type { Instant, PendingSpan, Status } from '../types.ts';
import { compareInstants } from '../util/instant.ts';
import type { CalendarStore } from './calendar_store.ts';
import type { PickedEvent } from './selection_model.ts';
import type { SpansStore } from './spans_store.ts';
import type { TranscriptStore } from './transcript_store.ts';

/** The item the transcript's action bar acts on. */
export interface ActiveItem {
  source: 'selection' | 'calendar';
  unending: boolean;
  count: number;
  startIso: Instant;
  endIso: Instant;
  title: string;
  event: PickedEvent | null;
  canFollowLive: boolean;
}

export type JoinSide = 'prev' | 'next';

type ActiveCalendar = Pick<CalendarStore, 'pending' | 'discardPending' | 'savePending'>;
type ActiveSpans = Pick<SpansStore, 'saveSelection' | 'appendToSpan' | 'prependToSpan' | 'saveOp'>;

/** The default title of a stretch: its date and its start and end times. */
export function defaultTitle(start: Instant, end: Instant): string {
  return formatRange(start, end);
}

/**
 * The user's selection, else the first calendar meeting under way; and the action bar's save,
 * discard, end-now, follow-live and join commands on it. A save or join clears the selection
 * only when it succeeded; a failure keeps it and leaves the text in `selection.error`.
 */
export class ActiveSpanStore {
  private readonly transcript: TranscriptStore;
  private readonly calendar: ActiveCalendar;
  private readonly spans: ActiveSpans;
  private readonly status: { readonly status: Status | null };

  constructor(
    transcript: TranscriptStore,
    calendar: ActiveCalendar,
    spans: ActiveSpans,
    status: { readonly status: Status | null },
  ) {
    this.transcript = transcript;
    this.calendar = calendar;
    this.spans = spans;
    this.status = status;
    makeAutoObservable<this, 'transcript' | 'calendar' | 'spans' | 'status'>(
      this,
      { transcript: false, calendar: false, spans: false, status: false },
      { autoBind: true },
    );
  }

  /** Meetings under way, by start; only on today's transcript and while recording runs. */
  get pending(): PendingSpan[] {
    const recording = this.status.status?.recording ?? true;
    if (!this.transcript.live || !recording) return [];
    return [...this.calendar.pending].sort((a, b) => compareInstants(a.ts_start, b.ts_start));
  }

  get active(): ActiveItem | null {
    const sel = this.transcript.selection;
    if (sel.hasSelection) {
      const startIso = sel.startIso();
      const endIso = sel.endIso();
      return {
        source: 'selection',
        unending: sel.unending,
        count: sel.count,
        startIso,
        endIso,
        title: sel.pickedEvent?.title ?? defaultTitle(startIso, endIso),
        event: sel.pickedEvent,
        canFollowLive: sel.canFollowLive,
      };
    }
    const p = this.pending[0];
    if (!p) return null;
    const after = this.transcript.lines.filter((l) => compareInstants(l.t, p.ts_start) >= 0);
    return {
      source: 'calendar',
      unending: true,
      count: after.length,
      startIso: p.ts_start,
      endIso: after.at(-1)?.t ?? p.ts_start,
      title: p.title,
      event: { id: p.event_id, title: p.title },
      canFollowLive: false,
    };
  }

  /**
   * Saves the selection (else the meeting under way). The selection is cleared when the span
   * was saved; a refused save (one already running) changes nothing.
   */
  async save(): Promise<void> {
    const sel = this.transcript.selection;
    const payload = sel.savePayload();
    if (payload) {
      const event = sel.pickedEvent;
      const title = event?.title ?? defaultTitle(payload.start, payload.end);
      await this.settle(() => this.spans.saveSelection(payload.start, payload.end, title, event?.id ?? null));
      return;
    }
    const p = this.pending[0];
    if (p) await this.calendar.savePending(p.event_id);
  }

  /** Moves the neighbouring span's end (prev) or start (next) to the selection's edge. */
  async join(side: JoinSide): Promise<void> {
    const sel = this.transcript.selection;
    const { prev, next } = this.transcript.joinTargets;
    if (side === 'prev' && prev) {
      const end = sel.endIso();
      await this.settle(() => this.spans.appendToSpan(prev.id, end));
    } else if (side === 'next' && next) {
      const start = sel.startIso();
      await this.settle(() => this.spans.prependToSpan(next.id, start));
    }
  }

  /** Runs a span change on the selection: clears it on success, keeps it with the error else. */
  private async settle(change: () => Promise<boolean>): Promise<void> {
    const runner = this.spans.saveOp;
    if (runner.busy) return;
    const sel = this.transcript.selection;
    const done = await change();
    if (done) sel.clear();
    else if (runner.error) sel.fail(runner.error);
  }

  discard(): void {
    if (this.transcript.selection.hasSelection) {
      this.transcript.selection.clear();
      return;
    }
    const p = this.pending[0];
    if (p) void this.calendar.discardPending(p.event_id);
  }

  async endNow(): Promise<void> {
    const sel = this.transcript.selection;
    if (sel.hasSelection) {
      sel.endNow();
      return;
    }
    const p = this.pending[0];
    if (!p) return;
    await this.calendar.discardPending(p.event_id);
    this.transcript.selection.adoptFrom(p.ts_start, { id: p.event_id, title: p.title });
  }

  followLive(): void {
    this.transcript.selection.toggleUnending();
  }

  pickEvent(eventKey: string, title: string): void {
    const sel = this.transcript.selection;
    const pending = this.pending;
    if (sel.hasSelection || pending.length === 0) {
      sel.toggleEvent(eventKey, title);
      return;
    }
    const own = pending.some((p) => p.event_id === eventKey);
    for (const p of pending) void this.calendar.discardPending(p.event_id);
    sel.adoptLiveFrom(pending[0].ts_start, own ? null : { id: eventKey, title });
  }
}
