// The markup of the transcript list: the day's lines as blocks (saved spans as boxes, the
// meeting under way, the selection box, the lines outside all of them folded into chatter rows
// with quiet gaps) and, at the end of today, the live edge. A pure function of its input; the
// pane rebuilds the list from it on every render.
import {
  button,
  fileChip,
  icon,
  lineRow,
  listeningWave,
  popover,
  popoverItem,
  popoverLabel,
  timeChip,
  titlePill,
} from '../atoms.ts';
import { html, type Html } from '../html.ts';
import { PAUSE_CHOICES } from '../stores/capture_store.ts';
import { formatTime, formatTimeSeconds, pluralText, text } from '../texts.ts';
import type { AgentSpanSummary, PendingSpan, Span, Suspension, TranscriptLine } from '../types.ts';
import { compareInstants, instantMs } from '../util.ts';

/** A chatter run of fewer lines than this folds as one row. */
export const FOLD_LINES = 50;
/** A chatter run whose first and last starts are at most this far apart folds as one row. */
export const FOLD_SPAN_MS = 3_600_000;
/** Lines kept unfolded just above the live edge. */
export const LIVE_TAIL = 5;
/** A longer gap between two shown chatter lines gets a quiet row. */
export const QUIET_GAP_MS = 300_000;

/** The selection as the list needs it. */
export interface ListSelection {
  readonly hasSelection: boolean;
  readonly selStart: number | null;
  readonly hiEff: number;
  readonly unending: boolean;
}

export interface ListInput {
  lines: readonly TranscriptLine[];
  spanMap: readonly (Span | null)[];
  sel: ListSelection;
  /** Meetings under way, by start (empty unless today and recording). */
  pending: readonly PendingSpan[];
  /**
   * The live edge is shown: today, while the back end records, capture is paused or skips a
   * meeting, or recording failed.
   */
  liveEdge: boolean;
  suspended: Suspension | null;
  /** The recording failure the back end reports, or null. */
  failure: string | null;
  expandedSpans: ReadonlySet<string>;
  expandedChatter: ReadonlySet<string>;
  openSpanId: string | null;
  sessions: (spanId: string) => AgentSpanSummary | undefined;
  pauseMenuOpen: boolean;
  /** Whether a line row is inert (a selection has begun and the line offers nothing). */
  inert: (index: number) => boolean;
  /**
   * The content height a line row reserves until it is laid out (the height it was last
   * measured at), by its index and whether it sits in a box; none keeps the style sheet's estimate.
   */
  reserve?: (index: number, inBox: boolean) => number | undefined;
  /** The selection box around its line rows (and live edge). */
  selectionBox: (body: Html) => Html;
}

/** A folded chatter run or one clock hour of it. */
export interface FoldNode {
  key: string;
  lo: number;
  hi: number;
  /** The row of earlier lines above the live tail. */
  earlier: boolean;
  children: FoldNode[] | null;
}

const time = (t: string) => formatTimeSeconds(t);

/** The local clock hour a start falls in, as a whole number of hours. */
function clockHourOf(ms: number): number {
  return Math.floor((ms - new Date(ms).getTimezoneOffset() * 60_000) / 3_600_000);
}

/** Folds the chatter lines lo..hi: one node, split into clock hours when long and busy. */
export function foldRun(lines: readonly TranscriptLine[], lo: number, hi: number, earlier = false): FoldNode {
  const key = `${lines[lo].t}@0`;
  const long = hi - lo + 1 >= FOLD_LINES && instantMs(lines[hi].t) - instantMs(lines[lo].t) > FOLD_SPAN_MS;
  if (!long) return { key, lo, hi, earlier, children: null };
  const children: FoldNode[] = [];
  let a = lo;
  for (let i = lo + 1; i <= hi + 1; i++) {
    if (i <= hi && clockHourOf(instantMs(lines[i].t)) === clockHourOf(instantMs(lines[a].t))) continue;
    children.push({ key: `${lines[a].t}@1`, lo: a, hi: i - 1, earlier: false, children: null });
    a = i;
  }
  return { key, lo, hi, earlier, children };
}

/** "3 lines · 10:00:00 – 10:02:00": a stretch's count and times. */
export function stretchLabel(lines: readonly TranscriptLine[], lo: number, hi: number): string {
  const count = hi - lo + 1;
  const first = `${pluralText('transcript.lines', count)} · ${time(lines[lo].t)}`;
  return count > 1 ? `${first} – ${time(lines[hi].t)}` : first;
}

class ListRenderer {
  readonly #in: ListInput;
  readonly #out: Html[] = [];
  #boxEmitted = false;

  constructor(input: ListInput) {
    this.#in = input;
  }

  render(): Html {
    const { lines, sel, pending, liveEdge } = this.#in;
    const n = lines.length;
    if (n === 0) {
      this.#emptyDay();
      return html`${this.#out}`;
    }
    const pendingReachedEnd = this.#walk();
    if (!pendingReachedEnd) {
      const allAfter = pending.length > 0 && pending.every((p) => compareInstants(p.ts_start, lines[n - 1].t) > 0);
      if (allAfter && !sel.hasSelection) {
        this.#pendingBox(pending[0], 0, -1, liveEdge);
        return html`${this.#out}`;
      }
      if (liveEdge && !sel.unending) this.#out.push(this.#liveEdge(false));
    }
    if (sel.unending) this.#selectionBox();
    return html`${this.#out}`;
  }

  /** A day without lines: an open-ended selection, else the meeting under way, else the live edge. */
  #emptyDay(): void {
    const { sel, pending, liveEdge } = this.#in;
    if (sel.hasSelection && sel.unending) this.#selectionBox();
    else if (pending.length > 0) this.#pendingBox(pending[0], 0, -1, liveEdge);
    else if (liveEdge) this.#out.push(this.#liveEdge(false));
    else this.#out.push(html`<div class="nb-empty-day">${text('transcript.emptyDay')}</div>`);
  }

  #selected(i: number): boolean {
    const { sel } = this.#in;
    return sel.hasSelection && sel.selStart !== null && i >= sel.selStart && i <= sel.hiEff;
  }

  /** Walks the lines; true when a pending box took the lines up to the end. */
  #walk(): boolean {
    const { lines, spanMap, sel, pending, liveEdge } = this.#in;
    const n = lines.length;
    const lastSpanned = spanMap.findLastIndex((s) => s !== null);
    const isPending = (i: number) =>
      i > lastSpanned && !this.#selected(i) && pending.some((p) => compareInstants(p.ts_start, lines[i].t) <= 0);
    let m = 0;
    while (m < n) {
      if (spanMap[m] === null && !isPending(m)) {
        let hi = m;
        while (hi + 1 < n && spanMap[hi + 1] === null && !isPending(hi + 1)) hi++;
        const boxBefore = this.#boxEmitted;
        this.#run(m, hi, hi === n - 1 && liveEdge);
        m = !boxBefore && this.#boxEmitted ? Math.max(hi, sel.hiEff) + 1 : hi + 1;
      } else if (this.#selected(m) && !this.#boxEmitted) {
        this.#selectionBox();
        m = sel.hiEff + 1;
      } else if (spanMap[m] !== null) {
        const span = spanMap[m]!;
        let hi = m - 1;
        while (hi + 1 < n && spanMap[hi + 1] === span && !this.#selected(hi + 1)) hi++;
        if (hi < m) {
          m++;
          continue;
        }
        this.#spanBox(span, m, hi);
        m = hi + 1;
      } else {
        // The meeting under way holds the lines from here; a selection that starts later keeps
        // its own box, and the walk goes on after it.
        const meeting = pending.find((p) => compareInstants(p.ts_start, lines[m].t) <= 0)!;
        const stop = sel.hasSelection && !this.#boxEmitted && sel.selStart !== null && sel.selStart > m;
        const hi = stop ? sel.selStart! - 1 : n - 1;
        this.#pendingBox(meeting, m, hi, hi === n - 1 && liveEdge && !sel.unending);
        if (hi === n - 1) return true;
        m = hi + 1;
      }
    }
    return false;
  }

  /** A chatter run; at the live edge everything but the last few lines folds as earlier lines. */
  #run(lo: number, hi: number, atLiveEdge: boolean): void {
    const { lines } = this.#in;
    if (!atLiveEdge) {
      this.#node(foldRun(lines, lo, hi), 0);
    } else if (hi - lo + 1 > LIVE_TAIL) {
      this.#node(foldRun(lines, lo, hi - LIVE_TAIL, true), 0);
      this.#plain(hi - LIVE_TAIL + 1, hi);
    } else {
      this.#plain(lo, hi);
    }
  }

  #node(node: FoldNode, depth: number): void {
    const { sel, expandedChatter } = this.#in;
    const has = sel.hasSelection && sel.selStart !== null;
    if (has && node.lo >= sel.selStart! && node.hi <= sel.hiEff) {
      this.#selectionBox();
      return;
    }
    if (has && sel.hiEff < node.lo) this.#selectionBox();
    const expanded = expandedChatter.has(node.key);
    const overlaps = has && node.lo <= sel.hiEff && node.hi >= sel.selStart!;
    this.#out.push(this.#chatterRow(node, depth, expanded, expanded && overlaps));
    if (!expanded) {
      if (has && node.hi >= sel.selStart!) this.#selectionBox();
      return;
    }
    if (node.children) for (const child of node.children) this.#node(child, depth + 1);
    else this.#plain(node.lo, node.hi);
  }

  #chatterRow(node: FoldNode, depth: number, expanded: boolean, locked: boolean): Html {
    const { lines } = this.#in;
    const label = node.earlier
      ? pluralText('transcript.chatterEarlier', node.hi - node.lo + 1)
      : stretchLabel(lines, node.lo, node.hi);
    const classes = ['nb-chatter', depth > 0 && 'nb-chatter--hour', expanded && 'is-expanded'].filter(Boolean).join(' ');
    const lockedAttrs = locked && html` disabled title="${text('transcript.chatterLocked')}"`;
    return html`<button type="button" class="${classes}" data-act="toggle-chatter" data-key="${node.key}" data-lo="${node.lo}" data-hi="${node.hi}" data-depth="${depth}" aria-expanded="${expanded}"${lockedAttrs}><span class="nb-chatter-rule"></span><span class="nb-chatter-label">${label}</span>${icon('chevron-right', { classes: 'nb-chatter-chevron' })}<span class="nb-chatter-rule"></span></button>`;
  }

  /** Plain line rows with quiet rows in the long gaps; a selected line brings the selection box. */
  #plain(lo: number, hi: number): void {
    const { lines } = this.#in;
    let prev = -1;
    for (let i = lo; i <= hi; i++) {
      if (this.#selected(i)) {
        this.#selectionBox();
        prev = -1;
        continue;
      }
      if (prev >= 0 && prev === i - 1) {
        const gap = instantMs(lines[i].t) - instantMs(lines[prev].t);
        if (gap > QUIET_GAP_MS) {
          const min = Math.round(gap / 60_000);
          this.#out.push(html`<div class="nb-quiet"><span class="nb-quiet-rule"></span><span class="nb-quiet-label">${text('transcript.quiet', { min })}</span><span class="nb-quiet-rule"></span></div>`);
        }
      }
      this.#out.push(this.#row(i, false));
      prev = i;
    }
  }

  #row(i: number, inBox: boolean): Html {
    const reserve = this.#in.reserve?.(i, inBox);
    return lineRow(this.#in.lines[i], i, {
      classes: this.#in.inert(i) ? 'is-inert' : undefined,
      style: reserve === undefined ? undefined : `contain-intrinsic-block-size: auto ${reserve}px`,
    });
  }

  /** The line rows lo..hi of a box. */
  #rows(lo: number, hi: number): Html[] {
    const rows: Html[] = [];
    for (let i = lo; i <= hi; i++) rows.push(this.#row(i, true));
    return rows;
  }

  #selectionBox(): void {
    const { sel, lines, liveEdge } = this.#in;
    if (this.#boxEmitted || !sel.hasSelection || sel.selStart === null) return;
    this.#boxEmitted = true;
    const rows = this.#rows(sel.selStart, Math.min(sel.hiEff, lines.length - 1));
    const live = sel.unending && liveEdge && this.#liveEdge(true);
    this.#out.push(this.#in.selectionBox(html`${rows}${live}`));
  }

  #spanBox(span: Span, lo: number, hi: number): void {
    const { lines, openSpanId, expandedSpans } = this.#in;
    const open = span.id === openSpanId;
    const expanded = !open && expandedSpans.has(span.id);
    const classes = ['nb-span-box', open && 'nb-span-box--open', expanded && 'is-expanded'].filter(Boolean).join(' ');
    const buttons =
      !open &&
      html`<span class="nb-span-actions">${button({
        label: text(expanded ? 'transcript.spanCollapse' : 'transcript.spanEdit'),
        variant: 'ghost',
        size: 'sm',
        attrs: { type: 'button', 'data-act': 'toggle-span', 'aria-expanded': String(expanded) },
      })}${button({ label: text('transcript.spanOpen'), variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-act': 'open-span' } })}</span>`;
    const head = html`<div class="nb-span-head">${titlePill(span.title)}<span class="nb-span-meta">${stretchLabel(lines, lo, hi)}</span>${buttons}</div>`;
    this.#out.push(
      html`<div class="${classes}" data-span="${span.id}">${head}${this.#sessionChips(span.id)}${expanded && this.#rows(lo, hi)}</div>`,
    );
  }

  #sessionChips(spanId: string): Html | false {
    const summary = this.#in.sessions(spanId);
    if (!summary || summary.sessions.length === 0) return false;
    const reveal = text('agents.outputs.reveal');
    const chips = summary.sessions.map((s) => {
      const busy = s.status === 'running' || s.status === 'starting';
      const name = s.name || text('spanPanel.sessionUnnamed');
      const files = s.outputs.map((p) => fileChip(p, { revealLabel: reveal }));
      return html`<div class="nb-session-chip"><button type="button" class="nb-session-open" data-act="open-session" data-session="${s.id}">${busy && html`<span class="nb-chip-dot"></span>`}<span class="nb-session-name">${name}</span></button>${files.length > 0 && html`<span class="nb-session-files">${files}</span>`}</div>`;
    });
    return html`<div class="nb-span-sessions">${chips}</div>`;
  }

  /** The meeting under way over lines lo..hi (none when hi < lo), with the live edge when asked. */
  #pendingBox(p: PendingSpan, lo: number, hi: number, withLive: boolean): void {
    const head = html`<div class="nb-span-head">${titlePill(p.title)}<span class="nb-span-meta">${text('span.pending.live')}</span></div>`;
    const rows = hi >= lo ? this.#rows(lo, hi) : [];
    this.#out.push(
      html`<div class="nb-span-box nb-span-box--pending">${head}${rows}${withLive && this.#liveEdge(true)}</div>`,
    );
  }

  #liveEdge(inBox: boolean): Html {
    const { suspended, lines } = this.#in;
    if (suspended) {
      const until = suspended.until;
      const chip = timeChip(until ? formatTime(until) : '–');
      const title =
        suspended.kind === 'event'
          ? text('transcript.pause.skipping', { title: suspended.title })
          : text('transcript.pause.paused');
      const sub = until
        ? text('transcript.pause.startsAgainAt', { time: formatTime(until) })
        : text('transcript.pause.startsAgainAfterResume');
      const label = text(suspended.kind === 'event' ? 'transcript.pause.recordAnyway' : 'transcript.pause.resume');
      const resume = button({
        label,
        variant: 'ghost',
        size: 'sm',
        attrs: { type: 'button', 'data-act': 'resume' },
        prefixHtml: icon('play', { classes: 'nb-btn-ico' }),
      });
      return html`<div class="nb-line nb-listening-line is-stopped" tabindex="-1">${chip}${icon('mic-off', { classes: 'nb-live-ico' })}<span class="nb-live-body"><span class="nb-live-title">${title}</span><span class="nb-live-sub">${sub}</span></span>${resume}</div>`;
    }
    if (this.#in.failure !== null) {
      // A failure has no time to show: no time chip.
      return html`<div class="nb-line nb-listening-line is-stopped is-failed" tabindex="-1">${icon('mic-off', { classes: 'nb-live-ico' })}<span class="nb-live-body"><span class="nb-live-title">${text('transcript.failed')}</span><span class="nb-live-sub" dir="auto">${this.#in.failure}</span></span></div>`;
    }
    const last = lines.at(-1);
    const chip = timeChip(time(last ? last.t : new Date().toISOString()), { live: true });
    const menuOpen = !inBox && this.#in.pauseMenuOpen;
    const pause =
      !inBox &&
      html`<span class="nb-flex-1"></span><span class="nb-popover-anchor nb-pause-anchor">${button({
        label: text('transcript.pause.action'),
        variant: 'ghost',
        size: 'sm',
        attrs: { type: 'button', 'data-act': 'pause-menu', 'aria-haspopup': 'menu', 'aria-expanded': String(menuOpen) },
        prefixHtml: icon('pause', { classes: 'nb-btn-ico' }),
      })}${menuOpen && this.#pauseMenu()}</span>`;
    const classes = ['nb-line', 'nb-listening-line', menuOpen && 'is-menu-open'].filter(Boolean).join(' ');
    return html`<div class="${classes}" tabindex="-1">${chip}${icon('mic', { classes: 'nb-live-ico' })}${listeningWave()}<span class="nb-live-title">${text('transcript.listening')}</span>${pause}</div>`;
  }

  #pauseMenu(): Html {
    const items = PAUSE_CHOICES.map((min) => {
      const label =
        min === null
          ? text('transcript.pause.untilResume')
          : min === 60
            ? text('transcript.pause.forHour')
            : text('transcript.pause.forMinutes', { min });
      return popoverItem({ label, attrs: { role: 'menuitem', 'data-act': 'pause', 'data-minutes': min === null ? '' : min } });
    });
    return popover(html`${popoverLabel(text('transcript.pause.menuLabel'))}${items}`, { classes: 'nb-pause-menu' });
  }
}

/** The list's markup for one render. */
export function renderList(input: ListInput): Html {
  return new ListRenderer(input).render();
}
