// The MCP connection guide, `nb-mcp-connect`: the local server's address and, for each of five
// client applications, how to connect it, with copy buttons. A plain element without store
// reactions: the shell opens it with the address to show.
//
// The MCP guide (`views/mcp_connect.ts`, snippets in `mcp_guides.ts`) is opened by the shell with
// `StatusStore.mcpUrl` (the running server's address, `mcp_listen_url` of `get_status`, else the
// configured `mcp_url`) and `mcpConfiguredUrl`; when they differ it says that the configured port
// needs a restart.
import { badge, button, closeButton } from '../atoms.ts';
import { html, setHtml, textWithCode, type Html } from '../html.ts';
import { text } from '../texts.ts';
import { copyText, openExternal } from '../shell.ts';
import { dialogClickTarget } from '../util/dialog.ts';
import { defaultMcpUrl, docsUrl } from '../util/links.ts';
import { clientGuides, type ClientGuide } from './mcp_guides.ts';

/** How long a copy button confirms the copy. */
export const COPIED_MS = 1200;

export class McpConnect extends HTMLElement {
  dialog: HTMLDialogElement | null = null;
  url = defaultMcpUrl;
  /** The address of the configured port when it is not the one the server listens on. */
  configuredUrl: string | null = null;
  selected = 0;
  /** The newest confirmation of each copy button; an older one ends without a trace. */
  readonly #confirming = new WeakMap<HTMLElement, object>();

  connectedCallback(): void {
    if (this.dialog) return;
    const dialog = document.createElement('dialog');
    dialog.className = 'nb-mcp-dialog';
    dialog.addEventListener('click', (e) => this.#onClick(e));
    this.appendChild(dialog);
    this.dialog = dialog;
  }

  /**
   * Shows the guide for the address the server can be reached at; `configuredUrl`, when it
   * differs, is the address of the port set in the settings, which needs a restart.
   */
  open(url: string, configuredUrl: string = url): void {
    if (!this.dialog) this.connectedCallback();
    this.url = url;
    this.configuredUrl = configuredUrl !== url ? configuredUrl : null;
    this.selected = 0;
    this.#render();
    if (!this.dialog!.open) this.dialog!.showModal();
  }

  #guides(): ClientGuide[] {
    return clientGuides(this.url);
  }

  #copyButton(value: string): Html {
    const label = text('mcp.copy');
    return html`<button type="button" class="nb-mcp-copy" data-act="copy" data-value="${value}" title="${label}">${label}</button>`;
  }

  #render(): void {
    const restart =
      this.configuredUrl !== null &&
      html`<p class="nb-mcp-restart">${textWithCode(text('mcp.restartNeeded'), { url: this.configuredUrl })}</p>`;
    const pills = this.#guides().map(
      (g, i) =>
        html`<button type="button" class="nb-mcp-pill${i === this.selected ? ' is-active' : ''}" data-act="client" data-index="${i}">${g.name}</button>`,
    );
    setHtml(
      this.dialog!,
      html`<header><span>${text('mcp.title')}</span>${closeButton({ label: text('dialog.close') })}</header>
        <div class="body">
          <p class="nb-mcp-intro">${text('mcp.intro')}</p>
          <div class="nb-mcp-address"><span class="nb-mcp-address-label">${text('mcp.serverAddress')}</span><span class="nb-mcp-url">${this.url}</span>${this.#copyButton(this.url)}</div>
          ${restart}
          <div class="nb-mcp-pills">${pills}</div>
          <div class="nb-mcp-panel" data-part="panel">${this.#panel()}</div>
        </div>`,
    );
  }

  #panel(): Html {
    const g = this.#guides()[this.selected];
    const chip = g.kind === 'direct' ? badge(text('mcp.tag.direct'), 'success') : badge(text('mcp.tag.bridge'));
    const remark = g.remarkKey && html`<p class="nb-mcp-remark">${text(g.remarkKey)}</p>`;
    return html`<div class="nb-mcp-panel-head"><span class="nb-mcp-client">${g.name}</span>${chip}</div>
      <p class="nb-mcp-steps">${textWithCode(text(g.stepsKey))}</p>
      <div class="nb-mcp-snippet-head"><span class="nb-mcp-lang">${g.language}</span>${this.#copyButton(g.snippet)}</div>
      <pre class="nb-mcp-snippet">${g.snippet}</pre>
      ${remark}
      ${button({ label: text('mcp.guide.fullGuide'), variant: 'ghost', size: 'sm', classes: 'nb-mcp-guide-link', attrs: { type: 'button', 'data-act': 'guide', 'data-slug': g.slug } })}`;
  }

  #select(index: number): void {
    this.selected = index;
    for (const pill of this.dialog!.querySelectorAll<HTMLElement>('.nb-mcp-pill')) {
      pill.classList.toggle('is-active', Number(pill.dataset.index) === index);
    }
    setHtml(this.dialog!.querySelector('[data-part="panel"]')!, this.#panel());
  }

  #onClick(e: MouseEvent): void {
    const dialog = this.dialog!;
    const el = dialogClickTarget(dialog, e);
    if (el === 'backdrop') dialog.close();
    if (el === 'backdrop' || !el) return;
    switch (el.dataset.act) {
      case 'close':
        dialog.close();
        break;
      case 'client':
        this.#select(Number(el.dataset.index));
        break;
      case 'guide':
        void openExternal(docsUrl(el.dataset.slug!));
        break;
      case 'copy':
        void this.#copy(el as HTMLButtonElement, el.dataset.value ?? '');
        break;
    }
  }

  /** Copies and confirms on the button for a while; a later click starts its own confirmation. */
  async #copy(buttonEl: HTMLButtonElement, value: string): Promise<void> {
    const token = {};
    this.#confirming.set(buttonEl, token);
    buttonEl.textContent = text('mcp.copied');
    buttonEl.classList.add('is-copied');
    setTimeout(() => {
      if (this.#confirming.get(buttonEl) !== token) return;
      buttonEl.textContent = text('mcp.copy');
      buttonEl.classList.remove('is-copied');
    }, COPIED_MS);
    await copyText(value);
  }
}

if (!customElements.get('nb-mcp-connect')) customElements.define('nb-mcp-connect', McpConnect);
