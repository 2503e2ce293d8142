// The shell's clipboard, loaded the first time text is copied.
import { invoke } from './bridge.ts';

/** Writes plain text to the system clipboard. */
export function writeText(text: string): Promise<unknown> {
  return invoke('plugin:clipboard-manager|write_text', { text });
}
