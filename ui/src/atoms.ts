// Building blocks of the views' markup. Each returns `Html` with the page's class names, built
// with the `html` template, so every value is escaped; the markup options (prefixHtml, iconSvg,
// popover's inner markup) take `Html` too, which callers build with `html` or the atoms.
import { html, raw, type Html } from './html.ts';
import { formatTimeSeconds } from './texts.ts';
import type { TranscriptLine } from './types.ts';
import { escapeAttr } from './util.ts';

export { htmlToElement } from './html.ts';

export type Attrs = Record<string, string | number | true | false | null | undefined>;

/** Extra attributes: a bare name for true, name="escaped value" otherwise; false and null skipped. */
export function attrs(a: Attrs = {}): string {
  let out = '';
  for (const [name, value] of Object.entries(a)) {
    if (value === true) out += ` ${name}`;
    else if (value === false || value === null || value === undefined) continue;
    else out += ` ${name}="${escapeAttr(String(value))}"`;
  }
  return out;
}

/** `attrs` as markup, for the templates below. */
function attrList(a?: Attrs): Html {
  return raw(attrs(a));
}

function cls(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

const ICONS: Record<string, string> = {
  'arrow-up': '<path d="M12 19V5"/><path d="M5 12l7-7 7 7"/>',
  'arrow-down': '<path d="M12 5v14"/><path d="M19 12l-7 7-7-7"/>',
  'chevron-left': '<polyline points="15 18 9 12 15 6"/>',
  'chevron-right': '<polyline points="9 18 15 12 9 6"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  calendar:
    '<rect x="3" y="5" width="18" height="16" rx="2"/><path d="M8 3v4"/><path d="M16 3v4"/><path d="M3 10h18"/><circle cx="12" cy="15" r="1"/>',
  clock: '<circle cx="12" cy="12" r="9"/><polyline points="12 7 12 12 15.5 14"/>',
  refresh: '<path d="M20 11a8 8 0 1 0-2.3 5.7"/><polyline points="20 4 20 11 13 11"/>',
  transcript: '<path d="M4 6h16"/><path d="M4 10h12"/><path d="M4 14h12"/><path d="M4 18h9"/>',
  enter: '<polyline points="9 10 4 15 9 20"/><path d="M20 4v7a4 4 0 0 1-4 4H4"/>',
  queue: '<path d="M4 6h12"/><path d="M4 12h12"/><path d="M4 18h8"/><path d="M18 15v6"/><path d="M15 18h6"/>',
  'panel-right': '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M15 4v16"/>',
  trash:
    '<path d="M4 7h16"/><path d="M10 11v6"/><path d="M14 11v6"/><path d="M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12"/><path d="M9 7V4h6v3"/>',
  pause: '<rect x="6" y="5" width="4" height="14" rx="1.5"/><rect x="14" y="5" width="4" height="14" rx="1.5"/>',
  play: '<path d="M7 4.5v15a1 1 0 0 0 1.5.9l12-7.5a1 1 0 0 0 0-1.7l-12-7.5A1 1 0 0 0 7 4.5z"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0"/><path d="M12 18v3"/><path d="M8 21h8"/>',
  'mic-off':
    '<path d="M15 9.3V6a3 3 0 0 0-5.7-1.3"/><path d="M9 9v2a3 3 0 0 0 5.1 2.1"/><path d="M19 11a7 7 0 0 1-1.2 3.9"/><path d="M5 11a7 7 0 0 0 11 5.7"/><path d="M12 18v3"/><path d="M8 21h8"/><path d="M3 3l18 18"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><path d="M12 7.5v.01"/>',
};

const FILLED = new Set(['pause', 'play']);

export const iconNames = Object.keys(ICONS);

const STROKED = raw(
  'fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"',
);
const FILL = raw('fill="currentColor" stroke="none"');

/** An inline line icon drawn with the current text colour. */
export function icon(name: string, opts: { classes?: string } = {}): Html {
  const body = raw(ICONS[name] ?? '');
  const paint = FILLED.has(name) ? FILL : STROKED;
  return html`<svg class="${cls('nb-icon', opts.classes)}" viewBox="0 0 24 24" ${paint} aria-hidden="true">${body}</svg>`;
}

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';
export type ButtonSize = 'sm' | 'md' | 'lg';

const VARIANT_CLASS: Record<ButtonVariant, string> = {
  primary: 'nb-btn',
  secondary: 'nb-btn--secondary',
  ghost: 'nb-btn--ghost',
  danger: 'nb-btn--danger',
};

const SIZE_CLASS: Record<ButtonSize, string> = { sm: 'nb-btn--sm', md: '', lg: 'nb-btn--lg' };

export interface ButtonOptions {
  label: string;
  variant?: ButtonVariant;
  size?: ButtonSize;
  classes?: string;
  disabled?: boolean;
  attrs?: Attrs;
  prefixHtml?: Html;
}

export function button(o: ButtonOptions): Html {
  const c = cls(o.classes, VARIANT_CLASS[o.variant ?? 'primary'], SIZE_CLASS[o.size ?? 'md']);
  return html`<button class="${c}"${o.disabled && raw(' disabled')}${attrList(o.attrs)}>${o.prefixHtml}${o.label}</button>`;
}

export function closeButton(o: { label: string; classes?: string; attrs?: Attrs }): Html {
  const a = o.attrs ?? { 'data-act': 'close' };
  return html`<button class="${cls('nb-dialog-x', o.classes)}"${attrList(a)} aria-label="${o.label}">✕</button>`;
}

export function toggleInput(o: { field: string; checked?: boolean; id?: string }): Html {
  return html`<input type="checkbox" class="nb-toggle-input" data-field="${o.field}"${o.id !== undefined && html` id="${o.id}"`}${o.checked && raw(' checked')}>`;
}

export function modelRadio(on: boolean, disabled = false): Html {
  return html`<span class="${cls('nb-model-radio', on && 'is-on', disabled && 'is-disabled')}"></span>`;
}

export type BadgeVariant = 'accent' | 'success' | 'danger' | 'neutral';

export function badge(label: string, variant: BadgeVariant = 'accent'): Html {
  const c = cls('nb-badge', variant !== 'accent' && `nb-badge--${variant}`);
  return html`<span class="${c}">${label}</span>`;
}

export function statusPill(label: string): Html {
  return html`<span class="nb-status-pill">${label}</span>`;
}

export function lineHint(label: string, opts: { interactive?: boolean } = {}): Html {
  if (opts.interactive) return button({ label, variant: 'ghost', size: 'sm', classes: 'nb-line-hint' });
  return html`<span class="nb-line-hint">${label}</span>`;
}

export function timeChip(label: string, opts: { live?: boolean } = {}): Html {
  return html`<span class="${cls('nb-time-chip', opts.live && 'nb-time-chip--live')}">${label}</span>`;
}

/** The file name of a path: the text after the last "/", or the whole path when that is empty. */
export function fileName(path: string): string {
  const last = path.slice(path.lastIndexOf('/') + 1);
  return last || path;
}

export function fileChip(path: string, opts: { attrs?: Attrs; revealLabel: string }): Html {
  const reveal = opts.revealLabel;
  const open = html`<button class="nb-file-chip-open" data-act="open-output" data-path="${path}" title="${path}">${fileName(path)}</button>`;
  const show = html`<button class="nb-file-chip-reveal" data-act="reveal-output" data-path="${path}" title="${reveal}" aria-label="${reveal}">${icon('folder', { classes: 'nb-ico' })}</button>`;
  return html`<span class="nb-file-chip"${attrList(opts.attrs)}>${open}${show}</span>`;
}

export interface ChipOptions {
  label: string;
  active?: boolean;
  locked?: boolean;
  new?: boolean;
  classes?: string;
  attrs?: Attrs;
  dot?: boolean;
  iconName?: string;
  iconSvg?: Html;
  glyph?: string;
  action?: { attrs?: Attrs; label: string; iconName: string };
}

function leadingMark(
  o: { dot?: boolean; iconName?: string; iconSvg?: Html; glyph?: string },
  prefix: string,
  withDot: boolean,
): Html | '' {
  if (withDot && o.dot) return html`<span class="${prefix}-dot"></span>`;
  if (o.iconName) return icon(o.iconName, { classes: `${prefix}-ico` });
  if (o.iconSvg) return html`<span class="${prefix}-logo">${o.iconSvg}</span>`;
  if (o.glyph) return html`<span class="${prefix}-glyph">${o.glyph}</span>`;
  return '';
}

export function chip(o: ChipOptions): Html {
  const c = cls(
    'nb-chip',
    o.active && 'nb-chip--active',
    o.locked && 'nb-chip--locked',
    o.new && 'nb-chip--new',
    o.action && 'nb-chip--split',
    o.classes,
  );
  const inner = html`${leadingMark(o, 'nb-chip', true)}${o.label}`;
  if (o.action) {
    const act = o.action.label;
    const main = html`<button type="button" class="nb-chip-main"${attrList(o.attrs)}>${inner}</button>`;
    const side = html`<button type="button" class="nb-chip-act"${attrList(o.action.attrs)} aria-label="${act}" title="${act}">${icon(o.action.iconName, { classes: 'nb-chip-ico' })}</button>`;
    return html`<span class="${c}">${main}${side}</span>`;
  }
  if (o.locked) return html`<span class="${c}"${attrList(o.attrs)}>${inner}</span>`;
  return html`<button type="button" class="${c}"${attrList(o.attrs)}>${inner}</button>`;
}

export function chipInput(o: { value: string; classes?: string; attrs?: Attrs }): Html {
  const size = Math.max(8, o.value.length);
  return html`<input type="text" class="${cls('nb-chip-input', o.classes)}" value="${o.value}" size="${size}" spellcheck="false"${attrList(o.attrs)}>`;
}

export function popoverItem(o: {
  label: string;
  attrs?: Attrs;
  iconName?: string;
  iconSvg?: Html;
  glyph?: string;
  checked?: boolean;
}): Html {
  const check = o.checked && html`<span class="nb-popover-check">✓</span>`;
  return html`<button type="button" class="${cls('nb-popover-item', o.checked && 'is-checked')}"${attrList(o.attrs)}>${leadingMark(o, 'nb-popover-item', false)}${o.label}${check}</button>`;
}

export function popoverLabel(label: string): Html {
  return html`<div class="nb-popover-label">${label}</div>`;
}

export function popoverSeparator(): Html {
  return html`<div class="nb-popover-sep"></div>`;
}

export function popover(inner: Html, opts: { classes?: string } = {}): Html {
  return html`<div class="${cls('nb-popover', opts.classes)}">${inner}</div>`;
}

export function listeningWave(): Html {
  return html`<span class="nb-listening-wave"><i></i><i></i><i></i><i></i><i></i></span>`;
}

export function titlePill(label: string): Html {
  return html`<span class="nb-title-pill" dir="auto">${label}</span>`;
}

export function textField(o: { type?: string; value?: unknown; classes?: string; attrs?: Attrs } = {}): Html {
  const value = o.value === undefined || o.value === null ? '' : String(o.value);
  return html`<input type="${o.type ?? 'text'}" class="${cls('nb-field', o.classes)}" value="${value}"${attrList(o.attrs)}>`;
}

export function selectBox(o: {
  options: { value: string; label: string; selected?: boolean }[];
  classes?: string;
  attrs?: Attrs;
}): Html {
  const opts = o.options.map(
    (op) => html`<option value="${op.value}"${op.selected && raw(' selected')}>${op.label}</option>`,
  );
  return html`<select class="${cls('nb-select', o.classes)}"${attrList(o.attrs)}>${opts}</select>`;
}

export function lockedField(o: { label: string; leadingIcon?: string; classes?: string }): Html {
  const lead = o.leadingIcon && icon(o.leadingIcon, { classes: 'nb-ico' });
  return html`<div class="${cls('nb-field', 'nb-field--locked', o.classes)}">${lead}<span>${o.label}</span><span class="nb-flex-1"></span>${icon('lock', { classes: 'nb-ico nb-ico--faint' })}</div>`;
}

export function progressBar(o: { narrow?: boolean; classes?: string; attrs?: Attrs } = {}): Html {
  return html`<span class="${cls('nb-progress', o.narrow && 'nb-progress--narrow', o.classes)}"${attrList(o.attrs)}><i></i></span>`;
}

export function levelMeter(): Html {
  return html`<span class="nb-meter" data-field="level"><i></i></span>`;
}

export function lineRow(line: TranscriptLine, index?: number, opts: { classes?: string; style?: string } = {}): Html {
  const lang = line.lang && html`<span class="nb-lang">${line.lang}</span>`;
  return html`<div class="${cls('nb-line', opts.classes)}"${index !== undefined && html` data-idx="${index}" tabindex="-1"`}${opts.style && html` style="${opts.style}"`}>${timeChip(formatTimeSeconds(line.t))}<span class="nb-text" dir="auto">${line.text}</span>${lang}</div>`;
}
