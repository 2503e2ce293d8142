// The page's shell, `nb-app`: the window's layout (the rail with the month calendar, the agenda
// and the footer; the transcript with the minimap beside it and the span panel sliding in over
// its right half; the dialogs), the hand-over of the stores to the views it hosts, the agenda
// callout, the span panel's slide and the window's drag regions.
//
// The shell view `nb-app` (`views/app.ts`, agenda in `views/agenda.ts`) builds the layout once and
// hands stores on: `nb-calendar` gets the `UiStore`, `nb-transcript-pane` the root store,
// `nb-minimap` a `MinimapSource` (day, counts, spans, viewport, the selection's first and last
// instants, `jumpTo`). Views of modules not loaded yet (span panel, settings, onboarding, MCP
// guide, update card) are placed as plain elements and get their store from
// `customElements.whenDefined`, never before (a property set on an undefined element would shadow
// its class's setter). Drag regions: a primary press on an element that itself carries
// `data-drag-region` (the top strip, the rail's empty blocks) calls `plugin:window|start_dragging`,
// a double press `plugin:window|internal_toggle_maximize`. While the span panel slides, what the
// slide moves takes no pointer input, nor does the panel afterwards until the pointer moves
// (`slide_input.ts`).
import { button } from '../atoms.ts';
import { html, setHtml } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import { text } from '../texts.ts';
import { agendaMarkup, eventKey, shownEvents } from './agenda.ts';
import type { MinimapSource } from './minimap.ts';
import { SlideInput } from './slide_input.ts';

/** An element of a view module that may not be loaded: it takes a store once it is defined. */
type StoreHost = HTMLElement & { store?: unknown };

/** The hosted views and what each receives. */
const HOSTED = {
  calendar: 'nb-calendar',
  pane: 'nb-transcript-pane',
  minimap: 'nb-minimap',
  panel: 'nb-span-panel',
  settings: 'nb-settings-view',
  firstRun: 'nb-first-run',
  mcp: 'nb-mcp-connect',
  update: 'nb-update-banner',
} as const;

/** The slide time of a custom property: "0.2s" or "200ms"; anything unreadable is 0. */
export function slideMs(value: string): number {
  const v = value.trim();
  const n = parseFloat(v);
  if (!Number.isFinite(n)) return 0;
  return v.endsWith('ms') ? n : n * 1000;
}

/** The minimap's view of the stores: the day, its counts, the spans, the two bands and the jump. */
export function minimapSource(root: AppStore): MinimapSource {
  const t = root.transcript;
  return {
    get date() {
      return root.ui.date;
    },
    get minimapBuckets() {
      return t.minimapBuckets;
    },
    get spans() {
      return root.spans.spans;
    },
    get viewport() {
      return t.viewport;
    },
    get selection() {
      const sel = t.selection;
      return sel.hasSelection ? { start: sel.startIso(), end: sel.endIso() } : null;
    },
    jumpTo: (instant) => root.ui.scrollToTime.emit(instant),
  };
}

export class App extends ReactiveElement<AppStore> {
  #views: Record<keyof typeof HOSTED, StoreHost> | null = null;
  #mainView: HTMLElement | null = null;
  #main: HTMLElement | null = null;
  #agenda: HTMLElement | null = null;
  /** What the span panel's slide does to the pointer over the main view. */
  #slideInput: SlideInput | null = null;

  constructor() {
    super();
    this.addEventListener('mousedown', (e) => this.#onDragRegion(e));
    this.addEventListener('click', (e) => this.#onClick(e));
  }

  connectedCallback(): void {
    if (!this.#views) this.#build();
    super.connectedCallback();
  }

  #build(): void {
    const settings = button({
      label: text('app.settings'),
      variant: 'ghost',
      size: 'sm',
      attrs: { type: 'button', 'data-act': 'settings' },
    });
    const mcp = button({
      label: text('app.mcp.label'),
      variant: 'ghost',
      size: 'sm',
      attrs: { type: 'button', 'data-act': 'mcp', title: text('app.mcp.tooltip'), 'aria-label': text('app.mcp.aria') },
      prefixHtml: html`<span class="nb-mcp-dot"></span>`,
    });
    setHtml(
      this,
      html`<div class="nb-shell">
        <div class="nb-titlebar-drag" data-drag-region></div>
        <aside class="nb-rail" data-drag-region>
          <div class="nb-rail-cal" data-drag-region><nb-calendar></nb-calendar></div>
          <div class="nb-rail-events" data-drag-region><div class="nb-se-cal" data-field="events" data-drag-region></div></div>
          <footer class="nb-rail-foot" data-drag-region>${settings}<span class="nb-flex-1" data-drag-region></span>${mcp}</footer>
        </aside>
        <div class="nb-content">
          <section class="nb-view nb-main-view">
            <main class="nb-main"><nb-transcript-pane></nb-transcript-pane></main>
            <aside class="nb-minimap-pane"><nb-minimap></nb-minimap></aside>
            <nb-span-panel class="nb-panel-host"></nb-span-panel>
          </section>
        </div>
        <nb-settings-view></nb-settings-view>
        <nb-first-run></nb-first-run>
        <nb-mcp-connect></nb-mcp-connect>
        <nb-update-banner></nb-update-banner>
      </div>`,
    );
    const find = (tag: string) => this.querySelector<StoreHost>(tag)!;
    this.#views = {
      calendar: find(HOSTED.calendar),
      pane: find(HOSTED.pane),
      minimap: find(HOSTED.minimap),
      panel: find(HOSTED.panel),
      settings: find(HOSTED.settings),
      firstRun: find(HOSTED.firstRun),
      mcp: find(HOSTED.mcp),
      update: find(HOSTED.update),
    };
    this.#mainView = this.querySelector('.nb-main-view');
    this.#main = this.querySelector('.nb-main');
    this.#agenda = this.querySelector('[data-field="events"]');
    this.#slideInput = new SlideInput(this, this.#mainView!, this.querySelector('.nb-content')!, this.#views.panel);
  }

  protected observe(): void {
    const root = this.store;
    const v = this.#views!;
    this.#hand(v.calendar, HOSTED.calendar, root.ui);
    for (const key of ['pane', 'panel', 'settings', 'firstRun', 'update'] as const) this.#hand(v[key], HOSTED[key], root);
    this.#hand(v.minimap, HOSTED.minimap, minimapSource(root));

    this.react(
      () => root.ui.openSpanId,
      (id) => {
        this.#slide(id !== null);
        const span = id === null ? undefined : root.spans.spans.find((s) => s.id === id);
        if (span) root.ui.scrollToTime.emit(span.ts_start);
      },
      false,
    );
    this.react(
      () => root.ui.date,
      () => root.ui.closePanel(),
      false,
    );
    this.auto(() => this.#renderAgenda());
  }

  /** Gives a hosted view its store now, or once its module has defined it. */
  #hand(el: StoreHost, tag: string, store: unknown): void {
    if (customElements.get(tag)) {
      el.store = store;
      return;
    }
    void customElements.whenDefined(tag).then(() => {
      if (this.hasStore && this.isConnected && el.isConnected) el.store = store;
    });
  }

  #renderAgenda(): void {
    const host = this.#agenda;
    if (!host) return;
    const { markup, connect } = agendaMarkup(this.store);
    host.classList.toggle('is-connect', connect === true);
    setHtml(host, markup);
  }

  // ---- buttons ---------------------------------------------------------------------------------

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const el = (e.target as Element).closest<HTMLElement>('[data-act]');
    if (!el || !el.closest('.nb-rail')) return;
    const root = this.store;
    switch (el.dataset.act) {
      case 'settings':
        root.settings.openDialog('general');
        break;
      case 'mcp': {
        const guide = this.#views!.mcp as StoreHost & { open?: (url: string, configuredUrl: string) => void };
        guide.open?.(root.status.mcpUrl, root.status.mcpConfiguredUrl);
        break;
      }
      case 'connect-calendar':
        root.settings.openDialog('calendar');
        break;
      case 'sync':
        void root.calendar.syncNow();
        break;
      case 'skip':
        void root.capture.setEventSkipped(el.dataset.key!, el.dataset.skipped !== 'true');
        break;
      case 'open-span':
        root.spans.openDetail(el.dataset.span!);
        break;
      case 'pick': {
        const event = shownEvents(root).find((ev) => eventKey(ev) === el.dataset.key);
        if (event) root.activeSpan.pickEvent(eventKey(event), event.title);
        break;
      }
    }
  }

  /**
   * A press on the empty strip at the top or on the rail's empty background (an element marked
   * as a drag region itself, not one of its controls or texts) moves the window; a double press
   * maximises or restores it.
   */
  #onDragRegion(e: MouseEvent): void {
    const target = e.target as HTMLElement;
    if (e.button !== 0 || !target.hasAttribute?.('data-drag-region') || !this.hasStore) return;
    if (e.detail !== 1 && e.detail !== 2) return;
    e.preventDefault();
    const backend = this.store.backend;
    const call = e.detail === 2 ? backend.toggleMaximize() : backend.startDragging();
    call.catch((err) => console.error('window drag failed', err));
  }

  // ---- the span panel's slide ------------------------------------------------------------------

  #slide(open: boolean): void {
    const view = this.#mainView;
    const main = this.#main;
    const panel = this.#views?.panel;
    if (!view || !main || !panel) return;
    const ui = this.store.ui;
    const width0 = main.getBoundingClientRect().width;
    const left0 = panel.getBoundingClientRect().left;
    // The main area's width is animated in the terms its style gives it (a share of the view's),
    // not in pixels: a window resized during the slide then narrows it to the new layout's width,
    // and nothing snaps when the slide ends.
    const basis0 = getComputedStyle(main).flexBasis;
    let width1 = width0;
    let left1 = left0;
    let basis1 = basis0;
    // Measuring the layout the slide ends in may clamp the transcript list's position there: the
    // pane takes that move as the page's, not the user's.
    const toggle = () => {
      view.classList.toggle('is-panel-open', open);
      for (const a of [...main.getAnimations(), ...panel.getAnimations()]) a.cancel();
      width1 = main.getBoundingClientRect().width;
      left1 = panel.getBoundingClientRect().left;
      basis1 = getComputedStyle(main).flexBasis;
    };
    const pane = this.#views?.pane as (StoreHost & { pageMoves?: (change: () => void) => void }) | undefined;
    if (pane?.pageMoves) pane.pageMoves(toggle);
    else toggle();
    const ms = slideMs(getComputedStyle(view).getPropertyValue('--panel-slide'));
    if (ms <= 0) {
      this.#slideInput?.begin([]);
      if (!open) ui.releasePanel();
      return;
    }
    const timing = { duration: ms, easing: 'ease' };
    let narrowing: Animation | null = null;
    if (Math.abs(width1 - width0) >= 0.5) {
      narrowing = main.animate([{ flexBasis: basis0 }, { flexBasis: basis1 }], timing);
    }
    let moving: Animation | null = null;
    if (Math.abs(left1 - left0) >= 0.5) {
      // Likewise the panel moves by shares of its own width (a share of the view's) where its
      // place at rest is a sideways shift alone, as the style gives it.
      const rest = getComputedStyle(panel).transform;
      const m = rest === 'none' ? new DOMMatrixReadOnly() : new DOMMatrixReadOnly(rest);
      const w = panel.offsetWidth;
      if (w > 0 && m.is2D && m.a === 1 && m.b === 0 && m.c === 0 && m.d === 1 && m.f === 0) {
        const shift = (px: number) => `translateX(${(px / w) * 100}%)`;
        moving = panel.animate([{ transform: shift(left0 - left1 + m.e) }, { transform: shift(m.e) }], timing);
      } else {
        const base = rest === 'none' ? '' : ` ${rest}`;
        moving = panel.animate([{ transform: `translateX(${left0 - left1}px)${base}` }, { transform: rest }], timing);
      }
    }
    // The transcript's layout moves until both end (or a new toggle cancels them); what they move
    // takes no pointer input meanwhile, and a drag on the minimap ends.
    const slides = [narrowing, moving].filter((a): a is Animation => a !== null);
    this.#slideInput?.begin(slides);
    if (slides.length > 0) (this.#views?.minimap as (StoreHost & { endDrag?: () => void }) | undefined)?.endDrag?.();
    if (open) return;
    if (!moving) ui.releasePanel();
    else moving.finished.then(() => ui.releasePanel(), () => {});
  }
}

if (!customElements.get('nb-app')) customElements.define('nb-app', App);
