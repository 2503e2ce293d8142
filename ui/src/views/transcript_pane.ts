// The transcript pane: the day on view as a list of blocks (transcript_list.ts) with the live
// edge, following the live end, the "Jump to live" pill, the consent notice, the report of the
// visible stretch to the minimap and scrolling to a requested time. The selection controls
// inside it are transcript_selection.ts.
import { button, icon } from '../atoms.ts';
import { html, setHtml } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import { openExternal } from '../shell.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { LinesChange } from '../stores/transcript_store.ts';
import { text } from '../texts.ts';
import type { Instant } from '../types.ts';
import { clockHours, consentUrl, instantDayKey, instantMs, levelToMeter } from '../util.ts';
import { renderList } from './transcript_list.ts';
import { SelectionControls, type PaneHost } from './transcript_selection.ts';

/** Bars of the level wave. */
export const WAVE_BARS = 5;
/** Sampling period of the level wave. */
export const WAVE_TICK_MS = 180;
/** A distance from the bottom below this counts as being at the bottom. */
export const BOTTOM_TOLERANCE = 10;

export class TranscriptPane extends ReactiveElement<AppStore> implements PaneHost {
  expandedSpans = new Set<string>();
  expandedChatter = new Set<string>();
  autoScroll = true;
  newCount = 0;
  pauseMenuOpen = false;
  waveHistory: number[] = new Array(WAVE_BARS).fill(0);
  wavePeak = 0;
  readonly list: HTMLElement;
  readonly bar: HTMLElement;
  readonly #pill: HTMLButtonElement;
  readonly #consent: HTMLElement;
  readonly #controls = new SelectionControls(this);
  #ticked = false;
  #tick: ReturnType<typeof setInterval> | undefined;
  #viewportFrame = 0;

  constructor() {
    super();
    this.list = document.createElement('div');
    this.list.className = 'nb-transcript-list';
    this.bar = document.createElement('div');
    this.bar.className = 'nb-transcript-actionbar nb-on-dark';
    this.bar.hidden = true;
    this.#pill = document.createElement('button');
    this.#pill.type = 'button';
    this.#pill.className = 'nb-jump-live nb-btn';
    this.#pill.hidden = true;
    this.#consent = document.createElement('div');
    this.#consent.className = 'nb-consent-strip';

    this.list.addEventListener('click', (e) => this.#onClick(e));
    this.list.addEventListener('pointermove', (e) => this.hasStore && this.#controls.hover(e.target as Element));
    this.list.addEventListener('pointerleave', () => this.#controls.clearHint());
    this.list.addEventListener('scroll', () => this.#onScroll(), { passive: true });
    this.bar.addEventListener('click', (e) => {
      const act = (e.target as Element).closest<HTMLElement>('[data-act]')?.dataset.act;
      if (act && this.hasStore) this.#controls.act(act);
    });
    this.#pill.addEventListener('click', () => {
      this.autoScroll = true;
      this.scrollToEnd();
    });
    this.#consent.addEventListener('click', (e) => {
      if ((e.target as Element).closest('[data-act="consent"]')) void openExternal(consentUrl);
    });
  }

  get root(): AppStore {
    return this.store;
  }

  connectedCallback(): void {
    if (!this.list.isConnected) {
      setHtml(
        this.#pill,
        html`<span aria-hidden="true">↓</span> ${text('transcript.jumpToLive')}<span class="nb-jump-count" data-field="count"></span>`,
      );
      setHtml(
        this.#consent,
        html`${icon('info', { classes: 'nb-ico' })}<span>${text('transcript.consent.notice')}</span>${button({
          label: text('transcript.consent.learnMore'),
          variant: 'ghost',
          size: 'sm',
          classes: 'nb-consent-link',
          attrs: { type: 'button', 'data-act': 'consent' },
        })}`,
      );
      this.append(this.list, this.bar, this.#pill, this.#consent);
    }
    clearInterval(this.#tick);
    this.#tick = setInterval(() => this.#waveTick(), WAVE_TICK_MS);
    super.connectedCallback();
  }

  disconnectedCallback(): void {
    clearInterval(this.#tick);
    this.#tick = undefined;
    cancelAnimationFrame(this.#viewportFrame);
    super.disconnectedCallback();
  }

  protected observe(): void {
    const root = this.store;
    this.stream(root.bus.onAudioLevel, (p) => {
      this.wavePeak = Math.max(this.wavePeak, levelToMeter(p?.level));
    });
    this.auto(() => this.render());
    this.on(root.transcript.linesChanged, (kind) => this.#onLinesChanged(kind));
    this.on(root.ui.scrollToTime, (t) => this.scrollToTime(t));
  }

  // ---- rendering -------------------------------------------------------------------------------

  /** Rebuilds the list, then the action bar, the pill and the pause menu's placement. */
  render(): void {
    if (!this.hasStore) return;
    const root = this.store;
    const t = root.transcript;
    const sel = t.selection;
    const recording = root.status.status?.recording ?? true;
    const markup = renderList({
      lines: t.lines,
      spanMap: t.spanMap,
      sel: { hasSelection: sel.hasSelection, selStart: sel.selStart, hiEff: sel.hiEff, unending: sel.unending },
      pending: root.activeSpan.pending,
      liveEdge: t.live && recording,
      suspended: root.capture.suspended,
      expandedSpans: this.expandedSpans,
      expandedChatter: this.expandedChatter,
      openSpanId: root.ui.openSpanId,
      sessions: (id) => root.agents.summaries.get(id),
      pauseMenuOpen: this.pauseMenuOpen,
      inert: (i) => this.#controls.inert(i),
      selectionBox: (body) => this.#controls.selectionBox(body),
    });
    this.#controls.clearHint();
    setHtml(this.list, markup);
    if (this.#ticked) this.#applyWave();
    this.#controls.updateBar();
    this.#updatePill();
    this.#placePauseMenu();
    if (this.autoScroll) this.list.scrollTop = this.list.scrollHeight;
    this.#scheduleViewport();
  }

  resetFolds(): void {
    this.expandedSpans.clear();
    this.expandedChatter.clear();
    this.render();
  }

  clearHint(): void {
    this.#controls.clearHint();
  }

  setAutoScroll(on: boolean): void {
    this.autoScroll = on;
  }

  #placePauseMenu(): void {
    const menu = this.list.querySelector<HTMLElement>('.nb-pause-menu');
    if (!menu) return;
    if (menu.getBoundingClientRect().top < this.list.getBoundingClientRect().top) menu.classList.add('is-below');
  }

  // ---- clicks ----------------------------------------------------------------------------------

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const target = e.target as Element;
    if (this.pauseMenuOpen && !target.closest('.nb-pause-menu, [data-act="pause-menu"]')) {
      this.pauseMenuOpen = false;
      this.render();
    }
    const actEl = target.closest<HTMLElement>('[data-act]');
    if (actEl && this.list.contains(actEl)) {
      this.#act(actEl);
      return;
    }
    this.#controls.click(target);
  }

  #act(el: HTMLElement): void {
    const root = this.store;
    const spanId = el.closest<HTMLElement>('.nb-span-box[data-span]')?.dataset.span;
    switch (el.dataset.act) {
      case 'pause-menu':
        this.pauseMenuOpen = !this.pauseMenuOpen;
        this.render();
        break;
      case 'pause': {
        this.pauseMenuOpen = false;
        this.render();
        const minutes = el.dataset.minutes ? Number(el.dataset.minutes) : null;
        void root.capture.pauseFor(minutes);
        break;
      }
      case 'resume':
        void root.capture.resume();
        break;
      case 'toggle-chatter':
        this.#toggleChatter(el);
        break;
      case 'toggle-span':
        if (spanId && !this.expandedSpans.delete(spanId)) this.expandedSpans.add(spanId);
        this.render();
        break;
      case 'open-span':
        if (spanId) root.spans.openDetail(spanId);
        break;
      case 'open-session':
        if (spanId) root.spans.openDetail(spanId, false, el.dataset.session);
        break;
      case 'open-output':
        if (el.dataset.path) void root.agents.openOutput(el.dataset.path);
        break;
      case 'reveal-output':
        if (el.dataset.path) void root.agents.revealOutput(el.dataset.path);
        break;
      default:
        this.#controls.act(el.dataset.act ?? '');
    }
  }

  /** Expands a row; collapses an expanded one with every deeper expanded row inside it. */
  #toggleChatter(el: HTMLElement): void {
    const key = el.dataset.key!;
    if (!this.expandedChatter.has(key)) {
      this.expandedChatter.add(key);
    } else {
      const lines = this.store.transcript.lines;
      const depth = Number(el.dataset.depth);
      const from = instantMs(lines[Number(el.dataset.lo)].t);
      const to = instantMs(lines[Number(el.dataset.hi)].t);
      this.expandedChatter.delete(key);
      for (const row of this.list.querySelectorAll<HTMLElement>('.nb-chatter.is-expanded')) {
        const start = instantMs(lines[Number(row.dataset.lo)]?.t ?? '');
        if (Number(row.dataset.depth) > depth && start >= from && start <= to) this.expandedChatter.delete(row.dataset.key!);
      }
    }
    this.render();
  }

  // ---- following the end -----------------------------------------------------------------------

  #onLinesChanged(kind: LinesChange): void {
    if (kind === 'load') {
      this.expandedSpans.clear();
      this.expandedChatter.clear();
      this.autoScroll = true;
      this.render();
      this.scrollToEnd();
    } else if (this.autoScroll) {
      this.scrollToEnd();
    } else if (kind === 'append') {
      this.newCount += 1;
      this.#updatePill();
    }
  }

  scrollToEnd(): void {
    this.list.scrollTop = this.list.scrollHeight;
    this.newCount = 0;
    this.#updatePill();
  }

  #onScroll(): void {
    const l = this.list;
    this.autoScroll = l.scrollHeight - l.scrollTop - l.clientHeight < BOTTOM_TOLERANCE;
    if (this.autoScroll) this.newCount = 0;
    this.#updatePill();
    this.#scheduleViewport();
  }

  pillVisible(): boolean {
    return !this.#pill.hidden;
  }

  #updatePill(): void {
    if (!this.hasStore) return;
    const t = this.store.transcript;
    const hidden = !t.live || this.autoScroll || t.lines.length === 0 || t.selection.selStart !== null;
    this.#pill.hidden = hidden;
    const count = this.#pill.querySelector<HTMLElement>('[data-field="count"]')!;
    count.textContent = this.newCount > 0 ? text('transcript.newCount', { count: this.newCount }) : '';
    count.hidden = this.newCount === 0;
    this.#controls.raise();
  }

  // ---- the visible stretch and scrolling to a time ---------------------------------------------

  #scheduleViewport(): void {
    if (this.#viewportFrame) return;
    this.#viewportFrame = requestAnimationFrame(() => {
      this.#viewportFrame = 0;
      this.#reportViewport();
    });
  }

  /** The line row whose top is nearest a height in the list's content (the first on a tie). */
  #rowNear(rows: NodeListOf<HTMLElement>, y: number, top0: number): HTMLElement | null {
    if (rows.length === 0) return null;
    const topOf = (r: HTMLElement) => r.getBoundingClientRect().top - top0;
    let lo = 0;
    let hi = rows.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (topOf(rows[mid]) < y) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0 && Math.abs(topOf(rows[lo - 1]) - y) <= Math.abs(topOf(rows[lo]) - y)) return rows[lo - 1];
    return rows[lo];
  }

  /**
   * Tells the transcript store which stretch of the day the list shows: the starts of the rows
   * nearest its top and bottom, as fractions of the day's 24 clock hours (the minimap's scale).
   */
  #reportViewport(): void {
    if (!this.hasStore || !this.isConnected) return;
    const t = this.store.transcript;
    const lines = t.lines;
    if (lines.length === 0) return;
    const day = instantDayKey(lines[0].t);
    if (!day) return;
    const l = this.list;
    const rows = l.querySelectorAll<HTMLElement>('[data-idx]');
    const top0 = l.getBoundingClientRect().top - l.scrollTop;
    const fraction = (y: number) => {
      const row = this.#rowNear(rows, y, top0);
      const line = lines[row ? Number(row.dataset.idx) : 0] ?? lines[0];
      return clockHours(instantMs(line.t), day) / 24;
    };
    t.setViewport(fraction(l.scrollTop), fraction(l.scrollTop + l.clientHeight));
  }

  /** Centres the row of the line nearest the instant (or what holds it); smooth. */
  scrollToTime(instant: Instant): void {
    if (!this.hasStore) return;
    const t = this.store.transcript;
    const lines = t.lines;
    if (lines.length === 0) return;
    const want = instantMs(instant);
    let best = 0;
    for (let i = 1; i < lines.length; i++) {
      if (Math.abs(instantMs(lines[i].t) - want) < Math.abs(instantMs(lines[best].t) - want)) best = i;
    }
    const l = this.list;
    let el: HTMLElement | null = l.querySelector(`[data-idx="${best}"]`);
    const span = t.spanMap[best];
    if (!el && span) {
      el = [...l.querySelectorAll<HTMLElement>('.nb-span-box[data-span]')].find((b) => b.dataset.span === span.id) ?? null;
    }
    if (!el) {
      const rows = [...l.querySelectorAll<HTMLElement>('.nb-chatter')];
      el = rows.findLast((r) => Number(r.dataset.lo) <= best && best <= Number(r.dataset.hi)) ?? null;
    }
    if (!el) return;
    const rect = el.getBoundingClientRect();
    const top = rect.top - l.getBoundingClientRect().top + l.scrollTop - (l.clientHeight - rect.height) / 2;
    l.scrollTo({ top: Math.max(0, top), behavior: 'smooth' });
  }

  // ---- the level wave --------------------------------------------------------------------------

  #waveTick(): void {
    this.waveHistory = [...this.waveHistory.slice(1), this.wavePeak];
    this.wavePeak = 0;
    this.#ticked = true;
    this.#applyWave();
  }

  #applyWave(): void {
    for (const wave of this.list.querySelectorAll<HTMLElement>('.nb-listening-wave')) {
      wave.classList.add('is-live');
      const bars = wave.children;
      for (let i = 0; i < bars.length && i < WAVE_BARS; i++) {
        (bars[i] as HTMLElement).style.height = `${(16 * (0.2 + 0.8 * this.waveHistory[i])).toFixed(2)}px`;
      }
    }
  }
}

if (!customElements.get('nb-transcript-pane')) customElements.define('nb-transcript-pane', TranscriptPane);
