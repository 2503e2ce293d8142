import { makeAutoObservable, runInAction } from 'mobx';

import type { Backend } from '../bindings.ts';
import type { CaptureState, DayKey, Instant, Suspension } from '../types.ts';
import { Latest } from './latest.ts';
import { OpRunner } from './op_runner.ts';

type CaptureBackend = Pick<
  Backend,
  'captureState' | 'capturePause' | 'captureResume' | 'captureSetEventSkipped' | 'purgeRange' | 'purgeDay'
>;

/** The pause lengths offered, in minutes; null pauses until the user resumes. */
export const PAUSE_CHOICES: readonly (number | null)[] = [15, 30, 60, null];

/** The back end's capture state (pause, the skipped meeting, the never-record set) and the purges. */
export class CaptureStore {
  state: CaptureState = { suspended: null, skipped_events: [] };
  readonly purgeOp = new OpRunner();
  private readonly backend: CaptureBackend;
  readonly #state = new Latest();

  constructor(backend: CaptureBackend) {
    this.backend = backend;
    makeAutoObservable<this, 'backend'>(this, { backend: false, purgeOp: false }, { autoBind: true });
  }

  get suspended(): Suspension | null {
    return this.state.suspended;
  }

  get isPaused(): boolean {
    return this.suspended !== null;
  }

  get isSkipping(): boolean {
    return this.suspended?.kind === 'event';
  }

  isEventSkipped(eventKey: string): boolean {
    return this.state.skipped_events.includes(eventKey);
  }

  /** A snapshot from the back end ("capture:changed"); newer than any reply still in flight. */
  setState(state: CaptureState): void {
    this.#state.supersede();
    this.state = state;
  }

  async load(): Promise<void> {
    const current = this.#state.begin();
    try {
      const state = await this.backend.captureState();
      runInAction(() => {
        if (current()) this.state = state;
      });
    } catch {
      // The state stays as it was.
    }
  }

  pauseFor(minutes: number | null): Promise<void> {
    return this.apply(() => this.backend.capturePause(minutes === null ? null : minutes * 60_000));
  }

  resume(): Promise<void> {
    return this.apply(() => this.backend.captureResume());
  }

  setEventSkipped(eventKey: string, skipped: boolean): Promise<void> {
    return this.apply(() => this.backend.captureSetEventSkipped(eventKey, skipped));
  }

  /** Runs a capture change; its reply is the new state, a failure reloads the real one. */
  private async apply(change: () => Promise<CaptureState>): Promise<void> {
    const current = this.#state.begin();
    let state: CaptureState;
    try {
      state = await change();
    } catch {
      await this.load();
      return;
    }
    runInAction(() => {
      if (current()) this.state = state;
    });
  }

  purgeRange(start: Instant, end: Instant): Promise<number | undefined> {
    return this.purgeOp.run('purge range', () => this.backend.purgeRange(start, end));
  }

  purgeDay(date: DayKey): Promise<number | undefined> {
    return this.purgeOp.run('purge day', () => this.backend.purgeDay(date));
  }
}
