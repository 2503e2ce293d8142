// The page's local storage.

/** The page's local storage, or null when there is none or reaching it fails. */
export function safeLocalStorage(): Storage | null {
  try {
    const s = globalThis.localStorage;
    return s ?? null;
  } catch {
    return null;
  }
}
