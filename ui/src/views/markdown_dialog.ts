// Markdown written by agents: the one renderer of the page (raw HTML off, bare addresses
// linked, unsafe link targets refused), the link handling of rendered markdown, the viewer
// dialog for one markdown file an agent wrote, and `openAgentOutput`, the one way the views
// open such a file.
import MarkdownIt from 'markdown-it';

import { closeButton, button, fileName } from '../atoms.ts';
import { html, raw, setHtml } from '../html.ts';
import { openExternal } from '../shell.ts';
import type { AgentsStore } from '../stores/agents_store.ts';
import { text } from '../texts.ts';
import { isMarkdownPath } from '../util/links.ts';

// markdown-it's own link check refuses script, file and data targets (but images of the common
// raster types). Bare host names and e-mail addresses become links; a bare IP address stays text.
const md = new MarkdownIt({ html: false, linkify: true, typographer: false, breaks: false });
md.linkify.set({ fuzzyLink: true, fuzzyEmail: true, fuzzyIP: false });

/** The agent's markdown as HTML; a pure function of the text. */
export function renderMarkdown(source: string): string {
  return md.render(source);
}

const OPENABLE = /^(https?:|mailto:)/i;

/**
 * Handles clicks on links inside rendered markdown under `root`. A link must never navigate the
 * page itself: a relative target resolves to the page's own origin, which serves the page again
 * and loses all state. Absolute web addresses go to the default browser; the rest is ignored.
 */
export function interceptMarkdownLinks(root: HTMLElement): void {
  root.addEventListener('click', (e) => {
    const link = (e.target as Element | null)?.closest?.('a');
    if (!link || !root.contains(link)) return;
    e.preventDefault();
    const href = (link.getAttribute('href') ?? '').trim();
    if (OPENABLE.test(href)) void openExternal(href);
  });
}

export interface MarkdownDialogOptions {
  title: string;
  load: () => Promise<string>;
  onOpenDefault: () => void;
  onReveal: () => void;
}

function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class MarkdownDialog extends HTMLElement {
  #dialog: HTMLDialogElement | null = null;
  #options: MarkdownDialogOptions | null = null;
  #loads = 0;

  connectedCallback(): void {
    if (this.#dialog) return;
    const dialog = document.createElement('dialog');
    dialog.className = 'nb-md-dialog';
    dialog.addEventListener('click', (e) => {
      const target = e.target as Element;
      if (target === dialog) {
        dialog.close();
        return;
      }
      const act = target.closest<HTMLElement>('[data-act]')?.dataset.act;
      if (act === 'open-default') this.#options?.onOpenDefault();
      else if (act === 'reveal') this.#options?.onReveal();
      else if (act === 'close') dialog.close();
    });
    interceptMarkdownLinks(dialog);
    this.appendChild(dialog);
    this.#dialog = dialog;
  }

  show(options: MarkdownDialogOptions): void {
    if (!this.#dialog) this.connectedCallback();
    const dialog = this.#dialog!;
    this.#options = options;
    const n = ++this.#loads;
    const reveal = button({ label: text('agents.outputs.reveal'), variant: 'secondary', attrs: { type: 'button', 'data-act': 'reveal' } });
    const open = button({ label: text('mdView.openDefault'), variant: 'secondary', attrs: { type: 'button', 'data-act': 'open-default' } });
    setHtml(
      dialog,
      html`<header><span class="nb-md-dialog-title">${options.title}</span>${closeButton({ label: text('dialog.close') })}</header>
        <div class="body nb-md-dialog-body"><p class="nb-md-dialog-note">${text('mdView.loading')}</p></div>
        <footer>${reveal}${open}</footer>`,
    );
    if (!dialog.open) dialog.showModal();
    const body = dialog.querySelector<HTMLElement>('.nb-md-dialog-body')!;
    options.load().then(
      (source) => {
        if (n === this.#loads) setHtml(body, raw(renderMarkdown(source)));
      },
      (e: unknown) => {
        if (n === this.#loads) setHtml(body, html`<p class="nb-md-dialog-note nb-md-dialog-error">${failureText(e)}</p>`);
      },
    );
  }
}

if (!customElements.get('nb-markdown-dialog')) customElements.define('nb-markdown-dialog', MarkdownDialog);

let element: MarkdownDialog | null = null;

/** Shows the viewer with the options, creating it on first use. */
export function markdownDialog(options: MarkdownDialogOptions): void {
  if (!element) {
    element = document.createElement('nb-markdown-dialog') as MarkdownDialog;
    document.body.appendChild(element);
  }
  element.show(options);
}

/** Opens a file an agent wrote: markdown in the viewer, anything else in its default application. */
export function openAgentOutput(agents: AgentsStore, path: string): void {
  if (!isMarkdownPath(path)) {
    void agents.openOutput(path);
    return;
  }
  markdownDialog({
    title: fileName(path),
    load: () => agents.readOutput(path),
    onOpenDefault: () => void agents.openOutput(path),
    onReveal: () => void agents.revealOutput(path),
  });
}
