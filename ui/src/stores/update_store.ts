// `UpdateStore` checks 15 s after start and every 6 h, at most once in 24 h (a stored time in
// the future counts as none), and on demand; a check never moves the phase away from "downloading"
// or "ready". `nb-update-banner` is the card; the settings' General section shows the version row.

import { makeAutoObservable, runInAction } from 'mobx';

import { UPDATES_NOT_SET_UP, type FoundUpdate, type UpdateProgress } from '../bindings.ts';
import { safeLocalStorage } from '../util/storage.ts';
import { OpRunner } from './op_runner.ts';

/** Where the time of the last check is kept, as decimal milliseconds since the epoch. */
export const LAST_CHECK_KEY = 'nimbrel.update.lastCheck';
/** Scheduled checks run at most this often. */
export const MIN_CHECK_GAP_MS = 86_400_000;
/** The first scheduled check, after start. */
export const FIRST_CHECK_DELAY_MS = 15_000;
/** The period of the scheduled checks. */
export const CHECK_PERIOD_MS = 21_600_000;

export type UpdatePhase = 'idle' | 'checking' | 'upToDate' | 'available' | 'error' | 'downloading' | 'ready';

interface UpdateBackend {
  getAppVersion(): Promise<string>;
  checkForUpdate(): Promise<FoundUpdate | null>;
  downloadAndInstallUpdate(onProgress: (p: UpdateProgress) => void): Promise<void>;
  relaunchApp(): Promise<void>;
}

export interface UpdateStoreOptions {
  isDev?: boolean;
  /** Where the last check's time is kept; null for nowhere. Default: the page's local storage. */
  storage?: Storage | null;
  /** Whether `start` schedules checks (default true). */
  autoCheck?: boolean;
}

/** A timer that never keeps a test process alive (in the page it is an ordinary timer). */
function detach(handle: unknown): void {
  (handle as { unref?: () => void }).unref?.();
}

/**
 * The running version, the update checks (scheduled and on demand), the install of a found
 * update and the restart. A check never moves the phase away from a download under way or an
 * installed update: only the restart ends those.
 */
export class UpdateStore {
  phase: UpdatePhase = 'idle';
  currentVersion = '';
  available: FoundUpdate | null = null;
  dismissed = false;
  readonly checkOp = new OpRunner();
  readonly installOp = new OpRunner();
  /** Receives the install's progress; set by the update card. */
  onProgress: ((p: UpdateProgress) => void) | null = null;

  private readonly backend: UpdateBackend;
  readonly isDev: boolean;
  readonly storage: Storage | null;
  readonly autoCheck: boolean;

  constructor(backend: UpdateBackend, options: UpdateStoreOptions = {}) {
    this.backend = backend;
    this.isDev = options.isDev ?? false;
    this.storage = options.storage === undefined ? safeLocalStorage() : options.storage;
    this.autoCheck = options.autoCheck ?? true;
    makeAutoObservable<this, 'backend'>(
      this,
      { backend: false, onProgress: false, isDev: false, storage: false, autoCheck: false, checkOp: false, installOp: false },
      { autoBind: true },
    );
  }

  /** Reads the version, then schedules the checks: 15 s from now, and every 6 hours from now. */
  async start(): Promise<void> {
    let version = '';
    try {
      version = await this.backend.getAppVersion();
    } catch {
      version = '';
    }
    runInAction(() => {
      this.currentVersion = typeof version === 'string' ? version : '';
    });
    if (!this.autoCheck || this.isDev) return;
    detach(setTimeout(() => void this.checkQuietly(), FIRST_CHECK_DELAY_MS));
    detach(setInterval(() => void this.checkQuietly(), CHECK_PERIOD_MS));
  }

  /** Whether a download runs or an installed update waits for the restart. */
  get holdsPhase(): boolean {
    return this.phase === 'downloading' || this.phase === 'ready';
  }

  /** Whether the last manual check failed because this build has no update feed. */
  get notSetUp(): boolean {
    return this.checkOp.error === UPDATES_NOT_SET_UP;
  }

  /**
   * The time of the last check; 0 when there is none, it is not a number, or it lies in the
   * future (a clock set back must not hold checks off until it catches up).
   */
  private lastCheck(now: number): number {
    let raw: string | null = null;
    try {
      raw = this.storage?.getItem(LAST_CHECK_KEY) ?? null;
    } catch {
      raw = null;
    }
    const at = raw === null || raw.trim() === '' ? 0 : Number(raw);
    if (!Number.isFinite(at) || at > now) return 0;
    return at;
  }

  private remember(now: number): void {
    try {
      this.storage?.setItem(LAST_CHECK_KEY, String(now));
    } catch {
      // Without storage every scheduled run checks.
    }
  }

  /** The scheduled check: at most once in 24 hours, silent on failure. */
  async checkQuietly(): Promise<void> {
    if (this.isDev) return;
    const now = Date.now();
    if (now - this.lastCheck(now) < MIN_CHECK_GAP_MS) return;
    this.remember(now);
    let found: FoundUpdate | null;
    try {
      found = await this.backend.checkForUpdate();
    } catch {
      return;
    }
    this.applyCheckResult(found);
  }

  /** The manual check: not throttled; a failure shows as "error". */
  async checkNow(): Promise<void> {
    if (!this.holdsPhase) this.phase = 'checking';
    await this.checkOp.run('check for updates', async () => {
      const found = await this.backend.checkForUpdate();
      this.remember(Date.now());
      this.applyCheckResult(found);
    });
    runInAction(() => {
      if (this.checkOp.error !== '' && !this.holdsPhase) this.phase = 'error';
    });
  }

  /** Applies a check's result, unless a download runs or an installed update waits. */
  applyCheckResult(found: FoundUpdate | null): void {
    if (this.holdsPhase) return;
    if (!found) {
      this.phase = 'upToDate';
      this.available = null;
      return;
    }
    if (this.available?.version !== found.version) this.dismissed = false;
    this.available = found;
    // The shell reports an update installed by an earlier page (no restart since) as installed.
    this.phase = found.installed ? 'ready' : 'available';
  }

  /** Downloads and installs the found update. */
  async downloadAndInstall(): Promise<void> {
    // A second request while one runs would be refused, and must not end the first one's phase.
    if (this.installOp.busy) return;
    this.phase = 'downloading';
    await this.installOp.run('download and install update', () =>
      this.backend.downloadAndInstallUpdate((p) => this.onProgress?.(p)),
    );
    runInAction(() => {
      this.phase = this.installOp.error !== '' ? 'available' : 'ready';
    });
  }

  restart(): Promise<void> {
    return this.backend.relaunchApp();
  }

  dismiss(): void {
    this.dismissed = true;
  }
}
