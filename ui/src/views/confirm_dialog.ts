// The page's one modal question, asked before anything is deleted.
import { button } from '../atoms.ts';
import { html, setHtml } from '../html.ts';
import { text } from '../texts.ts';

export interface ConfirmOptions {
  /** Plain text. */
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
}

export class ConfirmDialog extends HTMLElement {
  #dialog: HTMLDialogElement | null = null;
  #resolve: ((answer: boolean) => void) | null = null;

  connectedCallback(): void {
    if (this.#dialog) return;
    const dialog = document.createElement('dialog');
    dialog.className = 'nb-confirm-dialog';
    dialog.addEventListener('click', (e) => {
      const target = e.target as Element;
      if (target.closest('[data-act="confirm"]')) this.#settle(true);
      else if (target.closest('[data-act="cancel"]') || target === dialog) this.#settle(false);
    });
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      this.#settle(false);
    });
    this.appendChild(dialog);
    this.#dialog = dialog;
  }

  confirm(o: ConfirmOptions): Promise<boolean> {
    const dialog = this.#dialog!;
    const cancel = o.cancelLabel ?? text('confirm.cancel');
    const ok = o.confirmLabel ?? text('confirm.delete');
    const cancelButton = button({ label: cancel, variant: 'secondary', classes: 'nb-btn', attrs: { 'data-act': 'cancel' } });
    const okButton = button({ label: ok, variant: 'danger', classes: 'nb-btn', attrs: { 'data-act': 'confirm' } });
    setHtml(
      dialog,
      html`<div class="body"><p class="nb-confirm-message">${o.message}</p></div><footer>${cancelButton}${okButton}</footer>`,
    );
    if (!dialog.open) dialog.showModal();
    return new Promise<boolean>((resolve) => {
      this.#resolve = resolve;
    });
  }

  #settle(answer: boolean): void {
    const dialog = this.#dialog;
    if (!dialog || !dialog.open) return;
    dialog.close();
    const resolve = this.#resolve;
    this.#resolve = null;
    resolve?.(answer);
  }
}

if (!customElements.get('nb-confirm-dialog')) customElements.define('nb-confirm-dialog', ConfirmDialog);

let element: ConfirmDialog | null = null;

/** Asks the question; settles true when confirmed, false when cancelled in any way. */
export function confirmDialog(o: ConfirmOptions): Promise<boolean> {
  if (!element) {
    element = document.createElement('nb-confirm-dialog') as ConfirmDialog;
    document.body.appendChild(element);
  }
  return element.confirm(o);
}
