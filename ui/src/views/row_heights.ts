// The heights the transcript list's line rows were measured at, for the rows of the next rebuild
// to reserve. The web view (WebKit) lays out each new row at an estimated height
// (`content-visibility: auto`) until its next rendering step lays out the rows near the view:
// each rebuilt line row reserves the height it was last measured at, for whether it sits in a
// box and at the list's width (else the nearest width it was measured at), as its
// `contain-intrinsic-block-size`, so that the rows near the view hold their places from the
// rebuild on; a row never measured keeps the style sheet's estimate. Used by the view's hold
// (transcript_hold.ts), which hands it what its ResizeObserver is told.
// Main thread (the page's one thread).
import type { TranscriptLine } from '../types.ts';

/** The class of the rows laid out late, whose heights are remembered. */
export const LINE_ROW = 'nb-line';
/** Widths a row's height is remembered at (the panel closed, open, and one more). */
const WIDTHS_KEPT = 3;

/** Whether a row's content is laid out (not skipped by `content-visibility: auto`). */
function laidOut(row: HTMLElement): boolean {
  const child = row.firstElementChild;
  return !child || typeof child.checkVisibility !== 'function' || child.checkVisibility({ contentVisibilityAuto: true });
}

interface Measured {
  text: string;
  sizes: { width: number; height: number }[];
}

export class RowHeights {
  readonly #list: HTMLElement;
  /** The line a row shows. */
  readonly #line: (index: number) => TranscriptLine | undefined;
  /** Border-box heights of line rows by start and place (in a box or not), per list width. */
  #heights = new Map<string, Measured>();
  /** A line row's vertical padding and borders (the estimate is of its content). */
  #rowFrame: number | null = null;
  /** The list's width for this rebuild. */
  #width = 0;

  constructor(list: HTMLElement, line: (index: number) => TranscriptLine | undefined) {
    this.#list = list;
    this.#line = line;
  }

  /** Call before building a rebuild's markup: the width its rows are measured at. */
  beforeRebuild(): void {
    this.#width = this.#list.clientWidth;
  }

  /**
   * The content height line `index` reserves in its rebuilt row, when it was measured: at the
   * list's width, else at the nearest width it was measured at. A row that turns out as high as
   * it reserved does not change size when it is laid out, so it is measured only when it differs;
   * its height at another width stays the better guess.
   */
  reserve(index: number, inBox: boolean): number | undefined {
    const line = this.#line(index);
    if (!line || this.#rowFrame === null) return undefined;
    const m = this.#entry(line, inBox);
    if (!m || m.sizes.length === 0) return undefined;
    const w = this.#width;
    const best = m.sizes.reduce((a, b) => (Math.abs(b.width - w) < Math.abs(a.width - w) ? b : a));
    return Math.max(0, Math.round((best.height - this.#rowFrame) * 100) / 100);
  }

  /** Forgets every height (another day). */
  forget(): void {
    this.#heights.clear();
  }

  #key(line: TranscriptLine, inBox: boolean): string {
    return `${line.t}|${inBox ? 1 : 0}`;
  }

  #entry(line: TranscriptLine, inBox: boolean): Measured | undefined {
    const m = this.#heights.get(this.#key(line, inBox));
    return m && m.text === line.text ? m : undefined;
  }

  /** Remembers the heights of the line rows laid out at the list's width now. */
  record(entries: ResizeObserverEntry[]): void {
    const width = this.#list.clientWidth;
    for (const e of entries) {
      const row = e.target as HTMLElement;
      if (!row.classList.contains(LINE_ROW) || row.dataset.idx === undefined) continue;
      const line = this.#line(Number(row.dataset.idx));
      if (!line) continue;
      if (this.#rowFrame === null) {
        const cs = getComputedStyle(row);
        this.#rowFrame =
          parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom) + parseFloat(cs.borderTopWidth) + parseFloat(cs.borderBottomWidth);
      }
      // A row not laid out shows what it reserved, which tells nothing.
      if (!laidOut(row)) continue;
      const height = e.borderBoxSize?.[0]?.blockSize ?? row.getBoundingClientRect().height;
      const inBox = row.parentElement !== this.#list;
      let m = this.#entry(line, inBox);
      if (m?.sizes[0]?.width === width && m.sizes[0].height === height) continue;
      if (!m) this.#heights.set(this.#key(line, inBox), (m = { text: line.text, sizes: [] }));
      m.sizes = [{ width, height }, ...m.sizes.filter((s) => s.width !== width)].slice(0, WIDTHS_KEPT);
    }
  }
}
