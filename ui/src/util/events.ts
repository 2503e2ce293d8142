// An input event that nothing may act on.

/** Nothing hears of the event and it does nothing of its own (no focus, no selection, no menu). */
export function dropInput(e: Event): void {
  e.preventDefault();
  e.stopImmediatePropagation();
}
