// The pointer while the span panel slides. The slide moves the whole main view (the transcript
// list with its rows and scroll bar, the action bar and the "Jump to live" pill, the minimap,
// the panel), so that a press lands on whatever the slide brought under the pointer: while it
// slides, none of it takes the pointer. Its controls do not highlight under the pointer (the
// main view's class `is-sliding`, app.css) and a press or click aimed there is dropped, never
// handed to what lies under the pointer once the slide rests; the wheel still scrolls the list.
// Once the slide rests a press works at once, except the rest of a double (or triple) click
// begun before the layout moved: what its first press aimed at has moved away. The panel takes
// no press or click until the pointer moves after the slide (a press at another point, as a
// touch screen's tap, is a move): a pointer that stood still while
// the panel slid in aimed at what lay there before (the "Open" that opened it), so no later
// click of it, however slow, reaches the control the slide brought under it (a Delete button);
// the list's rows, the minimap and the action bar are not held back. The list's scroll bar,
// which WebKit presses before the page hears of the press, stays away from the slide's start
// until the pointer moves or a key is pressed after the slide (`is-pointer-still`). Keys are
// untouched: a control worked from the keyboard during the slide works (its click has no count).
//
// The slide starts when the shell starts its animations and ends when the last of them fires
// "finish" or "cancel" (a new toggle cancels them and starts a slide of its own).
// Main thread (the page's one thread).

import { dropInput } from '../util.ts';

/** Events that press the pointer, with the press's count: 1, 2 for a double click's second, …. */
const PRESSES = ['pointerdown', 'mousedown'] as const;
/** What a press becomes (the context menu comes with the press itself); no count from keys. */
const CLICKS = ['click', 'dblclick', 'auxclick', 'contextmenu'] as const;

export class SlideInput {
  readonly #view: HTMLElement;
  readonly #area: HTMLElement;
  readonly #panel: HTMLElement;
  /** The slide under way (a token of its own), or null while the main view rests. */
  #slide: object | null = null;
  /** Counts the layout's moves under the pointer: every slide's start and every slide's end. */
  #moves = 0;
  /** `#moves` at the first press of the latest sequence of presses (a double click's first). */
  #sequenceMoves = 0;
  /** Where the pointer was last seen, in screen pixels. */
  #pointer: { x: number; y: number } | null = null;
  /** The pointer has not moved since the latest slide began (the panel takes none of its presses). */
  #still = false;

  /**
   * `view` is the main view, which carries the classes; `area` holds it and is what the pointer
   * finds where the slide moves nothing that takes it; `panel` is the span panel's host. Presses,
   * clicks, moves and keys are watched on `host` before any element inside it hears of them.
   */
  constructor(host: HTMLElement, view: HTMLElement, area: HTMLElement, panel: HTMLElement) {
    this.#view = view;
    this.#area = area;
    this.#panel = panel;
    for (const type of PRESSES) host.addEventListener(type, (e) => this.#onPress(e), { capture: true });
    for (const type of CLICKS) host.addEventListener(type, (e) => this.#onClick(e), { capture: true });
    host.addEventListener('pointermove', (e) => this.#onMove(e), { capture: true, passive: true });
    host.addEventListener('keydown', () => this.#pointerMoved(), { capture: true, passive: true });
  }

  /** Whether the slide is under way. */
  get sliding(): boolean {
    return this.#slide !== null;
  }

  /**
   * A slide starts with these animations (none: nothing slides); one under way before ends now,
   * its animations cancelled by the new toggle.
   */
  begin(animations: readonly Animation[]): void {
    if (this.#slide) this.#end();
    if (animations.length === 0) return;
    const slide = {};
    this.#slide = slide;
    this.#moves++;
    this.#still = true;
    this.#view.classList.add('is-sliding', 'is-pointer-still');
    let running = animations.length;
    for (const a of animations) {
      let settled = false;
      const settle = () => {
        if (settled) return;
        settled = true;
        running--;
        if (running === 0 && this.#slide === slide) this.#end();
      };
      a.addEventListener('finish', settle);
      a.addEventListener('cancel', settle);
    }
  }

  #end(): void {
    this.#slide = null;
    this.#moves++;
    this.#view.classList.remove('is-sliding');
  }

  #onPress(e: MouseEvent): void {
    // A press away from where the pointer stood moved it (a touch screen's tap comes with no move).
    // Only the pointer events tell where: a mouse event gives whole pixels where they give the
    // pointer's fraction of one (Chromium), and would count a still pointer as moved.
    if (e.type === 'pointerdown') this.#moved(e);
    // WebKit gives a press's pointer event the count of its mouse event; where that count is 0,
    // the mouse event that follows judges the press.
    const counted = e.detail > 0 || e.type === 'mousedown';
    if (counted && e.detail <= 1) this.#sequenceMoves = this.#moves;
    if (this.#aimed(e) && (this.sliding || (counted && this.#sequenceMoves !== this.#moves) || this.#heldOnPanel(e))) dropInput(e);
  }

  #onClick(e: MouseEvent): void {
    if (e.detail === 0) return;
    if (this.#aimed(e) && (this.sliding || this.#sequenceMoves !== this.#moves || this.#heldOnPanel(e))) dropInput(e);
  }

  /** A move to another point (the web view also repeats the pointer's place after a layout). */
  #onMove(e: PointerEvent): void {
    this.#moved(e);
  }

  /** Where the pointer is now: a point other than the one last seen is a move. */
  #moved(e: MouseEvent): void {
    const was = this.#pointer;
    this.#pointer = { x: e.screenX, y: e.screenY };
    if (!was || was.x !== e.screenX || was.y !== e.screenY) this.#pointerMoved(true);
  }

  /** The pointer moved (`pointer`) or a key was pressed. */
  #pointerMoved(pointer = false): void {
    if (this.sliding) return;
    this.#view.classList.remove('is-pointer-still');
    if (pointer) this.#still = false;
  }

  #aimed(e: Event): boolean {
    return e.target instanceof Node && this.#area.contains(e.target);
  }

  /** Aimed at the panel by a pointer that has stood still since the slide began. */
  #heldOnPanel(e: Event): boolean {
    return this.#still && e.target instanceof Node && this.#panel.contains(e.target);
  }
}
