// Keeps what the user sees of the transcript list in place. The pane rebuilds the list on every
// render; the web view (WebKit) lays out each new row at an estimated height
// (`content-visibility: auto`) until its next rendering step lays out the rows near the view, and
// it has no scroll anchoring. So:
// - each rebuilt line row reserves the height it was last measured at (row_heights.ts): the rows
//   near the view hold their places from the rebuild on;
// - the view has one goal: the end while the list follows the live transcript, rows that must
//   not move (those in view, or the line a click selected), or a row to centre (a scroll to a
//   time: a smooth scroll takes it to the middle as far as the list allows; a change of the
//   layout that moves it moves the list by as much, so that on screen the row moves only with
//   that scroll, and a clamp of the list that gets longer again before the frame is painted, as
//   rebuilt rows take their heights, is undone). It is put back right after each rebuild, and
//   again in the same frame whenever rows take their own heights or the list changes size: from
//   a ResizeObserver callback, which runs after layout and before the frame is painted, so no
//   frame shows the rows out of place;
// - the row of the last scroll to a time, once it has been in view (or from the scroll's start,
//   when it shows on screen then, as the box of a span the user opened with a click does, also
//   below the view where the pill and the action bar float), stays in view whatever the goal (a
//   list that gets lower moves at once as far as keeps it there), until the user scrolls, folds a
//   row or asks for the end.
// Which moves of the list's position are the user's: every move the hold did not make itself,
// except the clamp of the position when the list gets shorter than it, the page's own smooth
// scroll to a row (the user's input in the list stops that scroll first, so no move of it is
// taken for the user's) and a move the page's layout makes that the pane takes as its own
// (`ownPosition`). A scroll of the user's changes the goal (the pane decides to what); while a
// turn of the wheel up scrolls the list the end is not put back (that would stop it), until
// the list rests or the end is asked for.
import type { TranscriptLine } from '../types.ts';
import { LINE_ROW, RowHeights } from './row_heights.ts';

/** The rows that can hold the view in place, in the order they are shown (none inside another). */
const ANCHOR_ROWS = '.nb-line[data-idx], .nb-listening-line, .nb-chatter';
/** Rows in view kept as anchors, so that one survives a rebuild that folds others away. */
const MAX_ANCHORS = 24;
/** Frames a smooth scroll may stand still short of its row before it is started again. */
const STALL_FRAMES = 3;
/** Smooth scrolls started again before the list goes to the row at once. */
const STALL_TRIES = 3;
/** Frames a turn of the wheel may take to start moving the list before it counts as at rest. */
const WHEEL_START_FRAMES = 10;

/** Where the view should be. */
export type ViewGoal =
  | { readonly end: true }
  | { readonly rows: readonly { readonly sel: string; top: number }[] }
  | CentreGoal
  | null;

/**
 * A row to centre, found again after every rebuild. `target` is the position that centres it as
 * far as the list allows, `moving` tells that the page's smooth scroll there is under way, and
 * `offset` is where the row's top lay in the list's content when the goal was last put back.
 */
export type CentreGoal = {
  readonly find: () => HTMLElement | null;
  target: number | null;
  moving: boolean;
  offset: number | null;
};

export const END: ViewGoal = { end: true };

/** A selector that finds `row` again in the rebuilt list. */
export function anchorSelector(row: HTMLElement): string {
  if (row.classList.contains('nb-span-box')) return `.nb-span-box[data-span="${CSS.escape(row.dataset.span ?? '')}"]`;
  if (row.classList.contains('nb-chatter')) return `.nb-chatter[data-key="${CSS.escape(row.dataset.key ?? '')}"]`;
  if (row.classList.contains('nb-listening-line')) return '.nb-listening-line';
  return `.nb-line[data-idx="${row.dataset.idx}"]`;
}

/** What the hold asks of the pane. */
export interface HoldHost {
  /** The line a row shows. */
  line(index: number): TranscriptLine | undefined;
  /** The user scrolled (a change of position that the page did not make). */
  userScrolled(): void;
}

export class ViewHold {
  #goal: ViewGoal = END;
  readonly #list: HTMLElement;
  readonly #host: HoldHost;
  readonly #resize: ResizeObserver;
  /** The heights the line rows were measured at, for the rebuilt rows to reserve. */
  readonly #rows: RowHeights;
  /** The scroll position the hold last saw or set, the centred row's place in the content then, and the list's heights. */
  #at = 0;
  #atOffset: number | null = null;
  #heights0 = { scroll: 0, client: 0 };
  /** The user's input that may scroll the list, till the list rests after it; else null. */
  #input: object | null = null;
  /**
   * The row of the last scroll to a time (found again after every rebuild), kept in view whatever
   * the goal once it has been in view, or from the scroll's start when it was on screen then
   * (`seen`), until the user scrolls or the end is asked for.
   */
  #keep: { find: () => HTMLElement | null; seen: boolean } | null = null;
  /** The goal whose smooth scroll is being watched. */
  #watching: object | null = null;
  /** The user's input that scrolls the list away from its end, till the list rests (the end is not put back meanwhile); else null. */
  #scrollingUp: object | null = null;
  /**
   * Where the user's input under way asks the list to go down to (`to`: the wheel's notches down
   * from where the list was, End: past any end), and whether that reached the list's end as it was
   * when asked (`end`); till the list rests after the input, or a scroll up.
   */
  #down: { to: number; end: boolean } | null = null;
  /**
   * Where the list was before a clamp while a row is centred (and the row's place in the content
   * then), till the frame that shows the clamp is painted: the list may grow again before (rows
   * taking their heights after a rebuild), and the row then goes back to where it was on screen.
   * `shown`: that frame's rendering is under way (its layout's callbacks may still use the place);
   * a task after it comes once the clamp is on screen, where the place no longer counts.
   */
  #clamped: { from: number; offset: number; shown: boolean } | null = null;
  /** True while the hold handles a ResizeObserver callback (after a frame's layout, before it is painted). */
  #inFrame = false;

  constructor(list: HTMLElement, host: HoldHost) {
    this.#list = list;
    this.#host = host;
    this.#rows = new RowHeights(list, (i) => host.line(i));
    this.#resize = new ResizeObserver((entries) => this.#resized(entries));
  }

  // ---- the heights of the rows -----------------------------------------------------------------

  /** Call before building a rebuild's markup: the width its rows are measured at. */
  beforeRebuild(): void {
    this.#rows.beforeRebuild();
  }

  /** The content height line `index` reserves in its rebuilt row, when it was measured. */
  reserve(index: number, inBox: boolean): number | undefined {
    return this.#rows.reserve(index, inBox);
  }

  /** Forgets every height and the row kept in view (another day). */
  forget(): void {
    this.#rows.forget();
    this.#keep = null;
  }

  // ---- the goal --------------------------------------------------------------------------------

  get goal(): ViewGoal {
    return this.#goal;
  }

  /** A new goal ends the page's smooth scroll towards the row of the one before (it stops). */
  set goal(goal: ViewGoal) {
    if (goal !== this.#goal) {
      this.#stopGliding(false);
      this.#atOffset = null;
      this.#clamped = null;
    }
    this.#goal = goal;
  }

  /** The rows in view now, with their places on screen (the first that survives a rebuild holds). */
  sampleRows(): ViewGoal {
    const l = this.#list;
    const rows = l.querySelectorAll<HTMLElement>(ANCHOR_ROWS);
    const box = l.getBoundingClientRect();
    const top = box.top + l.clientTop;
    const bottom = top + l.clientHeight;
    // The first row whose bottom is below the list's top.
    let lo = 0;
    let hi = rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (rows[mid].getBoundingClientRect().bottom <= top) lo = mid + 1;
      else hi = mid;
    }
    const out: { sel: string; top: number }[] = [];
    for (let i = lo; i < rows.length && out.length < MAX_ANCHORS; i++) {
      const r = rows[i].getBoundingClientRect();
      if (out.length > 0 && r.top >= bottom) break;
      out.push({ sel: anchorSelector(rows[i]), top: r.top });
    }
    return out.length > 0 ? { rows: out } : null;
  }

  /** A goal that keeps one row where it is now. */
  rowGoal(row: HTMLElement): ViewGoal {
    return { rows: [{ sel: anchorSelector(row), top: row.getBoundingClientRect().top }] };
  }

  /**
   * Centres the row `find` gives (found again after every rebuild), smoothly, as far as the list
   * allows; a smooth scroll of the page's or of the wheel still under way is stopped first, and
   * the user's input before it is over. A row on screen now (the box of a span the user opened
   * with a click) is kept in view from now on: one that shows only in the bottom padding, where
   * the pill and the action bar float, moves into the view at once, before the frame is painted
   * (the smooth scroll takes its first step only in the next frame).
   */
  centre(find: () => HTMLElement | null): void {
    this.#stopGliding(true);
    this.#endInput();
    this.goal = { find, target: null, moving: false, offset: null };
    const el = find();
    this.#keep = { find, seen: el !== null && this.#onScreen(el) };
    this.pin();
  }

  /**
   * The list goes to its end and keeps it there, at once: a smooth scroll still under way (the
   * page's own towards a row, or a turn of the wheel) is stopped first, since the web view would
   * go on with it and take the list away from the end it was just asked to keep. The user's
   * input before it is over: a change of layout that moves the list from now on (a resize) is
   * the page's, as for any list that follows.
   */
  toEnd(): void {
    this.#stopGliding(true);
    this.#endInput();
    this.goal = END;
    this.#keep = null;
    this.pin();
  }

  /**
   * A new line while the list follows: the end is kept, but a turn of the wheel up under way goes
   * on (the end is put back once the list rests, if it still follows then); the user's input stays
   * theirs.
   */
  keepEnd(): void {
    this.goal = END;
    this.pin();
  }

  /** The row kept in view since a scroll to a time is no longer kept (the user scrolled). */
  release(): void {
    this.#keep = null;
  }

  /**
   * Stops the page's own smooth scroll towards a row, and with `wheel` a turn of the wheel, under
   * way: a position set stops it, so the list is moved by a pixel and back in the same task (no
   * frame shows that pixel). Where the page's scroll stopped is the page's position.
   */
  #stopGliding(wheel: boolean): void {
    const goal = this.#goal;
    const own = goal !== null && 'find' in goal && goal.moving;
    const wheeling = wheel && this.#scrollingUp !== null;
    if (own) goal.moving = false;
    if (wheel) this.#scrollingUp = null;
    if (!own && !wheeling) return;
    const l = this.#list;
    const p = l.scrollTop;
    l.scrollTop = p >= 1 ? p - 1 : p + 1;
    l.scrollTop = p;
    if (own) this.#see();
  }

  atBottom(tolerance: number): boolean {
    const l = this.#list;
    return l.scrollHeight - l.scrollTop - l.clientHeight < tolerance;
  }

  /** Call after a rebuild: watches the new rows and puts the goal back. */
  afterRebuild(): void {
    const l = this.#list;
    this.#resize.disconnect();
    this.#resize.observe(l);
    for (const child of l.children) {
      this.#resize.observe(child);
      if (!child.classList.contains(LINE_ROW)) {
        for (const row of child.querySelectorAll(':scope > .nb-line[data-idx]')) this.#resize.observe(row);
      }
    }
    this.pin();
  }

  stop(): void {
    this.#resize.disconnect();
  }

  /** Puts the goal back now, as far as the list can scroll. */
  pin(): void {
    const l = this.#list;
    const goal = this.goal;
    if (goal && 'end' in goal) {
      this.#pinEnd();
    } else if (goal && 'rows' in goal) {
      for (const a of goal.rows) {
        const row = l.querySelector(a.sel);
        if (!row) continue;
        const moved = row.getBoundingClientRect().top - a.top;
        if (Math.abs(moved) >= 0.5) l.scrollTop += moved;
        // The row kept in view moves the list: the held row keeps the place that leaves it.
        const before = l.scrollTop;
        if (this.#keepInView()) a.top -= l.scrollTop - before;
        break;
      }
    } else if (goal) {
      this.#pinCentre(goal);
    }
    this.#see();
  }

  #pinEnd(): void {
    if (this.#scrollingUp !== null) return;
    const l = this.#list;
    if (l.scrollHeight - l.clientHeight - l.scrollTop >= 0.5) l.scrollTop = l.scrollHeight;
  }

  /** Where `el`'s top lies in the list's content (which no scroll changes). */
  #offsetOf(el: HTMLElement): number {
    const l = this.#list;
    return el.getBoundingClientRect().top - l.getBoundingClientRect().top - l.clientTop + l.scrollTop;
  }

  /** Whether `el` shows in the list's box (also in its bottom padding, where the pill and the action bar float). */
  #onScreen(el: HTMLElement): boolean {
    const l = this.#list;
    const top = this.#offsetOf(el);
    const height = el.getBoundingClientRect().height;
    return height > 0 && top < l.scrollTop + l.clientHeight && top + height > l.scrollTop;
  }

  /** The height of the list's view above its bottom padding (where the pill and the action bar float). */
  #seen(): number {
    const l = this.#list;
    return l.clientHeight - (parseFloat(getComputedStyle(l).paddingBottom) || 0);
  }

  /** The position that centres `el` in the view above the bottom padding, and the list's last position. */
  #centring(el: HTMLElement): { want: number; max: number } {
    const l = this.#list;
    const max = l.scrollHeight - l.clientHeight;
    const want = this.#offsetOf(el) - (this.#seen() - el.getBoundingClientRect().height) / 2;
    return { want, max };
  }

  /**
   * Keeps the row of the last scroll to a time in view once it has been (or from the scroll's
   * start, when it was on screen then), until the user scrolls or the end is asked for: when it
   * is not wholly in view (above the list's bottom padding, where the pill and the action bar
   * float), as in a list that got lower, the list moves at once as far as puts it there. True
   * when the list moved.
   */
  #keepInView(): boolean {
    const keep = this.#keep;
    const el = keep?.find();
    if (!keep || !el) return false;
    const l = this.#list;
    const top = this.#offsetOf(el);
    const height = el.getBoundingClientRect().height;
    const seen = this.#seen();
    const before = l.scrollTop;
    // A row higher than the view is in view while it fills part of it.
    const tall = height > seen;
    const inView = tall ? top < before + seen && top + height > before : top >= before - 0.5 && top + height <= before + seen + 0.5;
    if (!keep.seen) {
      keep.seen = inView;
      return false;
    }
    if (inView) return false;
    const above = top < before;
    l.scrollTop = above !== tall ? top : top + height - seen;
    return Math.abs(l.scrollTop - before) >= 0.5;
  }

  #pinCentre(goal: CentreGoal): void {
    const l = this.#list;
    const el = goal.find();
    if (!el) return;
    // The layout moved the row (the rows above it grow while the list narrows, faster than the
    // smooth scroll goes): the list moves by as much at once, so that on screen the row moves
    // only with the scroll that centres it and never leaves the view on the way.
    const offset = this.#offsetOf(el);
    // A layout since the hold last saw the list (a rebuild's) may have clamped it; a move of
    // anything else's (the smooth scroll's next step) makes an earlier clamp's place stale.
    if (this.#clampedNow()) this.#clampedAt(this.#at, this.#atOffset!);
    else if (Math.abs(l.scrollTop - this.#at) >= 0.5) this.#clamped = null;
    // A clamp already on screen (this runs in a task after the frame that showed it) stays: the
    // row is not taken back in one go (the smooth scroll centres it from where it was seen).
    if (this.#clamped?.shown && !this.#inFrame) this.#clamped = null;
    let anchored = false;
    const clamped = this.#clamped;
    if (clamped !== null) {
      // A clamp earlier in this frame: back to where the list was then, as far as it now goes.
      const before = l.scrollTop;
      const want = clamped.from + offset - clamped.offset;
      l.scrollTop = want;
      anchored = Math.abs(l.scrollTop - before) >= 0.5;
      if (Math.abs(l.scrollTop - want) < 0.5) this.#clamped = null;
    } else if (goal.offset !== null && Math.abs(offset - goal.offset) >= 0.5) {
      const before = l.scrollTop;
      l.scrollTop = before + offset - goal.offset;
      anchored = Math.abs(l.scrollTop - before) >= 0.5;
    }
    goal.offset = offset;
    if (this.#keepInView()) anchored = true;
    const { want, max } = this.#centring(el);
    const target = Math.min(Math.max(0, want), Math.max(0, max));
    // A smooth scroll under way goes on, unless the list was just moved (which ends it).
    if (goal.moving && !anchored && goal.target !== null && Math.abs(target - goal.target) < 1) return;
    goal.target = target;
    if (Math.abs(l.scrollTop - target) < 1) {
      this.#arrived(goal);
      return;
    }
    goal.moving = true;
    l.scrollTo({ top: target, behavior: 'smooth' });
    this.#watch(goal);
  }

  /**
   * Sees a smooth scroll to a row arrive: the web view may stop one short (when the list changes
   * size under it), so one that stands still for a few frames is started again, and after a few
   * such tries the list goes as near as it can at once.
   */
  #watch(goal: CentreGoal): void {
    if (this.#watching === goal) return;
    this.#watching = goal;
    const l = this.#list;
    let last = l.scrollTop;
    let still = 0;
    let tries = 0;
    const frame = () => {
      if (this.goal !== goal || !goal.moving || goal.target === null) {
        if (this.#watching === goal) this.#watching = null;
        return;
      }
      const p = l.scrollTop;
      if (Math.abs(p - goal.target) < 1) {
        this.#arrived(goal);
        this.#watching = null;
        return;
      }
      still = p === last ? still + 1 : 0;
      last = p;
      if (still >= STALL_FRAMES) {
        still = 0;
        if (++tries > STALL_TRIES) {
          // As near as the list goes.
          l.scrollTop = goal.target;
          this.#see();
          goal.moving = false;
          this.#watching = null;
          return;
        }
        l.scrollTo({ top: goal.target, behavior: 'smooth' });
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }

  /**
   * The list is at the row's centring position (within a pixel): the page's smooth scroll there
   * is over. The web view may still be on its way towards where it was sent before (the target
   * moved onto the list's position while the layout changed) or take a last sub-pixel step: it is
   * stopped here, or that step would count as the user's scroll and end the centring.
   */
  #arrived(goal: CentreGoal): void {
    if (goal.moving && this.#goal === goal) this.#stopGliding(false);
    goal.moving = false;
    this.#see();
  }

  // ---- scrolls ---------------------------------------------------------------------------------

  /**
   * Whether the list's position moved since the hold last saw it for a reason other than the
   * page: its own scrolls, a clamp when the list got shorter and its smooth scroll towards the
   * row to centre do not count. A user's scroll found here is seen (it does not count again).
   */
  userMoved(): boolean {
    return this.#pending() !== 0;
  }

  /**
   * The user's input in the list ends the centring of a row: the page's smooth scroll stops
   * where it is, and the row stays where it is on screen.
   */
  endCentring(): void {
    const goal = this.#goal;
    if (!goal || !('find' in goal)) return;
    this.#stopGliding(false);
    const el = goal.find();
    this.goal = el ? this.rowGoal(el) : this.sampleRows();
  }

  /** Takes the list's position now as the page's own: a move to it is not the user's. */
  ownPosition(): void {
    this.#see();
  }

  /** Remembers the list's position and heights as the hold sees them now (and a clamp since it last did). */
  #see(): void {
    const l = this.#list;
    if (this.#clampedNow()) this.#clampedAt(this.#at, this.#atOffset!);
    const goal = this.#goal;
    this.#at = l.scrollTop;
    this.#atOffset = goal && 'find' in goal ? goal.offset : null;
    this.#heights0 = { scroll: l.scrollHeight, client: l.clientHeight };
  }

  /**
   * A user's input in the list that scrolls it: a turn of the wheel, a scrolling key, a press on
   * the list itself (its scroll bar) held till its release, a touch. What moves the list from then
   * until it rests after the input is the user's. It ends the centring of a row. With `up` (the wheel up,
   * Page Up, Home: away from the end) the web view scrolls the list smoothly over the next
   * frames, a few pixels at first, and a position set meanwhile stops that scroll: while the list
   * follows and its layout moves (the span panel's slide, new lines), putting the end back in
   * every frame would swallow the turn, so the end is not put back until the list rests (or the
   * end is asked for); the scroll events decide on the way whether the list still follows.
   * `downBy` is how far the input asks the list to go down (a turn of the wheel down: its pixels;
   * End: Infinity). A scroll down that asks for the list's end and rests there is the user's
   * scroll that ends at the bottom, also where rows taking their heights shortened the list under
   * it (the last moves to the end are then clamps, which are not the user's).
   */
  userInput(up = false, pressed = false, downBy = 0): void {
    this.endCentring();
    const input = {};
    this.#input = input;
    // A scroll away from the end under way goes on under the new input.
    if (up || this.#scrollingUp !== null) this.#scrollingUp = input;
    const l = this.#list;
    if (up) {
      this.#down = null;
    } else if (downBy > 0) {
      const to = (this.#down?.to ?? l.scrollTop) + downBy;
      this.#down = { to, end: this.#down?.end === true || to >= l.scrollHeight - l.clientHeight - 0.5 };
    }
    let down = pressed;
    if (pressed) {
      const release = () => {
        down = false;
        window.removeEventListener('pointerup', release, true);
        window.removeEventListener('pointercancel', release, true);
      };
      window.addEventListener('pointerup', release, true);
      window.addEventListener('pointercancel', release, true);
    }
    let last = l.scrollTop;
    let moved = false;
    let still = 0;
    const frame = () => {
      if (this.#input !== input) return;
      const p = l.scrollTop;
      moved ||= p !== last;
      still = p === last ? still + 1 : 0;
      last = p;
      if (down || still < (moved ? STALL_FRAMES : WHEEL_START_FRAMES)) {
        requestAnimationFrame(frame);
        return;
      }
      const asksEnd = this.#down?.end === true;
      this.#endInput();
      if (this.#scrollingUp === input) {
        this.#scrollingUp = null;
        this.pin();
      }
      if (asksEnd && this.atBottom(1)) this.#host.userScrolled();
    };
    requestAnimationFrame(frame);
  }

  /** No input of the user's is under way any more. */
  #endInput(): void {
    this.#input = null;
    this.#down = null;
  }

  /**
   * The user's move of the position since the hold last saw it (0 for none); marks it seen. A
   * clamp (the list got shorter than the position it was at, which now is its last) and the
   * page's smooth scroll to a row are the page's; so is a move that comes with a change of the
   * list's heights while no input of the user's is under way (a change of layout the hold has
   * not seen yet).
   */
  #pending(): number {
    const l = this.#list;
    const p = l.scrollTop;
    const delta = p - this.#at;
    const before = this.#at;
    const laidOut = this.#heights0.scroll !== l.scrollHeight || this.#heights0.client !== l.clientHeight;
    this.#see();
    if (Math.abs(delta) < 0.5) return 0;
    const max = l.scrollHeight - l.clientHeight;
    if (before >= max + 0.5 && p >= max - 1) return 0;
    const goal = this.goal;
    if (goal && 'find' in goal && goal.moving) {
      if (goal.target !== null && Math.abs(p - goal.target) < 1) this.#arrived(goal);
      return 0;
    }
    if (laidOut && this.#input === null) return 0;
    return delta;
  }

  /**
   * Whether the list was clamped since the hold last saw it, while a row is centred: it got
   * shorter than the position it was at, which now is its last.
   */
  #clampedNow(): boolean {
    const goal = this.#goal;
    if (!goal || !('find' in goal) || this.#atOffset === null) return false;
    const l = this.#list;
    const max = l.scrollHeight - l.clientHeight;
    return this.#at >= max + 0.5 && l.scrollTop >= max - 1 && this.#at - l.scrollTop >= 0.5;
  }

  /**
   * Remembers where the list was before a clamp (and the centred row's place in the content then)
   * till the frame that shows it is painted: the first clamp of a frame counts. One found in a
   * frame's layout callbacks is shown in that frame; one found elsewhere, in the next frame (whose
   * callbacks come first). The frame after forgets it; a task before that finds it shown and
   * forgets it (`#pinCentre`): a timer set in the frame would come only after the tasks already
   * waiting, a line's among them.
   */
  #clampedAt(from: number, offset: number): void {
    // One shown already, found again outside the frame's layout callbacks, is a later frame's.
    const was = this.#clamped;
    if (was !== null && (!was.shown || this.#inFrame)) return;
    const clamped = { from, offset, shown: this.#inFrame };
    this.#clamped = clamped;
    const forget = () => {
      if (this.#clamped === clamped) this.#clamped = null;
    };
    if (clamped.shown) requestAnimationFrame(forget);
    else
      requestAnimationFrame(() => {
        clamped.shown = true;
        requestAnimationFrame(forget);
      });
  }

  #resized(entries: ResizeObserverEntry[]): void {
    this.#inFrame = true;
    try {
      this.#resizedInFrame(entries);
    } finally {
      this.#inFrame = false;
    }
  }

  #resizedInFrame(entries: ResizeObserverEntry[]): void {
    this.#rows.record(entries);
    const delta = this.#pending();
    if (delta === 0) {
      this.pin();
      return;
    }
    // A scroll of the user's that the scroll event has not told yet: the rows in view keep the
    // places the scroll gave them, and the pane then decides what to keep.
    const goal = this.goal;
    if (goal && 'rows' in goal) for (const a of goal.rows) a.top -= delta;
    else this.goal = null;
    this.pin();
    this.#host.userScrolled();
    if (this.goal && 'end' in this.goal) this.pin();
  }
}
