// Links and the clipboard. Neither function ever fails towards its caller.

/** Opens a web address in the user's default browser. */
export async function openExternal(url: string): Promise<void> {
  try {
    const { openUrl } = await import('./opener.ts');
    await openUrl(url);
  } catch (e) {
    console.error('failed to open external url', e);
  }
}

/** Writes plain text to the clipboard: through the shell, else through the web view. */
export async function copyText(text: string): Promise<void> {
  try {
    const { writeText } = await import('./clipboard.ts');
    await writeText(text);
    return;
  } catch {
    // fall through to the web view's own clipboard
  }
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    console.error('clipboard write failed', e);
  }
}
