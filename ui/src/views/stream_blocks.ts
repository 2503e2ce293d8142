// The markup of each block of an agent session's conversation (grouped in `stream_grouping.ts`).
import { button, fileName, icon } from '../atoms.ts';
import { html, raw, type Html } from '../html.ts';
import { currentLocale, pluralText, text } from '../texts.ts';
import { isMarkdownPath } from '../util/links.ts';
import { renderMarkdown } from './markdown_dialog.ts';
import type { StreamBlock, ToolRow } from './stream_grouping.ts';

/** What the view has expanded. */
export interface StreamOpenState {
  openTools: ReadonlySet<number>;
  openCalls: ReadonlySet<string>;
}

const BUCKETS = [
  ['execute', 'stream.tools.commands'],
  ['read', 'stream.tools.read'],
  ['edit', 'stream.tools.edited'],
  ['write', 'stream.tools.created'],
  ['', 'stream.tools.used'],
] as const;

/** "Ran 2 commands, read a file": the counts per kind of tool, in a fixed order. */
export function toolsSummary(rows: readonly ToolRow[]): string {
  const counts = new Map<string, number>();
  for (const row of rows) {
    const bucket = BUCKETS.find(([k]) => k === row.kind)?.[1] ?? 'stream.tools.used';
    counts.set(bucket, (counts.get(bucket) ?? 0) + 1);
  }
  const parts = BUCKETS.filter(([, key]) => counts.has(key)).map(([, key]) => pluralText(key, counts.get(key)!));
  const joined = parts.join(text('stream.tools.join'));
  const first = joined.codePointAt(0);
  if (first === undefined) return joined;
  const head = String.fromCodePoint(first);
  return head.toLocaleUpperCase(currentLocale()) + joined.slice(head.length);
}

const STATUS_CLASS: Record<string, string> = {
  pending: 'is-pending',
  in_progress: 'is-active',
  completed: 'is-done',
  failed: 'is-failed',
};

function payloadText(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value, null, 2);
    if (json) return json;
  } catch {
    // not serialisable: its plain text form below
  }
  return String(value);
}

function payload(label: string, value: unknown): Html {
  return html`<div class="nb-stream-payload"><div class="nb-stream-payload-label">${label}</div><pre class="nb-stream-payload-body">${payloadText(value)}</pre></div>`;
}

function fileAct(label: string, act: string, path: string): Html {
  return button({ label, variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-act': act, 'data-path': path } });
}

function fileRow(path: string): Html {
  const view = isMarkdownPath(path) && fileAct(text('stream.tools.viewFile'), 'view-file', path);
  return html`<div class="nb-stream-file-row"><span class="nb-stream-file-name" title="${path}">${fileName(path)}</span><span class="nb-stream-file-acts">${view}${fileAct(text('stream.tools.openFile'), 'open-file', path)}${fileAct(text('stream.tools.revealFile'), 'reveal-file', path)}</span></div>`;
}

function rowMarkup(row: ToolRow, open: StreamOpenState): Html {
  const status = STATUS_CLASS[row.status] ?? '';
  if (row.command !== undefined) {
    const title = row.description !== undefined && html`<div class="nb-stream-step-title">${row.description}</div>`;
    return html`<div class="nb-stream-step ${status}">${title}<div class="nb-stream-step-command">${row.command}</div></div>`;
  }
  const title = row.description ?? row.title;
  const files = row.paths.length > 0 && html`<div class="nb-stream-step-files">${row.paths.map(fileRow)}</div>`;
  const input = row.input !== undefined && payload(text('stream.tools.parameters'), row.input);
  const output = row.output !== undefined && payload(text('stream.tools.response'), row.output);
  if (!files && !input && !output) {
    return html`<div class="nb-stream-step ${status}"><span class="nb-stream-step-title">${title}</span></div>`;
  }
  const isOpen = open.openCalls.has(row.id);
  const tip = text(isOpen ? 'stream.tools.collapseCall' : 'stream.tools.expandCall');
  const head = html`<button type="button" class="nb-stream-step-head" data-act="toggle-call" data-call-id="${row.id}" aria-expanded="${String(isOpen)}" title="${tip}"><span class="nb-stream-step-title">${title}</span>${icon('chevron-right', { classes: 'nb-stream-step-caret' })}</button>`;
  const detail = isOpen && html`<div class="nb-stream-step-detail">${files}${input}${output}</div>`;
  return html`<div class="nb-stream-step ${status}${isOpen ? ' is-open' : ''}">${head}${detail}</div>`;
}

/** The markup of one block; `lineCount` is the span's number of lines, for the context chip. */
export function blockMarkup(block: StreamBlock, index: number, open: StreamOpenState, lineCount: number): Html {
  switch (block.kind) {
    case 'user': {
      const chip = block.ctx && html`<span class="nb-stream-ctx-chip">${icon('transcript')}${pluralText('stream.contextLines', lineCount)}</span>`;
      return html`<div class="nb-stream-msg-user">${chip}<div class="nb-stream-bubble" dir="auto">${block.text}</div></div>`;
    }
    case 'message':
      return html`<div class="nb-stream-msg-ai" dir="auto">${raw(renderMarkdown(block.text))}</div>`;
    case 'thought':
      return html`<div class="nb-stream-thought" dir="auto">${block.text}</div>`;
    case 'error':
      return html`<div class="nb-stream-error">${block.text}</div>`;
    case 'tools': {
      const isOpen = open.openTools.has(index);
      const tip = text(isOpen ? 'stream.tools.collapse' : 'stream.tools.expand');
      const head = html`<button type="button" class="nb-stream-tools-head" data-act="toggle-tools" data-index="${index}" aria-expanded="${String(isOpen)}" title="${tip}"><span class="nb-stream-tools-summary">${toolsSummary(block.rows)}</span>${icon('chevron-right', { classes: 'nb-stream-tools-caret' })}</button>`;
      const steps = isOpen && html`<div class="nb-stream-steps">${block.rows.map((r) => rowMarkup(r, open))}</div>`;
      return html`<div class="nb-stream-tools${isOpen ? ' is-open' : ''}">${head}${steps}</div>`;
    }
  }
}
