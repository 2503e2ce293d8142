import { makeAutoObservable, observableShallow, runInAction } from 'mobx';

import type { Backend } from '../bindings.ts';
import type { AccountStatus, CalendarEvent, DayKey, PendingSpan } from '../types.ts';
import { Latest } from './latest.ts';
import { OpRunner } from './op_runner.ts';
import type { UiStore } from './ui_store.ts';

type CalendarBackend = Pick<
  Backend,
  | 'calendarListAccounts'
  | 'calendarConnect'
  | 'calendarConnectIcs'
  | 'calendarConnectCancel'
  | 'calendarDisconnect'
  | 'calendarSyncNow'
  | 'calendarListEvents'
  | 'calendarDiscardPending'
  | 'calendarSavePending'
>;

/** The part of a failed connect's text that means the user cancelled it. */
const CONNECT_CANCELLED = 'connect cancelled';

/** Calendar accounts, the agenda of the day on view, meetings under way, connect and sync. */
export class CalendarStore {
  accounts: AccountStatus[] | null = null;
  dayEvents: CalendarEvent[] = [];
  dayEventsFor: DayKey | null = null;
  connecting: string | null = null;
  readonly connectOp = new OpRunner();
  readonly sync = new OpRunner();
  pending: PendingSpan[] = [];
  private readonly backend: CalendarBackend;
  private readonly ui: UiStore;
  /** Orders account lists (replies and events); and the agenda replies. */
  readonly #accounts = new Latest();
  readonly #events = new Latest();

  constructor(backend: CalendarBackend, ui: UiStore) {
    this.backend = backend;
    this.ui = ui;
    makeAutoObservable<this, 'backend' | 'ui'>(
      this,
      {
        backend: false,
        ui: false,
        connectOp: false,
        sync: false,
        accounts: observableShallow,
        dayEvents: observableShallow,
        pending: observableShallow,
      },
      { autoBind: true },
    );
  }

  /** Null until the first account list; then whether any account is connected. */
  get connected(): boolean | null {
    if (this.accounts === null) return null;
    return this.accounts.some((a) => a.connected);
  }

  setPending(list: PendingSpan[]): void {
    this.pending = list;
  }

  async loadAccounts(): Promise<void> {
    const current = this.#accounts.begin();
    try {
      const list = await this.backend.calendarListAccounts();
      runInAction(() => {
        if (current()) this.accounts = list;
      });
    } catch {
      // The accounts stay as they were.
    }
  }

  setAccounts(list: AccountStatus[]): void {
    this.#accounts.supersede();
    this.accounts = list;
    this.dayEventsFor = null;
    void this.loadDayEvents();
  }

  resetConnectFlow(): void {
    this.connecting = null;
    this.connectOp.reset();
  }

  async connect(provider: string): Promise<void> {
    if (this.connectOp.busy) return;
    this.connecting = provider;
    const list = await this.connectOp.run('calendar connect', () => this.backend.calendarConnect(provider), {
      ignore: (text) => text.includes(CONNECT_CANCELLED),
    });
    runInAction(() => {
      this.connecting = null;
    });
    if (list) this.setAccounts(list);
  }

  /** Connects a feed; true when it was connected. */
  async connectIcs(url: string): Promise<boolean> {
    if (!url || this.connecting !== null) return false;
    this.connecting = 'ics';
    const list = await this.connectOp.run('calendar connect', () => this.backend.calendarConnectIcs(url));
    runInAction(() => {
      this.connecting = null;
    });
    if (!list) return false;
    this.setAccounts(list);
    return true;
  }

  async cancelConnect(): Promise<void> {
    try {
      await this.backend.calendarConnectCancel();
    } catch {
      // Nothing to undo.
    }
  }

  async disconnect(provider: string): Promise<void> {
    const list = await this.connectOp.run('calendar disconnect', () => this.backend.calendarDisconnect(provider));
    if (list) this.setAccounts(list);
  }

  /**
   * The agenda of the day on view. A past day is fetched once and kept; today every time. Only
   * the newest request applies its replies, and its events only while its day is on view.
   */
  async loadDayEvents(): Promise<void> {
    const day = this.ui.date;
    const settled = () => this.dayEventsFor === day && day !== this.ui.today;
    if (this.connected !== null && settled()) return;
    const accountsCurrent = this.#accounts.begin();
    const eventsCurrent = this.#events.begin();
    try {
      const accounts = await this.backend.calendarListAccounts();
      let events: CalendarEvent[] | null = null;
      if (accounts.some((a) => a.connected) && !settled()) events = await this.backend.calendarListEvents(day);
      runInAction(() => {
        if (accountsCurrent()) this.accounts = accounts;
        if (events && eventsCurrent() && this.ui.date === day) {
          this.dayEvents = events;
          this.dayEventsFor = day;
        }
      });
    } catch {
      // Every field stays as it was.
    }
  }

  refreshDayEvents(day: DayKey): void {
    if (day !== this.ui.date) return;
    this.dayEventsFor = null;
    void this.loadDayEvents();
  }

  async discardPending(eventKey: string): Promise<void> {
    try {
      await this.backend.calendarDiscardPending(eventKey);
    } catch {
      // The new list comes with "calendar:pending".
    }
  }

  async savePending(eventKey: string): Promise<void> {
    try {
      await this.backend.calendarSavePending(eventKey);
    } catch {
      // The new span comes with "spans:changed".
    }
  }

  async syncNow(): Promise<void> {
    if (this.sync.busy) return;
    await this.sync.run('calendar sync', () => this.backend.calendarSyncNow());
    runInAction(() => {
      this.dayEventsFor = null;
    });
    await this.loadDayEvents();
  }
}
