// Markup built safely by default. The `html` tag escapes every value put into its template, so
// text from the user, a file or the back end can never become markup; only `Html` values (what
// `html` itself and `raw` return) are spliced as they are. Views build markup with `html` and
// the atoms, and hand it to the document with `setHtml` or `htmlToElement`.
//
// Markup is safe by default: `html.ts`'s `html` tag escapes every interpolated value and splices
// only `Html` (its own results and `raw(...)`, kept for fixed markup such as icon drawings);
// `setHtml` / `htmlToElement` take only `Html`. The atoms (`atoms.ts`) return `Html`, so views
// write e.g. ``html`<li>${span.title}${badge(label)}</li>` `` and never escape by hand.
import { escapeMarkup } from './util/escape.ts';

class Markup {
  readonly #text: string;

  constructor(text: string) {
    this.#text = text;
  }

  toString(): string {
    return this.#text;
  }
}

/** Markup that is safe to place into the document as it is. */
export type Html = Markup;

/**
 * Marks text as markup, to be spliced unescaped. Only for markup the page writes itself (fixed
 * drawings, attribute lists built from escaped values); never for outside text.
 */
export function raw(markup: string): Html {
  return new Markup(markup);
}

export function isHtml(value: unknown): value is Html {
  return value instanceof Markup;
}

/**
 * One interpolated value: markup as it is; an array item by item; nothing for null, undefined
 * and false (so `cond && html`...`` reads naturally); anything else as escaped text.
 */
function splice(value: unknown): string {
  if (value instanceof Markup) return value.toString();
  if (value === null || value === undefined || value === false) return '';
  if (Array.isArray(value)) return value.map(splice).join('');
  return escapeMarkup(String(value));
}

/** The tag: `html`<p class="x">${text}</p>``. */
export function html(strings: TemplateStringsArray, ...values: unknown[]): Html {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += splice(values[i]) + strings[i + 1];
  return new Markup(out);
}

/** Replaces an element's content with the markup. */
export function setHtml(element: Element, markup: Html): void {
  element.innerHTML = markup.toString();
}

/** Parses markup in a template and returns its first element. */
export function htmlToElement<E extends Element = HTMLElement>(markup: Html): E {
  const t = document.createElement('template');
  t.innerHTML = markup.toString().trim();
  return t.content.firstElementChild as E;
}

const CODE_TAG = /&lt;(\/?)code&gt;/g;
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * A dictionary text placed as markup: the text is escaped whole, then only its `<code>` and
 * `</code>` tags become elements again, and each `{name}` of `code` is filled with a code
 * element holding the escaped value. No other markup of a text (or a translation) survives.
 */
export function textWithCode(text: string, code: Record<string, string> = {}): Html {
  const escaped = escapeMarkup(text).replace(CODE_TAG, '<$1code>');
  return new Markup(
    escaped.replace(PLACEHOLDER, (whole, name: string) =>
      Object.prototype.hasOwnProperty.call(code, name) ? `<code>${escapeMarkup(code[name])}</code>` : whole,
    ),
  );
}
