// The composer's light markdown: the editor's HTML (line blocks and lists holding only bold,
// italic and code) to markdown text and back, and one line of markdown as inline HTML.
import { escapeMarkup } from '../util/escape.ts';

const TOKEN = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)([^>]*)>|([^<]+)/g;
const START_ATTR = /\bstart\s*=\s*["']?(\d+)/i;
const INLINE_MARK: Record<string, string> = { strong: '*', b: '*', em: '_', i: '_', code: '`' };

function decodeEntities(s: string): string {
  return s
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&nbsp;/g, ' ')
    .replace(/\u00a0/g, ' ')
    .replace(/\u200b/g, '')
    .replace(/&amp;/g, '&');
}

/** The editor's HTML as markdown lines; empty line blocks add no line. */
export function editorToMarkdown(markup: string): string {
  const lines: string[] = [];
  const lists: { numbered: boolean; next: number }[] = [];
  let line = '';
  let touched = false;
  const endLine = () => {
    if (touched) lines.push(line);
    line = '';
    touched = false;
  };
  const append = (s: string) => {
    line += s;
    touched = true;
  };
  for (const m of markup.matchAll(TOKEN)) {
    if (m[4] !== undefined) {
      append(decodeEntities(m[4]));
      continue;
    }
    const closing = m[1] === '/';
    const tag = m[2].toLowerCase();
    if (tag === 'ul' || tag === 'ol') {
      endLine();
      if (closing) lists.pop();
      else lists.push({ numbered: tag === 'ol', next: Number(START_ATTR.exec(m[3])?.[1] ?? 1) });
    } else if (tag === 'li') {
      endLine();
      if (!closing) {
        const list = lists.at(-1);
        if (list?.numbered) append(`${list.next++}. `);
        else append('- ');
      }
    } else if (tag === 'div' || tag === 'p' || tag === 'br') {
      endLine();
    } else if (INLINE_MARK[tag]) {
      append(INLINE_MARK[tag]);
    }
  }
  endLine();
  return lines.join('\n');
}

/** One line of markdown as inline HTML: code spans, then bold and italic outside them. */
export function inlineToHtml(source: string): string {
  const codes: string[] = [];
  let out = escapeMarkup(source).replace(/`([^`]+)`/g, (_, code: string) => {
    codes.push(`<code>${code}</code>`);
    return `\u0000${codes.length - 1}\u0000`;
  });
  out = out.replace(/\*([^*\n]+)\*/g, '<strong>$1</strong>').replace(/_([^_\n]+)_/g, '<em>$1</em>');
  return out.replace(/\u0000(\d+)\u0000/g, (_, i: string) => codes[Number(i)]);
}

export type ListMarker = { numbered: false; rest: string } | { numbered: true; start: number; rest: string };

/** The list marker a line starts with ("- ", "* ", "3. ", "3) "), or null. */
export function listMarker(line: string): ListMarker | null {
  const bullet = /^[-*][ \t](.*)$/s.exec(line);
  if (bullet) return { numbered: false, rest: bullet[1] };
  const numbered = /^(\d+)[.)][ \t](.*)$/s.exec(line);
  if (numbered) return { numbered: true, start: Number(numbered[1]), rest: numbered[2] };
  return null;
}

/** An empty list of the marker's kind; a numbered list keeps a start other than 1. */
export function listOpenTag(marker: ListMarker): string {
  if (!marker.numbered) return '<ul>';
  return marker.start === 1 ? '<ol>' : `<ol start="${marker.start}">`;
}

/**
 * One line of markdown as the inner HTML of an editor block: spaces that the browser would
 * collapse (leading, trailing, doubled) are kept as no-break spaces, so typing a space keeps it;
 * an empty line holds a line break.
 */
export function lineBlockHtml(source: string): string {
  let inner = inlineToHtml(source).replace(/ {2}/g, ' &nbsp;').replace(/^ /, '&nbsp;').replace(/ $/, '&nbsp;');
  // A line ending in a mark gets an invisible character after it, so the caret at the end sits
  // outside the mark and what is typed next is plain (it is dropped when read back).
  if (/<\/(strong|em|code)>$/.test(inner)) inner += '\u200b';
  return inner === '' ? '<br>' : inner;
}

/** Markdown text as editor HTML: runs of list lines of one kind as lists, other lines as blocks. */
export function markdownToEditor(source: string): string {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  let out = '';
  let open: 'ul' | 'ol' | null = null;
  for (const line of lines) {
    const marker = listMarker(line);
    const kind = marker ? (marker.numbered ? 'ol' : 'ul') : null;
    if (open && kind !== open) {
      out += `</${open}>`;
      open = null;
    }
    if (marker) {
      if (!open) {
        out += listOpenTag(marker);
        open = kind;
      }
      out += `<li>${lineBlockHtml(marker.rest)}</li>`;
    } else {
      out += `<div>${lineBlockHtml(line)}</div>`;
    }
  }
  if (open) out += `</${open}>`;
  return out;
}
