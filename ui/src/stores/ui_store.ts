import { makeAutoObservable } from 'mobx';

import type { DayKey, Instant } from '../types.ts';
import { dayKey, nextLocalMidnight } from '../util.ts';
import { Signal } from './signal.ts';

/** Which day is on view and which span panel is open. */
export class UiStore {
  date: DayKey;
  today: DayKey;
  openSpanId: string | null = null;
  panelSpanId: string | null = null;
  activeDays: DayKey[] = [];
  /** Asks the transcript pane to scroll to an instant. */
  readonly scrollToTime = new Signal<Instant>();

  constructor(now: Date = new Date()) {
    this.date = dayKey(now);
    this.today = this.date;
    makeAutoObservable(this, { scrollToTime: false }, { autoBind: true });
  }

  gotoDate(date: DayKey): void {
    this.date = date;
  }

  /** Moves today; a view that showed today follows into the new day. */
  setToday(date: DayKey): void {
    if (date === this.today) return;
    const followed = this.date === this.today;
    this.today = date;
    if (followed) this.gotoDate(date);
  }

  setActiveDays(days: DayKey[]): void {
    this.activeDays = days;
  }

  openPanel(spanId: string): void {
    this.openSpanId = spanId;
    this.panelSpanId = spanId;
  }

  /** Keeps panelSpanId so the panel can still show its span while it animates away. */
  closePanel(): void {
    this.openSpanId = null;
  }

  releasePanel(): void {
    if (this.openSpanId === null) this.panelSpanId = null;
  }
}

/** Longest wait between two looks at the clock. */
export const DAY_WATCH_MAX_MS = 60_000;

/** The delay until the watch next looks at the clock. */
export function dayWatchDelay(now: Date): number {
  return Math.min(nextLocalMidnight(now) - now.getTime() + 250, DAY_WATCH_MAX_MS);
}

/**
 * Follows the clock across local midnight: looks at least once a minute and 250 ms after each
 * midnight, and moves the ui store's today. Returns the function that stops the watch.
 */
export function startDayWatch(ui: UiStore, clock: () => Date = () => new Date()): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const schedule = () => {
    timer = setTimeout(() => {
      ui.setToday(dayKey(clock()));
      schedule();
    }, dayWatchDelay(clock()));
  };
  schedule();
  return () => clearTimeout(timer);
}
