// `nb-span-panel`: the side panel of one saved span: its title, times and actions, its agent
// sessions as chips, the hero or the open session's conversation, the plan dock and the
// composer (or a notice when the open session has ended for good).
//
// The span panel (`views/span_panel.ts`) rebuilds only when another span is shown; a title edit
// updates the head in place, so the composer's draft and the stream's expanded groups stay. "Delete
// with transcript" takes the range before deleting: from `ts_start` to the last line's `t` (the
// back end's purge includes both ends), nothing for a span without lines. The stream
// (`agent_stream.ts`, grouping and markup in `stream_blocks.ts`) follows the agents store's
// `conversationRevision` and draws once per animation frame; the store's `conversationChanges`
// says which entries each event touched, so a frame groups only those and the new entries and
// draws again only the blocks they changed, each block keeping its element; blocks off screen are
// not laid out (`content-visibility: auto`). The composer (`agent_composer.ts`, markdown in
// `composer_markdown.ts`) leaves input-method composition alone, keeps the caret's offset when it
// redraws a line, makes a line block when the editor holds none, and clears only a message that
// was taken. Markdown from agents (`markdown_dialog.ts`) renders
// with raw HTML off; links in rendered markdown never navigate the page (web addresses go to the
// opener). Agent icons (`agent_icons.ts`) are our own small drawings.
import { button, chip, chipInput, icon } from '../atoms.ts';
import { html, setHtml } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import { copyText } from '../shell.ts';
import type { AppStore } from '../stores/app_store.ts';
import { formatDate, formatDateTime, formatDuration, formatTimeSeconds, pluralText, text } from '../texts.ts';
import type { Instant, SpanDetail } from '../types.ts';
import { confirmDialog } from './confirm_dialog.ts';

type StoreHost = HTMLElement & { store: AppStore };

/** The plain text of a span: title, times, then one line per transcript line. */
export function spanPlainText(detail: SpanDetail | null): string {
  if (!detail) return '';
  const { span, lines } = detail;
  const times = `${formatDateTime(span.ts_start)} — ${formatDateTime(span.ts_end)}`;
  const body = lines.map((l) => `${formatTimeSeconds(l.t)}  ${l.text}`).join('\n');
  return `${span.title}\n${times}\n\n${body}\n`;
}

/** The export's file name: the title with every run of other characters than [A-Za-z0-9_.-] as "_". */
export function exportFileName(title: string): string {
  return `${title.replace(/[^A-Za-z0-9_.-]+/g, '_')}.json`;
}

/**
 * What "delete with transcript" purges: from the span's start to its last line's start, both
 * included, as the back end's purge reads a range; null for a span without lines.
 */
export function transcriptRange(detail: SpanDetail): { start: Instant; end: Instant } | null {
  const last = detail.lines.at(-1);
  return last ? { start: detail.span.ts_start, end: last.t } : null;
}

function metaLine(detail: SpanDetail): string {
  const { ts_start: start, ts_end: end } = detail.span;
  return [
    formatDate(start, { weekday: 'long', month: 'short', day: 'numeric' }),
    `${formatTimeSeconds(start)} → ${formatTimeSeconds(end)}`,
    formatDuration(start, end),
    pluralText('transcript.lines', detail.lines.length),
  ].join(' · ');
}

export class SpanPanel extends ReactiveElement<AppStore> {
  editingSessionId: string | null = null;
  cancelEdit = false;
  #shownSpanId: string | null = null;

  constructor() {
    super();
    this.addEventListener('click', (e) => this.#onClick(e));
    this.addEventListener('mousedown', (e) => this.#onMouseDown(e));
    this.addEventListener('keydown', (e) => this.#onKeyDown(e));
    this.addEventListener('change', (e) => this.#onChange(e));
    this.addEventListener('focusout', (e) => this.#onFocusOut(e));
  }

  #part<E extends HTMLElement = HTMLElement>(selector: string): E | null {
    return this.querySelector<E>(selector);
  }

  protected observe(): void {
    const root = this.store;
    this.#shownSpanId = null;
    // The skeleton follows which span is shown, never the detail's other fields, so a title
    // edit keeps the composer's draft and the stream's expanded groups.
    this.react(
      () => {
        const detail = root.spans.detail;
        const panel = root.ui.panelSpanId;
        return panel !== null && detail !== null && detail.span.id === panel ? panel : null;
      },
      (spanId) => this.#skeleton(spanId),
    );
    this.auto(() => this.#drawHead());
    this.auto(() => this.#drawChips());
    this.auto(() => this.#drawBody());
    this.auto(() => this.#drawFoot());
    this.on(root.spans.focusTitle, () => {
      const title = this.#part<HTMLInputElement>('.nb-panel-title');
      title?.focus();
      title?.select();
    });
  }

  #skeleton(spanId: string | null): void {
    this.#shownSpanId = spanId;
    this.editingSessionId = null;
    this.cancelEdit = false;
    if (spanId === null) {
      this.replaceChildren();
      return;
    }
    const close = html`<button type="button" class="nb-panel-close" data-act="close" aria-label="${text('spanPanel.close')}" title="${text('spanPanel.close')}">${icon('panel-right')}</button>`;
    const small = (label: string, act: string, variant: 'danger' | 'ghost', classes?: string) =>
      button({ label, variant, size: 'sm', classes, attrs: { type: 'button', 'data-act': act } });
    setHtml(
      this,
      html`<section class="nb-panel">
        <header class="nb-panel-head">
          ${close}
          <div class="nb-panel-toprow"><input type="text" class="nb-panel-title" data-field="title" dir="auto" spellcheck="false"><span class="nb-panel-deletes nb-panel-act-right">${small(text('spanDetail.delete'), 'delete', 'danger')}${small(text('spanDetail.deleteWithTranscript'), 'delete-with-transcript', 'danger')}</span></div>
          <div class="nb-panel-meta"></div>
          <div class="nb-panel-actions"><span class="nb-panel-actions-label">${text('spanPanel.transcriptLabel')}</span>${small(text('spanDetail.copy'), 'copy', 'ghost')}${small(text('spanPanel.export'), 'export', 'ghost')}</div>
          <div class="nb-panel-sessions" data-field="sessions"></div>
        </header>
        <div class="nb-panel-body" data-field="body"></div>
        <div class="nb-panel-foot"><nb-plan-dock></nb-plan-dock><div data-field="composer-slot"></div></div>
      </section>`,
    );
    this.#host(this.#part('nb-plan-dock')!);
    // The reactions below read the new parts on their next run; run them now for this span.
    this.#drawHead();
    this.#drawChips();
    this.#drawBody();
    this.#drawFoot();
  }

  #host(el: HTMLElement): void {
    (el as StoreHost).store = this.store;
  }

  #detail(): SpanDetail | null {
    const detail = this.store.spans.detail;
    return detail && detail.span.id === this.#shownSpanId ? detail : null;
  }

  /** The title and meta line, updated in place. */
  #drawHead(): void {
    const detail = this.store.spans.detail;
    const title = this.#part<HTMLInputElement>('.nb-panel-title');
    const meta = this.#part('.nb-panel-meta');
    if (!detail || detail.span.id !== this.#shownSpanId || !title || !meta) return;
    if (document.activeElement !== title || title.value === '') title.value = detail.span.title;
    meta.textContent = metaLine(detail);
  }

  #drawChips(): void {
    const agents = this.store.agents;
    const spanId = this.store.spans.detail?.span.id;
    const sessions = spanId === undefined ? [] : (agents.summaries.get(spanId)?.sessions ?? []);
    const viewSessionId = agents.viewSessionId;
    const host = this.#part('[data-field="sessions"]');
    if (!host || !this.#detail()) return;
    if (this.editingSessionId !== null && host.querySelector('[data-field="session-name"]')) return;
    let markup;
    if (sessions.length === 0) {
      markup = chip({ label: text('spanPanel.newSession'), active: true, new: true, attrs: { 'data-act': 'new-session' } });
    } else {
      const chips = sessions.map((s) => {
        if (s.id === this.editingSessionId) {
          return chipInput({ value: s.name, attrs: { 'data-field': 'session-name', 'data-session-id': s.id } });
        }
        return chip({
          label: s.name || text('spanPanel.sessionUnnamed'),
          active: s.id === viewSessionId,
          dot: s.status === 'running' || s.status === 'starting',
          attrs: { 'data-act': 'open-session', 'data-session-id': s.id },
          action: { label: text('spanPanel.deleteSession'), iconName: 'trash', attrs: { 'data-act': 'delete-session', 'data-session-id': s.id } },
        });
      });
      markup = html`${chips}${chip({ label: text('spanPanel.newSessionAdd'), new: true, attrs: { 'data-act': 'new-session' } })}`;
    }
    setHtml(host, markup);
    const input = host.querySelector<HTMLInputElement>('[data-field="session-name"]');
    input?.focus();
    input?.select();
  }

  #drawBody(): void {
    const mode = this.store.agents.session ? 'stream' : 'hero';
    const body = this.#part('[data-field="body"]');
    if (!body || body.dataset.mode === mode) return;
    body.dataset.mode = mode;
    const el = document.createElement(mode === 'hero' ? 'nb-panel-hero' : 'nb-agent-stream');
    body.replaceChildren(el);
    this.#host(el);
  }

  #drawFoot(): void {
    const mode = this.store.agents.activeSessionEnded ? 'ended' : 'composer';
    const slot = this.#part('[data-field="composer-slot"]');
    if (!slot || slot.dataset.mode === mode) return;
    slot.dataset.mode = mode;
    if (mode === 'ended') {
      const again = button({ label: text('spanPanel.newSession'), variant: 'secondary', size: 'sm', attrs: { type: 'button', 'data-act': 'new-session' } });
      setHtml(slot, html`<div class="nb-panel-ended"><p>${text('spanPanel.ended')}</p>${again}</div>`);
      return;
    }
    const composer = document.createElement('nb-agent-composer');
    slot.replaceChildren(composer);
    this.#host(composer);
  }

  // ---- input -----------------------------------------------------------------------------------

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const el = (e.target as Element).closest<HTMLElement>('[data-act]');
    // Clicks inside the hosted views are theirs.
    if (!el || el.closest('nb-agent-stream, nb-panel-hero, nb-agent-composer')) return;
    const root = this.store;
    const detail = this.#detail();
    switch (el.dataset.act) {
      case 'close':
        root.ui.closePanel();
        break;
      case 'delete':
        if (detail) void this.#delete(detail, false);
        break;
      case 'delete-with-transcript':
        if (detail) void this.#delete(detail, true);
        break;
      case 'copy':
        void copyText(spanPlainText(detail));
        break;
      case 'export':
        if (detail) this.#export(detail);
        break;
      case 'new-session':
        root.agents.newSession();
        break;
      case 'open-session':
        if (detail && el.dataset.sessionId) void root.agents.openSession(detail.span.id, el.dataset.sessionId);
        break;
      case 'delete-session':
        if (detail && el.dataset.sessionId) void this.#deleteSession(detail.span.id, el.dataset.sessionId);
        break;
    }
  }

  /**
   * Deletes the span, and with `withTranscript` its lines: the range is taken before the delete
   * clears the detail; a failed delete stops before anything is purged.
   */
  async #delete(detail: SpanDetail, withTranscript: boolean): Promise<void> {
    const key = withTranscript ? 'spanDetail.deleteWithTranscriptConfirm' : 'spanDetail.deleteConfirm';
    if (!(await confirmDialog({ message: text(key, { title: detail.span.title }) }))) return;
    const root = this.store;
    const range = transcriptRange(detail);
    try {
      await root.spans.deleteDetail();
    } catch (e) {
      console.error('delete_span failed', e);
      return;
    }
    if (!withTranscript) return;
    if (range) await root.capture.purgeRange(range.start, range.end);
    await root.loadDay();
  }

  #export(detail: SpanDetail): void {
    const json = JSON.stringify({ span: detail.span, lines: detail.lines }, null, 2);
    const url = URL.createObjectURL(new Blob([json], { type: 'application/json' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = exportFileName(detail.span.title);
    link.click();
    URL.revokeObjectURL(url);
  }

  async #deleteSession(spanId: string, sessionId: string): Promise<void> {
    const summary = this.store.agents.summaries.get(spanId)?.sessions.find((s) => s.id === sessionId);
    const name = summary?.name || text('spanPanel.sessionUnnamed');
    if (!(await confirmDialog({ message: text('spanPanel.deleteSessionConfirm', { name }) }))) return;
    await this.store.agents.deleteSession(spanId, sessionId);
  }

  #onMouseDown(e: MouseEvent): void {
    const main = (e.target as Element).closest<HTMLElement>('[data-act="open-session"]');
    if (!main || e.button !== 0 || e.detail !== 2 || !main.dataset.sessionId) return;
    e.preventDefault();
    this.editingSessionId = main.dataset.sessionId;
    this.#drawChips();
  }

  #onKeyDown(e: KeyboardEvent): void {
    const target = e.target as HTMLElement;
    if (e.key === 'Enter' && target.matches('.nb-panel-title, [data-field="session-name"]')) {
      e.preventDefault();
      target.blur();
    } else if (e.key === 'Escape' && target.matches('[data-field="session-name"]')) {
      e.preventDefault();
      this.cancelEdit = true;
      target.blur();
    }
  }

  #onChange(e: Event): void {
    const target = e.target as HTMLInputElement;
    if (!target.matches('.nb-panel-title') || !this.hasStore) return;
    const detail = this.#detail();
    if (!detail) return;
    const title = target.value.trim();
    if (!title) {
      target.value = detail.span.title;
      return;
    }
    void this.store.spans.commitDetail(title, detail.span.notes).then(() => {
      const current = this.#detail();
      if (current && document.activeElement !== target) target.value = current.span.title;
    });
  }

  #onFocusOut(e: FocusEvent): void {
    const input = e.target as HTMLInputElement;
    if (!input.matches('[data-field="session-name"]') || !this.hasStore) return;
    const sessionId = input.dataset.sessionId!;
    const cancelled = this.cancelEdit;
    this.cancelEdit = false;
    this.editingSessionId = null;
    const spanId = this.#detail()?.span.id;
    if (!cancelled && spanId !== undefined) {
      const wanted = input.value.trim();
      const current = this.store.agents.summaries.get(spanId)?.sessions.find((s) => s.id === sessionId)?.name ?? '';
      if (wanted && wanted !== current) void this.store.agents.renameSession(spanId, sessionId, wanted);
    }
    // After the blur has finished, so the old input is not drawn over while it loses focus.
    queueMicrotask(() => this.#drawChips());
  }
}

if (!customElements.get('nb-span-panel')) customElements.define('nb-span-panel', SpanPanel);
