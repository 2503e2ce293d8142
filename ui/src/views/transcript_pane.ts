// The transcript pane: the day on view as a list of blocks (transcript_list.ts) with the live
// edge, following the live end, the "Jump to live" pill, the consent notice, the report of the
// visible stretch to the minimap and scrolling to a requested time. The selection controls
// inside it are transcript_selection.ts.
//
// The transcript pane: `transcript_list.ts` is a pure function from lines, span map, selection,
// meetings under way and the pane's fold state to the list's markup (the pane rebuilds the list on
// every render; rows off screen use `content-visibility: auto`, and `transcript_hold.ts` keeps
// what is in view in place; a render the reactions ask for while the primary button is held on a
// row or a control of the list or its action bar waits for the release, so that the click lands on what was
// pressed, and the rest of a double click whose first press moved what it aimed at, or took it
// away, reaches nothing in the pane); `transcript_selection.ts` holds the click rules, hints,
// selection box, action bar, join and purge. A meeting under way stops before a selection that
// starts after its lines. A join goes through `ActiveSpanStore.join` (cleared on success, else
// the reason shows in the selection box).
//
// Following the live end changes only on what the user does, never on where a move of the page's
// own leaves the list. The list is in one of three states:
// - follows (`autoScroll`): the end stays in view through every rebuild, new line and change of
//   layout (also one that makes a list that fitted overflow); no pill;
// - free: the rows in view stay where they are; appended lines count on the pill;
// - centres: a row (an opened span's box, the row of a time asked for) goes to the middle as far
//   as the list allows with a smooth scroll, whatever the layout does (the span panel's slide, a
//   resize) and whatever lines arrive (they count on the pill).
// Once in view, the row of the last scroll to a time stays in view in every frame, also after
// centring ended for Tab or a click, until the user scrolls, folds a row or asks for the live
// end; a row on screen as the scroll starts (the box of a span opened with a click, also one
// showing only below the view, where the pill and the action bar float) is in view from the
// first frame on.
//
// | what happens                                               | the list then               |
// |------------------------------------------------------------|-----------------------------|
// | a day loads; "Jump to live" (the pill); "Follow live"; a   | follows                     |
// |   click on the listening line that starts an open-ended    |                             |
// |   selection                                                |                             |
// | the user's scroll (wheel, keys, dragging, the scroll bar)  | follows                     |
// |   that ends within 10 px of the bottom (also a turn down,  |                             |
// |   End or Page Down there, where the list cannot move; and  |                             |
// |   a turn down or End that asked for the end and rests      |                             |
// |   there, also where the list got shorter under it)         |                             |
// | the user's scroll that ends elsewhere                      | free                        |
// | a span opened, a time asked for (the minimap): a scroll to | centres                     |
// |   a time, also to a row at the end                         |                             |
// | a row expanded or folded (the rows in view kept)           | follows at the bottom, else |
// |                                                            | free                        |
// | a click on a line (the clicked row kept in place; while    | follows stays, else free    |
// |   the list follows today's live end, the end stays in view |                             |
// |   above the action bar that the selection brings)          |                             |
// | the user's press on the list itself (its scroll bar), Tab  | centres: free, the row kept |
// |   or a touch in it                                         | where it is; else stays     |
// | another key that scrolls nothing (Escape, say)             | stays                       |
// | a new line, a rebuild, a change of layout (the panel's     | stays                       |
// |   slide or close, a resize), the page's own smooth scroll, |                             |
// |   a clamp of the position when the list gets shorter       |                             |
//
// A move of the list's position is the user's when the page did not make it: the hold's own
// moves, its smooth scroll to a row (which the user's input in the list stops first) and a clamp
// are the page's. While a turn of the wheel up still scrolls the list the end is not put back,
// not for a new line either (that would stop the turn); going to the end stops the turn's scroll.
//
// Its line rows and live edge are one tab stop (roving tabindex) that the keyboard moves along;
// the focused row, chatter row or pause control gets the focus back after each rebuild, and
// "Jump to live" taken from the keyboard hands it to the list's last row as it hides. The pause
// menu opens with the focus on its first choice; Up and Down move between its choices; Escape
// anywhere in the pane closes it and hands the focus to the Pause button, and so does a choice
// taken; when the live edge changes between listening and paused, its one control (Pause, Resume)
// takes the focus its other one had. Worked from the keyboard, the pause controls show their ring
// also where the web view does not count the focus as the keyboard's (moved by the page after a
// rebuild took the focused control away). The live edge shows while the back end records, while
// capture is paused or skips a meeting (also one that began before the devices ever started), and
// with the recording failure of `get_status`'s `error`; a pause or skip comes before the failure.
import { button, icon } from '../atoms.ts';
import { html, setHtml } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import { openExternal } from '../shell.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { LinesChange } from '../stores/transcript_store.ts';
import { formatNumber, text } from '../texts.ts';
import type { Instant, TranscriptLine } from '../types.ts';
import { clockHours, consentUrl, dropInput, instantDayKey, instantMs, levelToMeter } from '../util.ts';
import { openAgentOutput } from './markdown_dialog.ts';
import { anchorSelector, END, ViewHold, type ViewGoal } from './transcript_hold.ts';
import { renderList } from './transcript_list.ts';
import { SelectionControls, type PaneHost } from './transcript_selection.ts';

/** Bars of the level wave. */
export const WAVE_BARS = 5;
/** Sampling period of the level wave. */
export const WAVE_TICK_MS = 180;
/** A distance from the bottom below this counts as being at the bottom. */
export const BOTTOM_TOLERANCE = 10;
/** The rows the keyboard moves through: the line rows and the live edge. */
const ROWS = '.nb-line[data-idx], .nb-listening-line';
/** The live edge's Pause button and the choices of its menu. */
const PAUSE_BUTTON = '[data-act="pause-menu"]';
const PAUSE_ITEMS = '.nb-pause-menu [data-act="pause"]';
/** Keys that scroll the list (from a row of it, or the list itself). */
const SCROLL_KEYS = new Set(['PageUp', 'PageDown', 'Home', 'End', 'ArrowUp', 'ArrowDown', ' ']);
/** The live edge's own control: Pause while it listens, else Resume (or "Record anyway"). */
const LIVE_CONTROL = '.nb-listening-line [data-act="pause-menu"], .nb-listening-line [data-act="resume"]';
/** The pixels of one line of a wheel event that counts in lines. */
const WHEEL_LINE_PX = 40;
/**
 * What ends a press held on the list: its release, its cancel, the end of a drag it began, the
 * window's blur. (Not a move without the button: WebKit tells such moves after a layout while the
 * button is held.)
 */
const RELEASES = ['pointerup', 'pointercancel', 'dragend', 'blur'] as const;
/** The rows and boxes a press of the list aims at, found again after a rebuild. */
const AIMED = '.nb-line[data-idx], .nb-listening-line, .nb-chatter, .nb-span-box[data-span]';
/** What a press of the pane outside the list aims at: the action bar's buttons, the pill. */
const AIMED_OUTSIDE = 'button';

/** How far a turn of the wheel asks `list` to move, in pixels. */
function wheelPixels(e: WheelEvent, list: HTMLElement): number {
  if (e.deltaMode === WheelEvent.DOM_DELTA_LINE) return e.deltaY * WHEEL_LINE_PX;
  if (e.deltaMode === WheelEvent.DOM_DELTA_PAGE) return e.deltaY * list.clientHeight;
  return e.deltaY;
}

/**
 * What had the focus in the list before a rebuild: a row, a chatter row, a choice of the pause
 * menu, or the live edge's control.
 */
type FocusKey = { row: string } | { chatter: string } | { control: string } | { live: true } | null;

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
  /** What the last render showed of the lines: their count and the last one. */
  #shown: { count: number; last: TranscriptLine | undefined } = { count: 0, last: undefined };
  /** An appended or updated line waits for the render that shows it before the end is followed. */
  #endAfterRender = false;
  /** The user expanded or folded a row since the last render. */
  #foldsChanged = false;
  /** Keeps what the user sees in place across rebuilds and while rows take their heights. */
  readonly #hold: ViewHold;
  /** A row a click asked to keep in place across the rebuild it causes. */
  #held: ViewGoal = null;
  /** The row that Tab reaches in the list (roving tabindex): a line index, or "live". */
  #rovingKey: string | null = null;
  /** The primary button is held on a row or a control of the list, or on the action bar. */
  #pressed = false;
  /** The render the reactions asked for while the button was held, waiting for its release. */
  #waiting: (() => void) | null = null;
  /**
   * What the first press of the latest run of presses (a double or triple click) aimed at: a way
   * to find it again (a row of the list after a rebuild) and its top in the window; "elsewhere"
   * when it lay outside the pane, null when it aimed at nothing in particular (the list's padding).
   */
  #firstPress: { find: () => Element | null; top: number } | 'elsewhere' | null = null;
  /**
   * The rest of the latest run of presses is dropped: what its first press aimed at moved, went
   * away or lies under something else now.
   */
  #dropRest = false;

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
    this.#hold = new ViewHold(this.list, {
      line: (i) => (this.hasStore ? this.store.transcript.lines[i] : undefined),
      userScrolled: () => this.#userScrolled(),
    });

    // The rest of a double (or triple) click whose first press moved what it aimed at (a click on
    // a line while the list follows takes the end up over the action bar's room; "Open" centres
    // its span), took it away ("Jump to live", the action bar's buttons) or brought something
    // over it (the action bar that a click on the listening line shows) reaches nothing in the
    // pane: it was aimed at what lay there before.
    this.addEventListener('mousedown', (e) => this.#onPressOfRun(e), { capture: true });
    for (const type of ['click', 'dblclick'] as const) {
      this.addEventListener(type, (e) => e.detail >= 2 && this.#dropRest && dropInput(e), { capture: true });
    }
    this.list.addEventListener('click', (e) => this.#onClick(e));
    this.list.addEventListener('pointerdown', () => this.#menuKeys(false));
    this.list.addEventListener('pointerdown', (e) => e.button === 0 && e.target !== this.list && this.#press());
    this.list.addEventListener('pointermove', (e) => this.hasStore && this.#controls.hover(e.target as Element));
    this.list.addEventListener('pointerleave', () => this.#controls.clearHint());
    this.list.addEventListener('scroll', () => this.#onScroll(), { passive: true });
    // A press on the list itself (its scroll bar, its padding), a key, a turn of the wheel or a
    // touch in it: what it scrolls is the user's. A press on a row is a click, whose own rule
    // decides.
    this.list.addEventListener('pointerdown', (e) => e.target === this.list && this.#hold.userInput(false, true), { passive: true });
    this.list.addEventListener('touchstart', () => this.#hold.userInput(false, true), { passive: true });
    // A key that scrolls is the user's scroll (End and Page Down also where the list cannot move).
    // Tab ends the centring of a row (the focus it moves may bring another row into view); any
    // other key moves nothing itself and leaves the centring as it is (what its change of the list
    // moves is the page's). Then the keys the rows and the pause menu take.
    this.list.addEventListener('keydown', (e) => {
      if (SCROLL_KEYS.has(e.key)) this.#hold.userInput(e.key === 'PageUp' || e.key === 'Home' || e.key === 'ArrowUp', false, e.key === 'End' ? Infinity : 0);
      else if (e.key === 'Tab') this.#hold.endCentring();
      if (e.key === 'End' || e.key === 'PageDown') this.#scrolledAtBottom();
      this.#onKey(e);
    });
    this.list.addEventListener(
      'wheel',
      (e) => {
        this.#hold.userInput(e.deltaY < 0, false, e.deltaY > 0 ? wheelPixels(e, this.list) : 0);
        if (e.deltaY > 0) this.#scrolledAtBottom();
      },
      { passive: true },
    );
    this.addEventListener('keydown', (e) => this.#onPaneKey(e));
    this.list.addEventListener('focusin', (e) => {
      const row = (e.target as Element).closest<HTMLElement>(ROWS);
      if (row) this.#rove(row);
    });
    // The action bar is rebuilt with the list: a press on it holds the renders as one on the list.
    this.bar.addEventListener('pointerdown', (e) => e.button === 0 && this.#press());
    this.bar.addEventListener('click', (e) => {
      const act = (e.target as Element).closest<HTMLElement>('[data-act]')?.dataset.act;
      if (act && this.hasStore) this.#controls.act(act);
      this.#renderWaiting();
    });
    this.#pill.addEventListener('click', () => {
      const focused = document.activeElement === this.#pill;
      this.autoScroll = true;
      this.scrollToEnd();
      // The pill hides: the keyboard's focus goes on from the live end, not from the page's start.
      if (focused) [...this.list.querySelectorAll<HTMLElement>(ROWS)].at(-1)?.focus({ preventScroll: true });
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
        html`${icon('info', { classes: 'nb-ico' })}<span data-field="notice">${text('transcript.consent.notice')}</span>${button({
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
    window.addEventListener('mousedown', this.#pressElsewhere, true);
    super.connectedCallback();
  }

  disconnectedCallback(): void {
    clearInterval(this.#tick);
    this.#tick = undefined;
    cancelAnimationFrame(this.#viewportFrame);
    this.#hold.stop();
    for (const type of RELEASES) window.removeEventListener(type, this.#released, true);
    window.removeEventListener('mousedown', this.#pressElsewhere, true);
    this.#pressed = false;
    this.#waiting = null;
    super.disconnectedCallback();
  }

  protected observe(): void {
    const root = this.store;
    this.stream(root.bus.onAudioLevel, (p) => {
      this.wavePeak = Math.max(this.wavePeak, levelToMeter(p?.level));
    });
    this.auto(
      () => this.render(),
      (run) => {
        if (this.#pressed) this.#waiting = run;
        else run();
      },
    );
    this.on(root.transcript.linesChanged, (kind) => this.#onLinesChanged(kind));
    this.on(root.ui.scrollToTime, (t) => this.scrollToTime(t));
  }

  // ---- rendering -------------------------------------------------------------------------------

  /** Rebuilds the list, then the action bar, the pill and the pause menu's placement. */
  render(): void {
    if (!this.hasStore) return;
    // A render of the reactions' that waited runs now, as theirs (it renders and keeps watching).
    if (this.#waiting) {
      this.#renderWaiting();
      return;
    }
    const root = this.store;
    const t = root.transcript;
    const sel = t.selection;
    const status = root.status.status;
    const recording = status?.recording ?? true;
    const failure = status?.error ?? null;
    // A scroll of the user's not told yet counts before the rebuild chooses what to keep.
    if (this.#hold.userMoved()) this.#userScrolled();
    this.#hold.goal = this.#rebuildGoal();
    this.#hold.beforeRebuild();
    const markup = renderList({
      lines: t.lines,
      spanMap: t.spanMap,
      sel: { hasSelection: sel.hasSelection, selStart: sel.selStart, hiEff: sel.hiEff, unending: sel.unending },
      pending: root.activeSpan.pending,
      liveEdge: t.live && (recording || failure !== null || root.capture.suspended !== null),
      suspended: root.capture.suspended,
      failure,
      expandedSpans: this.expandedSpans,
      expandedChatter: this.expandedChatter,
      openSpanId: root.ui.openSpanId,
      sessions: (id) => root.agents.summaries.get(id),
      pauseMenuOpen: this.pauseMenuOpen,
      inert: (i) => this.#controls.inert(i),
      selectionBox: (body) => this.#controls.selectionBox(body),
      reserve: (i, inBox) => this.#hold.reserve(i, inBox),
    });
    this.#controls.clearHint();
    const focused = this.#focusedKey();
    setHtml(this.list, markup);
    this.#hold.afterRebuild();
    this.#restoreFocus(focused);
    if (this.#ticked) this.#applyWave();
    const notice = root.capture.isPaused || failure !== null ? 'transcript.consent.notRecording' : 'transcript.consent.notice';
    const noticeEl = this.#consent.querySelector('[data-field="notice"]');
    if (noticeEl) noticeEl.textContent = text(notice);
    // A row the user expanded or folded moves the end under a still pointer: the list follows the
    // end only while it still sits at its bottom. What the back end changes at the end (a meeting
    // box, the live edge) leaves following as it was, so the next line still goes to the end.
    const showsNewLine = this.#shown.count !== t.lines.length || this.#shown.last !== t.lines.at(-1);
    if (this.#foldsChanged && !this.#endAfterRender && !showsNewLine) this.autoScroll = this.#atBottom();
    this.#foldsChanged = false;
    // The action bar shows or hides with the selection, and the list's bottom padding with it:
    // the goal is put back at once, so the frame that shows the new padding has the end in view
    // while the list follows.
    const selecting = this.list.classList.contains('is-selecting');
    this.#controls.updateBar();
    if (this.list.classList.contains('is-selecting') !== selecting) this.#hold.pin();
    this.#updatePill();
    this.#placePauseMenu();
    this.#shown = { count: t.lines.length, last: t.lines.at(-1) };
    // The new line takes the list to the end, unless following ended before its render came (a
    // span opened by the click whose release the render waited for).
    if (this.#endAfterRender) {
      this.#endAfterRender = false;
      if (this.autoScroll) this.#hold.keepEnd();
    }
    this.#scheduleViewport();
  }

  // ---- keeping the view across a rebuild -------------------------------------------------------

  /**
   * What the rebuild keeps in place: the row a click asked for, unless the list follows today's
   * live end (the selection the click starts grows the list's bottom padding for the action bar,
   * and the live edge stays in view above it); the rows in view when the user just expanded or
   * folded a row; the row being centred; the end while the list follows (even when the list
   * fitted before); else the rows in view.
   */
  #rebuildGoal(): ViewGoal {
    if (this.#held) return this.autoScroll && this.store.transcript.live ? END : this.#held;
    if (this.#foldsChanged) {
      this.#hold.release();
      return this.#hold.sampleRows();
    }
    const goal = this.#hold.goal;
    if (goal && 'find' in goal) return goal;
    if (this.autoScroll) return END;
    return this.#hold.sampleRows();
  }

  /**
   * Keeps `row` where it is across the rebuild that `change` causes (the first click of a
   * selection puts the selection box's head above it). Following the end stays as it was: a list
   * that follows goes to the end with the next line.
   */
  keepInPlace(row: HTMLElement, change: () => void): void {
    if (this.#hold.userMoved()) this.#userScrolled();
    this.#held = this.#hold.rowGoal(row);
    try {
      change();
      // A render that waited for the click's release shows the change too.
      this.#renderWaiting();
    } finally {
      this.#held = null;
    }
  }

  // ---- a press held on the list ----------------------------------------------------------------

  /**
   * The primary button is pressed on a row or a control of the list, or on the action bar (rebuilt
   * with the list): until it is released, a render the reactions ask for (a new line, any change
   * of what the list shows) waits, since the rebuild would take the pressed element away and the
   * release would then make no click. The waiting render runs once the click is handled (at its
   * end, or in a task after the release when the click lands elsewhere or none comes); a render
   * the pane itself asks for meanwhile (the pause menu's keys) runs at once and brings it along.
   */
  #press(): void {
    this.#pressed = true;
    for (const type of RELEASES) window.addEventListener(type, this.#released, true);
  }

  readonly #released = (e: Event): void => {
    // The window's own blur, not an element's heard on the way down.
    if (e.type === 'blur' && e.target !== window) return;
    for (const type of RELEASES) window.removeEventListener(type, this.#released, true);
    this.#pressed = false;
    if (this.#waiting) {
      setTimeout(() => {
        if (!this.#pressed) this.#renderWaiting();
      }, 0);
    }
  };

  /** Runs the render that waited for a release, if any. */
  #renderWaiting(): void {
    const run = this.#waiting;
    this.#waiting = null;
    run?.();
  }

  /**
   * Runs `change`, a change of the page's layout that may move the list's position (the span
   * panel's slide measures the layout it ends in, where the list may be clamped): the position it
   * leaves is the page's, so following the end stays as it was.
   */
  pageMoves(change: () => void): void {
    if (this.#hold.userMoved()) this.#userScrolled();
    try {
      change();
    } finally {
      this.#hold.ownPosition();
    }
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

  // ---- the keyboard ----------------------------------------------------------------------------

  /** What has the focus in the list, to find it again after a rebuild. */
  #focusedKey(): FocusKey {
    const el = document.activeElement;
    if (!(el instanceof HTMLElement) || !this.list.contains(el)) return null;
    if (el.matches(ROWS)) return { row: el.dataset.idx ?? 'live' };
    if (el.matches('.nb-chatter')) return { chatter: el.dataset.key! };
    if (el.matches(LIVE_CONTROL)) return { live: true };
    if (el.matches(PAUSE_ITEMS)) return { control: `${PAUSE_ITEMS}[data-minutes="${el.dataset.minutes}"]` };
    return null;
  }

  #row(key: string | null): HTMLElement | null {
    if (key === null) return null;
    return this.list.querySelector<HTMLElement>(key === 'live' ? '.nb-listening-line' : `.nb-line[data-idx="${key}"]`);
  }

  /**
   * After a rebuild: the roving row takes the tab stop (the remembered one, else the last row,
   * where the list opens), and what had the focus gets it back; a line folded away meanwhile
   * hands it to the row that holds it.
   */
  #restoreFocus(focused: FocusKey): void {
    let roving = this.#row(this.#rovingKey);
    if (!roving) {
      const rows = this.list.querySelectorAll<HTMLElement>(ROWS);
      roving = rows[rows.length - 1] ?? null;
      this.#rovingKey = roving ? (roving.dataset.idx ?? 'live') : null;
    }
    roving?.setAttribute('tabindex', '0');
    if (!focused) return;
    let target: HTMLElement | null;
    if ('live' in focused) {
      target = this.list.querySelector<HTMLElement>(LIVE_CONTROL) ?? this.#row('live');
    } else if ('control' in focused) {
      target = this.list.querySelector<HTMLElement>(focused.control);
    } else if ('chatter' in focused) {
      target = [...this.list.querySelectorAll<HTMLElement>('.nb-chatter')].find((c) => c.dataset.key === focused.chatter) ?? null;
    } else {
      target = this.#row(focused.row);
      if (!target && focused.row !== 'live') {
        const i = Number(focused.row);
        target =
          [...this.list.querySelectorAll<HTMLElement>('.nb-chatter')].findLast(
            (c) => Number(c.dataset.lo) <= i && i <= Number(c.dataset.hi),
          ) ?? roving;
      }
    }
    target?.focus({ preventScroll: true });
  }

  /** Gives a row the list's tab stop. */
  #rove(row: HTMLElement): void {
    const key = row.dataset.idx ?? 'live';
    if (key === this.#rovingKey && row.tabIndex === 0) return;
    const old = this.#row(this.#rovingKey);
    if (old && old !== row) old.setAttribute('tabindex', '-1');
    row.setAttribute('tabindex', '0');
    this.#rovingKey = key;
  }

  /**
   * Up and Down move between the rows, Enter and Space do what a click on the row does, Escape
   * clears the selection (with the pause menu open, the pane's own handler closes the menu).
   */
  #onKey(e: KeyboardEvent): void {
    if (!this.hasStore || e.altKey || e.ctrlKey || e.metaKey) return;
    const target = e.target as HTMLElement;
    if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && target.matches(PAUSE_ITEMS)) {
      e.preventDefault();
      this.#menuKeys(true);
      const items = [...this.list.querySelectorAll<HTMLElement>(PAUSE_ITEMS)];
      items[items.indexOf(target) + (e.key === 'ArrowUp' ? -1 : 1)]?.focus({ preventScroll: true });
      return;
    }
    if (e.key === 'Escape') {
      const sel = this.store.transcript.selection;
      if (this.pauseMenuOpen || !sel.hasSelection) return;
      sel.clear();
      e.preventDefault();
      return;
    }
    if (!target.matches(ROWS)) return;
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      const rows = [...this.list.querySelectorAll<HTMLElement>(ROWS)];
      const next = rows[rows.indexOf(target) + (e.key === 'ArrowUp' ? -1 : 1)];
      if (!next) return;
      next.focus({ preventScroll: true });
      next.scrollIntoView({ block: 'nearest' });
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      if (!e.repeat) this.#clickAt(target);
    }
  }

  /** Escape anywhere in the pane closes an open pause menu and hands the focus to Pause. */
  #onPaneKey(e: KeyboardEvent): void {
    if (e.key !== 'Escape' || !this.pauseMenuOpen || !this.hasStore) return;
    e.preventDefault();
    this.#menuKeys(true);
    this.#closePauseMenu();
  }

  /**
   * Whether the keyboard works the pause controls: a click that no pointer made (Enter, Space),
   * an arrow key in the menu and Escape turn it on, a pointer pressed in the list turns it off.
   * While on, the focused pause control shows its ring (the list's class `is-menu-keys`).
   */
  #menuKeys(on: boolean): void {
    this.list.classList.toggle('is-menu-keys', on);
  }

  /** Closes the pause menu and hands the focus to Pause. */
  #closePauseMenu(): void {
    this.pauseMenuOpen = false;
    this.render();
    this.list.querySelector<HTMLElement>(PAUSE_BUTTON)?.focus({ preventScroll: true });
  }

  // ---- clicks ----------------------------------------------------------------------------------

  /** A press of the first button in the pane (its count: 1 for the first of a run of presses). */
  #onPressOfRun(e: MouseEvent): void {
    if (e.button !== 0) return;
    const target = e.target as Element;
    if (e.detail <= 1) {
      this.#firstPress = this.#aimedAt(target);
      this.#dropRest = false;
      return;
    }
    if (!this.#dropRest) this.#dropRest = this.#missesFirstAim(target);
    if (this.#dropRest) dropInput(e);
  }

  /** The first press of a run of presses outside the pane: the rest of it aims at nothing here. */
  readonly #pressElsewhere = (e: MouseEvent): void => {
    if (e.button !== 0 || e.detail > 1 || (e.target instanceof Node && this.contains(e.target))) return;
    this.#firstPress = 'elsewhere';
    this.#dropRest = false;
  };

  /** What a press on `target` aims at: a row or box of the list, else a control of the pane. */
  #aimedAt(target: Element): { find: () => Element | null; top: number } | null {
    const inList = this.list.contains(target);
    const el = target.closest<HTMLElement>(inList ? AIMED : AIMED_OUTSIDE);
    if (!el || !this.contains(el)) return null;
    const sel = inList ? anchorSelector(el) : null;
    return { find: sel === null ? () => el : () => this.list.querySelector(sel), top: el.getBoundingClientRect().top };
  }

  /**
   * Whether a later press of the run, on `target`, misses what the first aimed at: that moved by
   * 1 px or more, went away or was hidden, or something else lies over it now.
   */
  #missesFirstAim(target: Element): boolean {
    const first = this.#firstPress;
    if (first === null) return false;
    if (first === 'elsewhere') return true;
    const el = first.find();
    return !el || !el.contains(target) || Math.abs(el.getBoundingClientRect().top - first.top) >= 1;
  }

  #onClick(e: MouseEvent): void {
    const target = e.target as Element;
    // A button pressed with Enter or Space clicks with no count.
    if (e.detail === 0 && target.closest(`${LIVE_CONTROL}, ${PAUSE_ITEMS}`)) this.#menuKeys(true);
    this.#clickAt(target);
    this.#renderWaiting();
  }

  #clickAt(target: Element): void {
    if (!this.hasStore) return;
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
        if (this.pauseMenuOpen) this.list.querySelector<HTMLElement>(PAUSE_ITEMS)?.focus({ preventScroll: true });
        break;
      case 'pause': {
        // Pause keeps the focus until the live edge shows the pause; then Resume takes it.
        this.#closePauseMenu();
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
        this.#foldsChanged = true;
        this.render();
        break;
      case 'open-span':
        if (spanId) root.spans.openDetail(spanId);
        break;
      case 'open-session':
        if (spanId) root.spans.openDetail(spanId, false, el.dataset.session);
        break;
      case 'open-output':
        if (el.dataset.path) openAgentOutput(root.agents, el.dataset.path);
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
    this.#foldsChanged = true;
    this.render();
  }

  // ---- following the end -----------------------------------------------------------------------

  #onLinesChanged(kind: LinesChange): void {
    if (kind === 'load') {
      this.#rovingKey = null;
      this.expandedSpans.clear();
      this.expandedChatter.clear();
      this.#hold.forget();
      this.autoScroll = true;
      this.#hold.goal = END;
      this.render();
      this.scrollToEnd();
    } else if (this.autoScroll) {
      const lines = this.store.transcript.lines;
      this.#hold.goal = END;
      if (this.#shown.count === lines.length && this.#shown.last === lines.at(-1)) this.#hold.keepEnd();
      else this.#endAfterRender = true;
    } else if (kind === 'append') {
      this.newCount += 1;
      this.#updatePill();
    }
  }

  /** Goes to the end and keeps it there while rows take their heights. */
  scrollToEnd(): void {
    this.#hold.toEnd();
    this.newCount = 0;
    this.#updatePill();
  }

  #atBottom(): boolean {
    return this.#hold.atBottom(BOTTOM_TOLERANCE);
  }

  #onScroll(): void {
    // Rows laid out late change the height under a still position and fire a scroll too, the
    // pane's own scrolls fire one, and so does a clamp: only a move of the user's counts.
    if (this.#hold.userMoved()) this.#userScrolled();
    this.#scheduleViewport();
  }

  /**
   * The user scrolled down (the wheel, End, Page Down) with the list already at its bottom, where
   * it cannot move: as a scroll of theirs that ends there, it makes the list follow.
   */
  #scrolledAtBottom(): void {
    if (!this.autoScroll && this.#atBottom()) this.#userScrolled();
  }

  /** The user scrolled: the list follows the end while at its bottom, else keeps the rows in view. */
  #userScrolled(): void {
    this.#hold.release();
    this.autoScroll = this.#atBottom();
    if (this.autoScroll) this.newCount = 0;
    this.#updatePill();
    this.#hold.goal = this.autoScroll ? END : this.#hold.sampleRows();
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
    count.textContent = this.newCount > 0 ? text('transcript.newCount', { count: formatNumber(this.newCount) }) : '';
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

  /**
   * Centres the row of the line nearest the instant (or what holds it), smoothly, as far as the
   * list allows, and keeps it so, in view in every frame, while the list is rebuilt, its rows take
   * their heights and its layout changes (the span panel opened on the span slides in after this
   * call and narrows the list), until the user scrolls or asks for the live end. The list no
   * longer follows, also when the row sits at its end: new lines count on the pill.
   */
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
    const day = t.day;
    const l = this.list;
    const find = (): HTMLElement | null => {
      if (t.day !== day || !t.lines[best]) return null;
      let el: HTMLElement | null = l.querySelector(`[data-idx="${best}"]`);
      const span = t.spanMap[best];
      if (!el && span) {
        el = [...l.querySelectorAll<HTMLElement>('.nb-span-box[data-span]')].find((b) => b.dataset.span === span.id) ?? null;
      }
      if (!el) {
        const rows = [...l.querySelectorAll<HTMLElement>('.nb-chatter')];
        el = rows.findLast((r) => Number(r.dataset.lo) <= best && best <= Number(r.dataset.hi)) ?? null;
      }
      return el;
    };
    if (!find()) return;
    if (this.#hold.userMoved()) this.#userScrolled();
    this.autoScroll = false;
    this.#updatePill();
    this.#hold.centre(find);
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
