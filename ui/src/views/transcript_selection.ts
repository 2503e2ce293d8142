// The selection controls inside the transcript pane: the click rules on lines and on the
// listening line, the hover hints, the selection box, the floating action bar, and the join and
// purge confirmations. The selection itself lives in the transcript store; the active item and
// its commands in the active-item store.
import { button, icon, lineHint, titlePill } from '../atoms.ts';
import { html, setHtml, type Html } from '../html.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { Hint } from '../stores/selection_model.ts';
import { formatTimeSeconds, pluralText, text } from '../texts.ts';
import type { Span } from '../types.ts';
import { confirmDialog } from './confirm_dialog.ts';
import { stretchLabel } from './transcript_list.ts';

const time = (t: string) => formatTimeSeconds(t);

/**
 * A join button's label with the span's title in its own element, so that a long title alone is
 * cut: the dictionary text split at its "{name}" (a text without one is shown whole).
 */
function joinLabel(raw: string, name: string): Html {
  const at = raw.indexOf('{name}');
  if (at < 0) return html`<span class="nb-sel-join-part">${raw}</span>`;
  const before = raw.slice(0, at);
  const after = raw.slice(at + '{name}'.length);
  return html`${before && html`<span class="nb-sel-join-part">${before}</span>`}<span class="nb-sel-join-name" dir="auto">${name}</span>${after && html`<span class="nb-sel-join-part">${after}</span>`}`;
}

/** What the controls ask of the pane. */
export interface PaneHost {
  readonly root: AppStore;
  readonly list: HTMLElement;
  readonly bar: HTMLElement;
  render(): void;
  resetFolds(): void;
  scrollToEnd(): void;
  setAutoScroll(on: boolean): void;
  /** Keeps `row` where it is across the rebuild that `change` causes. */
  keepInPlace(row: HTMLElement, change: () => void): void;
  /** Whether the "Jump to live" pill is on screen. */
  pillVisible(): boolean;
}

export class SelectionControls {
  readonly #host: PaneHost;
  #hint: HTMLElement | null = null;
  #hintRow: Element | null = null;

  constructor(host: PaneHost) {
    this.#host = host;
  }

  get #root(): AppStore {
    return this.#host.root;
  }

  /** Whether capture is stopped (paused, skipping a meeting, or failing to record). */
  #stopped(): boolean {
    return this.#root.capture.isPaused || this.#root.status.status?.error !== undefined;
  }

  /** The span a line of an expanded span box can be shrunk to end at, or null. */
  shrinkTarget(index: number): Span | null {
    const t = this.#root.transcript;
    if (t.selection.selStart !== null) return null;
    const map = t.spanMap;
    const span = map[index];
    if (!span || span.open || index >= t.lines.length - 1) return null;
    return map[index + 1] === span ? span : null;
  }

  /** Whether a line row is rendered inert: a selection has begun and the line offers nothing. */
  inert(index: number): boolean {
    const sel = this.#root.transcript.selection;
    return sel.selStart !== null && sel.hintForLine(index) === undefined;
  }

  // ---- clicks ----------------------------------------------------------------------------------

  /** Clicks on the list that carry no action; true when handled here. */
  click(target: Element): boolean {
    const root = this.#root;
    const sel = root.transcript.selection;
    const box = target.closest<HTMLElement>('.nb-span-box[data-span]');
    if (box) {
      if (sel.selStart !== null) return true;
      const row = target.closest<HTMLElement>('.nb-line[data-idx]');
      const span = row && target.closest('.nb-line-hint') && this.shrinkTarget(Number(row.dataset.idx));
      if (span && row) {
        void root.spans.appendToSpan(span.id, root.transcript.lines[Number(row.dataset.idx)].t);
        this.clearHint();
      } else {
        root.spans.openDetail(box.dataset.span!);
      }
      return true;
    }
    if (target.closest('.nb-listening-line')) {
      if (!this.#stopped() && sel.clickListening() === 'started') {
        this.#host.setAutoScroll(true);
        this.#host.scrollToEnd();
      }
      this.clearHint();
      return true;
    }
    const row = target.closest<HTMLElement>('.nb-line[data-idx]');
    if (row) {
      // The line stays where it was clicked: the selection box's head goes in above it.
      this.#host.keepInPlace(row, () => sel.clickLine(Number(row.dataset.idx)));
      this.clearHint();
      return true;
    }
    return false;
  }

  /** The join buttons and the action bar's buttons. */
  act(action: string): boolean {
    const active = this.#root.activeSpan;
    switch (action) {
      case 'join-prev':
      case 'join-next':
        void this.#join(action === 'join-prev' ? 'prev' : 'next');
        return true;
      case 'save':
        void active.save().then(() => this.#host.resetFolds());
        return true;
      case 'discard':
        active.discard();
        return true;
      case 'endnow':
        void active.endNow();
        return true;
      case 'unending':
        // As from the listening line: the selection follows the live transcript, and so does the
        // list, from wherever it was (the pill that would count new lines is hidden while a
        // selection has begun).
        active.followLive();
        if (this.#root.transcript.selection.unending) {
          this.#host.setAutoScroll(true);
          this.#host.scrollToEnd();
        }
        return true;
      case 'purge':
        void this.#purge();
        return true;
      default:
        return false;
    }
  }

  async #join(side: 'prev' | 'next'): Promise<void> {
    const root = this.#root;
    const target = root.transcript.joinTargets[side];
    if (!target) return;
    const sel = root.transcript.selection;
    const at = side === 'prev' ? sel.endIso() : sel.startIso();
    const ok = await confirmDialog({
      message: text(side === 'prev' ? 'transcript.sel.extendPrevConfirm' : 'transcript.sel.startNextConfirm', {
        name: target.title,
        time: time(at),
      }),
      confirmLabel: text(side === 'prev' ? 'transcript.sel.extendPrevAction' : 'transcript.sel.startNextAction'),
    });
    if (!ok) return;
    // The selection is cleared once the span moved; a failure keeps it with the error.
    await root.activeSpan.join(side);
    if (!sel.hasSelection) this.#host.resetFolds();
  }

  async #purge(): Promise<void> {
    const root = this.#root;
    const active = root.activeSpan.active;
    if (!active || active.count === 0) return;
    const sel = root.transcript.selection;
    const start = sel.startIso();
    const end = sel.endIso();
    const range = active.count === 1 ? time(start) : `${time(start)} – ${time(end)}`;
    const ok = await confirmDialog({ message: pluralText('transcript.purge.confirm', active.count, { range }) });
    if (!ok) return;
    await root.capture.purgeRange(start, end);
    sel.clear();
    this.#host.resetFolds();
    await root.loadDay();
  }

  // ---- hints -----------------------------------------------------------------------------------

  /** Shows the hint for the row under the pointer (nothing over a hint itself). */
  hover(target: Element): void {
    if (target.closest('.nb-line-hint')) return;
    const row = target.closest('.nb-line');
    const found = row && this.#hintFor(row);
    if (row === this.#hintRow && this.#hint && found && this.#hint.dataset.hint === found.hint) return;
    this.clearHint();
    if (!row || !found) return;
    const el = document.createElement('template');
    setHtml(el, lineHint(text(`transcript.hint.${found.hint}`), { interactive: found.interactive }));
    const hint = el.content.firstElementChild as HTMLElement;
    hint.dataset.hint = found.hint;
    const anchor = row.querySelector(':scope > .nb-pause-anchor');
    row.insertBefore(hint, anchor);
    this.#hint = hint;
    this.#hintRow = row;
  }

  #hintFor(row: Element): { hint: Hint; interactive: boolean } | null {
    const sel = this.#root.transcript.selection;
    if (row.classList.contains('nb-listening-line')) {
      if (this.#stopped() || row.classList.contains('is-stopped')) return null;
      const hint = sel.hintForListening();
      return hint ? { hint, interactive: false } : null;
    }
    const idx = (row as HTMLElement).dataset.idx;
    if (idx === undefined) return null;
    if (row.closest('.nb-span-box[data-span]')) {
      return this.shrinkTarget(Number(idx)) ? { hint: 'shrinkToHere', interactive: true } : null;
    }
    const hint = sel.hintForLine(Number(idx));
    return hint ? { hint, interactive: false } : null;
  }

  clearHint(): void {
    this.#hint?.remove();
    this.#hint = null;
    this.#hintRow = null;
  }

  // ---- the selection box -----------------------------------------------------------------------

  /** The selection box around its rows: join buttons, the header with title, meta and error. */
  selectionBox(body: Html): Html {
    const root = this.#root;
    const t = root.transcript;
    const sel = t.selection;
    const { prev, next } = t.joinTargets;
    const join = (side: 'prev' | 'next', span: Span) => {
      const key = side === 'prev' ? 'transcript.sel.extendPrev' : 'transcript.sel.startNext';
      const full = text(key, { name: span.title });
      return button({
        label: '',
        size: 'sm',
        classes: `nb-sel-join nb-sel-join--${side}`,
        attrs: { type: 'button', 'data-act': `join-${side}`, title: full, 'aria-label': full },
        prefixHtml: html`${icon(side === 'prev' ? 'arrow-up' : 'arrow-down', { classes: 'nb-btn-ico' })}${joinLabel(text(key), span.title)}`,
      });
    };
    const title = root.activeSpan.active?.title ?? '';
    let meta: string;
    if (sel.unending) meta = text('transcript.meta.openEnded', { time: time(sel.startIso()) });
    else meta = stretchLabel(t.lines, sel.selStart!, sel.hiEff);
    const error =
      sel.error &&
      html`<span class="nb-sel-error" role="alert">${text('transcript.sel.failed', { error: sel.error })}</span>`;
    const classes = sel.unending ? 'nb-sel-box is-unending' : 'nb-sel-box';
    return html`<div class="${classes}">${next && join('next', next)}<div class="nb-sel-head">${titlePill(title)}<span class="nb-sel-meta">${meta}</span>${error}</div>${body}${prev && join('prev', prev)}</div>`;
  }

  // ---- the action bar --------------------------------------------------------------------------

  /** Fills, shows or hides the action bar after a render of the list. */
  updateBar(): void {
    const { list, bar } = this.#host;
    const active = this.#root.activeSpan.active;
    if (!active) {
      bar.hidden = true;
      bar.classList.remove('is-raised');
      list.classList.remove('is-selecting');
      return;
    }
    list.classList.add('is-selecting');
    const start = time(active.startIso);
    const lines = pluralText('transcript.lines', active.count);
    let sub: string;
    let buttons: Html;
    if (active.unending) {
      sub = text('transcript.ab.followsLive', { time: start, lines });
      buttons = html`${this.#barButton('transcript.ab.endNow', 'ghost', 'endnow')}${this.#barButton('transcript.ab.endAndSave', 'primary', 'save')}${this.#barButton('transcript.ab.discard', 'ghost', 'discard')}`;
    } else {
      sub = active.count === 1 ? `${lines} · ${start}` : `${lines} · ${start} – ${time(active.endIso)}`;
      buttons = html`${this.#barButton('transcript.ab.purge', 'danger', 'purge')}${this.#barButton('transcript.ab.followLive', 'ghost', 'unending', !active.canFollowLive)}${this.#barButton('transcript.ab.save', 'primary', 'save')}${this.#barButton('transcript.ab.discard', 'ghost', 'discard')}`;
    }
    setHtml(
      bar,
      html`<div class="nb-ab-info"><div class="nb-ab-title" dir="auto"></div><div class="nb-ab-sub">${sub}</div></div><div class="nb-ab-actions">${buttons}</div>`,
    );
    bar.querySelector('.nb-ab-title')!.textContent = active.title;
    bar.hidden = false;
    this.raise();
  }

  /** Lifts the bar above the "Jump to live" pill while both are on screen. */
  raise(): void {
    const { bar } = this.#host;
    bar.classList.toggle('is-raised', !bar.hidden && this.#host.pillVisible());
  }

  #barButton(key: string, variant: 'primary' | 'ghost' | 'danger', act: string, disabled = false): Html {
    return button({ label: text(key), variant, size: 'sm', disabled, attrs: { type: 'button', 'data-act': act } });
  }
}
