// Stores (`stores/`, mobx, one class per file, each taking only the `backend` methods it calls):
// `AppStore` (root: creates the others, routes every event, loads the day), `UiStore` with the day
// watch, `StatusStore`, `CaptureStore`, `CalendarStore`, `TranscriptStore` with its
// `SelectionModel`, `SpansStore`, `ActiveSpanStore` (the action bar's item), `AgentsStore`
// (conversation rules in `agent_events.ts`), `SettingsStore` (the one writer of settings),
// `ModelsStore`, `OnboardingStore`; helpers `OpRunner`, `Signal`, `Latest`. - Overlapping replies:
// each request starts with `Latest.begin()` and applies only while it is still the newest (an
// event's state calls `supersede()`), so a late reply never overwrites a newer one. Day loads
// buffer the line events of their day and merge them by instant. - Instants (`util/instant.ts`) are
// compared by value in nanoseconds, never as text ("Z" and "+00:00", 3 to 9 fraction digits); what
// goes back to the back end is a line's own `t`. - Subscriptions are made independently (a refused
// one is logged) before the first day load. - A save or join clears the selection only on success;
// a failure stays in `selection.error` (shown with "transcript.sel.failed"). `prompt`,
// `resumeWith`, `startDraft`, `saveSelection`, `appendToSpan` and `prependToSpan` resolve to a
// success flag. - Settings list edits read `get_config` first when the dialog was never opened; a
// failed patch reads it again; a patch of `agents` or `agent_templates` reloads the agents store's
// lists.

import { reaction, runInAction } from 'mobx';

import type { Backend, Bus } from '../bindings.ts';
import type { Unlisten } from '../bridge.ts';
import type { ReactiveElement } from '../reactive_element.ts';
import type { DayKey, PendingSpan, TranscriptLine } from '../types.ts';
import { instantDayKey } from '../util/instant.ts';
import { ActiveSpanStore } from './active_span_store.ts';
import { AgentsStore } from './agents_store.ts';
import { CalendarStore } from './calendar_store.ts';
import { CaptureStore } from './capture_store.ts';
import { Latest } from './latest.ts';
import { ModelsStore, type ApplyConfig } from './models_store.ts';
import { OnboardingStore } from './onboarding_store.ts';
import { SettingsStore } from './settings_store.ts';
import { SpansStore } from './spans_store.ts';
import { StatusStore } from './status_store.ts';
import { TranscriptStore } from './transcript_store.ts';
import { UiStore, startDayWatch } from './ui_store.ts';
import { UpdateStore } from './update_store.ts';

export interface AppStoreOptions {
  /** Whether `start` starts the day watch (default true). */
  dayWatch?: boolean;
}

/**
 * The root store: creates every store of the page, routes the back end's events to them and
 * loads the day on view. It lives as long as the page.
 */
export class AppStore {
  readonly backend: Backend;
  readonly bus: Bus;
  readonly dayWatch: boolean;
  readonly ui: UiStore;
  readonly status: StatusStore;
  readonly capture: CaptureStore;
  readonly agents: AgentsStore;
  readonly spans: SpansStore;
  readonly transcript: TranscriptStore;
  readonly calendar: CalendarStore;
  readonly activeSpan: ActiveSpanStore;
  readonly models: ModelsStore;
  readonly settings: SettingsStore;
  readonly onboarding: OnboardingStore;
  readonly update: UpdateStore;
  readonly #day = new Latest();

  constructor(backend: Backend, bus: Bus, options: AppStoreOptions = {}) {
    this.backend = backend;
    this.bus = bus;
    this.dayWatch = options.dayWatch ?? true;
    this.ui = new UiStore();
    this.status = new StatusStore(backend);
    this.capture = new CaptureStore(backend);
    this.agents = new AgentsStore(backend);
    this.spans = new SpansStore(backend, this.ui, this.agents);
    this.transcript = new TranscriptStore(backend, this.ui, this.spans);
    this.calendar = new CalendarStore(backend, this.ui);
    this.activeSpan = new ActiveSpanStore(this.transcript, this.calendar, this.spans, this.status);
    // The settings store is made after the models store; the patch looks it up when called.
    const applyConfig: ApplyConfig = (patch) => this.settings.applyPatch(patch);
    this.models = new ModelsStore(backend, applyConfig);
    this.settings = new SettingsStore(backend, this.status, this.models, this.calendar, this.agents);
    this.onboarding = new OnboardingStore(backend, this.models, applyConfig);
    this.update = new UpdateStore(backend);
  }

  /**
   * Subscribes to the back end's events, each on its own (a failed subscription is logged and
   * the others stand), then starts the loads and, once every subscription is in place, the
   * first day load.
   */
  async start(): Promise<void> {
    await this.subscribe();
    reaction(
      () => this.ui.date,
      () => {
        void this.loadDay();
        void this.calendar.loadDayEvents();
      },
    );
    void this.status.load();
    void this.capture.load();
    void this.calendar.loadDayEvents();
    void this.update.start();
    void this.agents.loadDefaults();
    if (this.dayWatch) startDayWatch(this.ui);
    await this.loadDay();
  }

  private async subscribe(): Promise<void> {
    const bus = this.bus;
    const routes: [string, () => Promise<Unlisten>][] = [
      ['status:changed', () => bus.onStatusChanged(() => void this.status.load())],
      ['capture:changed', () => bus.onCaptureChanged((s) => this.capture.setState(s))],
      ['spans:changed', () => bus.onSpansChanged(() => void this.onSpansChanged())],
      ['agent:update', () => bus.onAgentUpdate((u) => this.agents.handleUpdate(u))],
      ['calendar:pending', () => bus.onCalendarPending((p) => this.calendar.setPending(p))],
      ['calendar:events', () => bus.onCalendarEvents((d) => this.calendar.refreshDayEvents(d))],
      ['calendar:status', () => bus.onCalendarStatus((a) => this.calendar.setAccounts(a))],
      ['transcript:line', () => bus.onTranscriptLine((l) => this.onLine(l))],
      ['transcript:line_updated', () => bus.onTranscriptLineUpdated((l) => this.onLineUpdated(l))],
    ];
    await Promise.all(
      routes.map(([name, subscribe]) =>
        subscribe().catch((e) => console.error(`subscribing to ${name} failed`, e)),
      ),
    );
  }

  private async onSpansChanged(): Promise<void> {
    try {
      await this.spans.refresh();
    } catch (e) {
      console.error('list_spans failed', e);
      return;
    }
    this.refreshAgentSummaries();
  }

  private onLine(line: TranscriptLine): void {
    if (instantDayKey(line.t) !== this.ui.date) return;
    this.transcript.appendLine(line);
    void this.transcript.refreshMinimap();
  }

  private onLineUpdated(line: TranscriptLine): void {
    if (instantDayKey(line.t) !== this.ui.date) return;
    this.transcript.updateLine(line);
  }

  /**
   * Loads the day on view. Only the newest load applies; line events that arrive meanwhile are
   * merged into its lines. When the day's transcript cannot be read, lines of another day are
   * not left on screen under this day.
   */
  async loadDay(): Promise<void> {
    const day: DayKey = this.ui.date;
    const current = this.#day.begin();
    const buffer = this.transcript.beginLoad(day);
    let lines: TranscriptLine[];
    let days: DayKey[];
    let pending: PendingSpan[];
    try {
      [lines, days, pending] = await Promise.all([
        this.backend.loadTranscript(day),
        this.backend.listDays().catch(() => []),
        this.backend.calendarPending().catch(() => []),
        this.spans.refresh(),
        this.transcript.refreshMinimap(),
      ]);
    } catch (e) {
      this.transcript.endLoad(buffer);
      console.error(`loading ${day} failed`, e);
      if (current() && this.ui.date === day && this.transcript.day !== day) {
        this.transcript.setLines([], day === this.ui.today, day);
      }
      return;
    }
    if (!current() || this.ui.date !== day) {
      this.transcript.endLoad(buffer);
      return;
    }
    runInAction(() => {
      this.transcript.applyLoad(buffer, lines, day === this.ui.today);
      this.ui.setActiveDays(days);
      this.calendar.setPending(pending);
    });
    this.refreshAgentSummaries();
  }

  refreshAgentSummaries(): void {
    void this.agents.loadSummaries(this.spans.spans.map((s) => s.id));
  }
}

/** The root element once its module defined it. */
export type AppElement = ReactiveElement<AppStore>;
