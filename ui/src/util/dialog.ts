// Clicks in the page's modal dialogs.

/**
 * What a click in a dialog hit: "backdrop" for the dialog element itself (its backdrop, as its
 * content covers the rest), else the nearest control marked with `data-act`, else null.
 */
export function dialogClickTarget(dialog: HTMLDialogElement, e: Event): HTMLElement | 'backdrop' | null {
  if (e.target === dialog) return 'backdrop';
  return (e.target as Element).closest<HTMLElement>('[data-act]');
}
