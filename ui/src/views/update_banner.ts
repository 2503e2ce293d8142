// `nb-update-banner`: the update card in the window's bottom-right corner. It shows a found
// update with its Update button, the download's progress, and the installed update with its
// Restart button; "Later" puts it away until a check finds another version.
import { button, progressBar } from '../atoms.ts';
import { html, setHtml, type Html } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { UpdateStore } from '../stores/update_store.ts';
import { text } from '../texts.ts';

function actions(primary: Html, later = text('update.action.later')): Html {
  const dismiss = button({ label: later, variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-action': 'update-dismiss' } });
  return html`<div class="nb-update-actions">${primary}${dismiss}</div>`;
}

/** The card's markup for the store's state, or null when the card is hidden. */
export function cardMarkup(u: UpdateStore): Html | null {
  if (u.dismissed) return null;
  switch (u.phase) {
    case 'downloading':
      return html`<div class="nb-update-card">
        <div class="nb-update-title">${text('update.downloading')}</div>
        ${progressBar({ classes: 'nb-update-progress' })}
      </div>`;
    case 'ready': {
      const restart = button({ label: text('update.action.restart'), size: 'sm', attrs: { type: 'button', 'data-action': 'update-restart' } });
      return html`<div class="nb-update-card">
        <div class="nb-update-title">${text('update.ready')}</div>
        <p class="nb-update-line">${text('update.readyHint')}</p>
        ${actions(restart)}
      </div>`;
    }
    case 'available': {
      const install = button({ label: text('update.action.install'), size: 'sm', attrs: { type: 'button', 'data-action': 'update-install' } });
      const failed = u.installOp.error && html`<p class="nb-update-line nb-update-line--danger">${text('update.failed')}</p>`;
      return html`<div class="nb-update-card">
        <div class="nb-update-title">${text('update.available', { version: u.available?.version ?? '' })}</div>
        ${failed}
        ${actions(install)}
      </div>`;
    }
    default:
      return null;
  }
}

export class UpdateBanner extends ReactiveElement<AppStore> {
  constructor() {
    super();
    this.addEventListener('click', (e) => this.#onClick(e));
  }

  protected observe(): void {
    const u = this.store.update;
    u.onProgress = (p) => {
      if (p.total <= 0) return;
      const bar = this.querySelector<HTMLElement>('.nb-update-progress i');
      if (bar) bar.style.width = `${(p.downloaded / p.total) * 100}%`;
    };
    this.auto(() => {
      const markup = cardMarkup(u);
      if (markup === null) this.replaceChildren();
      else setHtml(this, markup);
    });
  }

  disconnectedCallback(): void {
    if (this.hasStore && this.store.update.onProgress) this.store.update.onProgress = null;
    super.disconnectedCallback();
  }

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const el = (e.target as Element).closest<HTMLElement>('[data-action]');
    if (!el || !this.contains(el)) return;
    const u = this.store.update;
    switch (el.dataset.action) {
      case 'update-install':
        void u.downloadAndInstall();
        break;
      case 'update-restart':
        u.restart().catch((err) => console.error('restart failed', err));
        break;
      case 'update-dismiss':
        u.dismiss();
        break;
    }
  }
}

if (!customElements.get('nb-update-banner')) customElements.define('nb-update-banner', UpdateBanner);
