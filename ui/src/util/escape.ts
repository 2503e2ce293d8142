// Escaping of text placed into markup. Views do not call these directly: the `html` template
// (html.ts) escapes every value it is given.

/** Text content: "&", "<" and ">" escaped, the ampersand first. Quotes stay. */
export function escapeHtml(s: string): string {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** Attribute values (always written in double quotes): escapeHtml and the double quote. */
export function escapeAttr(s: string): string {
  return escapeHtml(s).replace(/"/g, '&quot;');
}

/** Any place in markup, text or attribute in either kind of quotes: escapeAttr and the single quote. */
export function escapeMarkup(s: string): string {
  return escapeAttr(s).replace(/'/g, '&#39;');
}
