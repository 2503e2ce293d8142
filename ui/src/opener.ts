// The shell's URL opener, loaded the first time a link is opened.
import { invoke } from './bridge.ts';

/** Opens a web address in the default browser; the shell refuses all but mailto:, tel:, http:, https:. */
export function openUrl(url: string): Promise<unknown> {
  return invoke('plugin:opener|open_url', { url });
}
