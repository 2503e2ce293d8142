import { makeAutoObservable, observableShallow, runInAction } from 'mobx';

import type { Backend } from '../bindings.ts';
import type { Instant, Span, SpanDetail } from '../types.ts';
import { compareInstants, instantDayKey } from '../util/instant.ts';
import { Latest } from './latest.ts';
import { OpRunner } from './op_runner.ts';
import { Signal } from './signal.ts';
import type { UiStore } from './ui_store.ts';

type SpansBackend = Pick<
  Backend,
  'saveSpan' | 'editSpan' | 'appendToSpan' | 'prependToSpan' | 'listSpans' | 'getSpan' | 'deleteSpan'
>;

/** What opening a span panel asks of the agents store. */
export interface SpanSessions {
  openForSpan(spanId: string): void | Promise<void>;
  openSession(spanId: string, sessionId: string): void | Promise<void>;
}

/** Every saved span, the open span's detail, and saving, extending, editing and deleting spans. */
export class SpansStore {
  spans: Span[] = [];
  detail: SpanDetail | null = null;
  readonly focusTitle = new Signal<void>();
  readonly saveOp = new OpRunner();
  private readonly backend: SpansBackend;
  private readonly ui: UiStore;
  private readonly agents: SpanSessions;
  readonly #list = new Latest();
  readonly #detail = new Latest();

  constructor(backend: SpansBackend, ui: UiStore, agents: SpanSessions) {
    this.backend = backend;
    this.ui = ui;
    this.agents = agents;
    makeAutoObservable<this, 'backend' | 'ui' | 'agents'>(
      this,
      { backend: false, ui: false, agents: false, focusTitle: false, saveOp: false, spans: observableShallow },
      { autoBind: true },
    );
  }

  /** The spans that start on the day on view, by start. */
  get daySpans(): Span[] {
    const day = this.ui.date;
    return this.spans
      .filter((s) => instantDayKey(s.ts_start) === day)
      .sort((a, b) => compareInstants(a.ts_start, b.ts_start));
  }

  setSpans(list: Span[]): void {
    this.#list.supersede();
    this.spans = list;
  }

  /** Reads the list again; only the newest request applies. A failure reaches the caller. */
  async refresh(): Promise<void> {
    const current = this.#list.begin();
    const list = await this.backend.listSpans();
    runInAction(() => {
      if (current()) this.spans = list;
    });
  }

  /** Saves a span, then reads the list again (a failing read does not undo the save). */
  async save(start: Instant, end: Instant, title: string, eventId?: string | null): Promise<Span> {
    const span = await this.backend.saveSpan(start, end, title, eventId);
    await this.refresh().catch((e) => console.error('list_spans failed', e));
    return span;
  }

  /** Saves a selection; true when saved. The failure text stays in `saveOp.error`. */
  async saveSelection(start: Instant, end: Instant, title: string, eventId?: string | null): Promise<boolean> {
    const span = await this.saveOp.run('save_span', () => this.save(start, end, title, eventId));
    if (!span) return false;
    if (!eventId) this.openDetail(span.id, true);
    return true;
  }

  /** Moves a span's end to a later line; true when moved. */
  appendToSpan(id: string, end: Instant): Promise<boolean> {
    return this.change('append_to_span', () => this.backend.appendToSpan(id, end));
  }

  /** Moves a span's start to an earlier line; true when moved. */
  prependToSpan(id: string, start: Instant): Promise<boolean> {
    return this.change('prepend_to_span', () => this.backend.prependToSpan(id, start));
  }

  private async change(name: string, command: () => Promise<unknown>): Promise<boolean> {
    const done = await this.saveOp.run(name, async () => {
      await command();
      await this.refresh().catch((e) => console.error('list_spans failed', e));
      return true;
    });
    return done === true;
  }

  openDetail(spanId: string, focus = false, sessionId?: string | null): void {
    void this.loadDetail(spanId, focus);
    if (sessionId) void this.agents.openSession(spanId, sessionId);
    else void this.agents.openForSpan(spanId);
    this.ui.openPanel(spanId);
  }

  /** Reads a span's detail; applied only when no later detail was asked for meanwhile. */
  async loadDetail(spanId: string, focus: boolean): Promise<void> {
    const current = this.#detail.begin();
    let detail: SpanDetail | null;
    try {
      detail = await this.backend.getSpan(spanId);
    } catch {
      return;
    }
    if (!detail || !current()) return;
    runInAction(() => {
      this.detail = detail;
    });
    if (focus) this.focusTitle.emit();
  }

  async commitDetail(title: string, notes: string): Promise<void> {
    const detail = this.detail;
    if (!detail || (title === detail.span.title && notes === detail.span.notes)) return;
    const id = detail.span.id;
    let span: Span;
    try {
      span = await this.backend.editSpan(id, title, notes);
    } catch (e) {
      console.error('edit_span failed', e);
      return;
    }
    runInAction(() => {
      // The panel may show another span by now.
      if (this.detail?.span.id === id) this.detail = { ...this.detail, span };
    });
    void this.refresh().catch((e) => console.error('list_spans failed', e));
  }

  /** Deletes the open span; a failure reaches the caller and changes nothing. */
  async deleteDetail(): Promise<void> {
    const id = this.detail?.span.id;
    if (id === undefined) return;
    await this.backend.deleteSpan(id);
    runInAction(() => {
      if (this.ui.openSpanId === id) this.ui.closePanel();
      if (this.detail?.span.id === id) {
        this.#detail.supersede();
        this.detail = null;
      }
    });
    void this.refresh().catch((e) => console.error('list_spans failed', e));
  }
}
