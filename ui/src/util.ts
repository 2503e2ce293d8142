// Small shared functions: escaping for markup, the level meter, link addresses, day keys and
// local storage.

/** Text content: "&", "<" and ">" escaped, the ampersand first. Quotes stay. */
export function escapeHtml(s: string): string {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** Attribute values (always written in double quotes): escapeHtml and the double quote. */
export function escapeAttr(s: string): string {
  return escapeHtml(s).replace(/"/g, '&quot;');
}

/** RMS level to meter fill: -60 dBFS and below empty, 0 dBFS full. */
export function levelToMeter(level: number | null | undefined): number {
  if (!level || level <= 0 || !Number.isFinite(level)) return 0;
  const v = (20 * Math.log10(level) + 60) / 60;
  return Math.min(1, Math.max(0, v));
}

/** Markdown outputs open in the viewer. */
export function isMarkdownPath(path: string): boolean {
  return /\.(md|markdown)$/i.test(path);
}

/** The maker's web site. */
export const siteUrl = 'https://nimbrel.app';

export function docsUrl(slug: string): string {
  return `${siteUrl}/docs/${slug}`;
}

export const consentUrl = `${siteUrl}/recording-consent`;

export const defaultMcpPort = 8730;
export const defaultMcpUrl = `http://127.0.0.1:${defaultMcpPort}/mcp`;

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

/** The local calendar date of a date-time as "YYYY-MM-DD". */
export function dayKey(date: Date | number | string = new Date()): string {
  const d = date instanceof Date ? date : new Date(date);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Milliseconds of the local midnight that begins the instant's day. */
export function localMidnight(t: Date | number | string): number {
  const d = t instanceof Date ? new Date(t.getTime()) : new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** Milliseconds of the local midnight that begins the following day (days may be 23 or 25 h). */
export function nextLocalMidnight(t: Date | number | string): number {
  const d = new Date(localMidnight(t));
  d.setDate(d.getDate() + 1);
  return d.getTime();
}

/** The page's local storage, or null when there is none or reaching it fails. */
export function safeLocalStorage(): Storage | null {
  try {
    const s = globalThis.localStorage;
    return s ?? null;
  } catch {
    return null;
  }
}
