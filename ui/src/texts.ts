// Every visible text of the page, looked up by key in the English dictionary (or a translation
// laid over it), and the locale-aware formatters for numbers, times, dates and lengths.
//
// `texts.ts` makes each Intl formatter once per locale and options (making one costs far more than
// using it); a preferred language that is no language tag ("C" under the C locale) is English, and
// system forms ("de_DE.UTF-8") are read as tags.
//
// `texts.ts` and `ui/src/locales/en.json` (the one dictionary, flat dotted keys; also compiled into
// the back end, which reads "tray.showWindow" and "tray.quit"), `reactive_element.ts`, `shell.ts`
// (`openExternal`, `copyText`, loading `opener.ts` / `clipboard.ts` on first use),
// `styles/index.css` (theme).
import en from './locales/en.json' with { type: 'json' };
import { instantMs } from './util/instant.ts';

export type Dictionary = Record<string, string>;
export type TextValues = Record<string, unknown>;

const english: Dictionary = en;

/**
 * Translations beside en.json, by base language, loaded on demand. The program ships none; a
 * translation only needs its own keys, the English text stands in for the rest.
 */
const translations: Record<string, () => Promise<Dictionary>> = {};

let locale = 'en';
let active: Dictionary = english;

/**
 * The language tag of a preferred language, or English when it names none: a web view started
 * under the C locale reports "C" (or "POSIX"), and a system locale may read "de_DE.UTF-8"; the
 * formatters refuse the first and misread the others.
 */
export function languageTag(preferred: string): string {
  const tag = preferred.replace(/[.@].*$/, '').replace(/_/g, '-');
  if (/^(c|posix)$/i.test(tag)) return 'en';
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? 'en';
  } catch {
    return 'en';
  }
}

/** Chooses the locale from the web view's preferred language and loads its dictionary. */
export async function initTexts(
  preferred: string = typeof navigator === 'undefined' ? '' : navigator.language,
  registry: Record<string, () => Promise<Dictionary>> = translations,
): Promise<void> {
  locale = languageTag(preferred);
  active = english;
  const base = locale.split('-')[0];
  const load = base !== 'en' ? registry[base] : undefined;
  if (!load) return;
  try {
    const loaded = await load();
    active = { ...english, ...loaded };
  } catch {
    // The English texts stay in use.
  }
}

/** The locale tag in use. */
export function currentLocale(): string {
  return locale;
}

function fill(raw: string, values: TextValues): string {
  return raw.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The text of a key; `active` holds every English key, so it needs no fallback of its own. */
function lookup(key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(active, key) ? active[key] : undefined;
}

/** The text of a key with its placeholders filled; the key itself when there is none. */
export function text(key: string, values?: TextValues): string {
  const raw = lookup(key) ?? key;
  return values ? fill(raw, values) : raw;
}

/**
 * The locale's formatters, made once per locale and options: making one costs far more than
 * using it, and a transcript shows thousands of times.
 */
const formatters = new Map<string, unknown>();

function formatter<T>(kind: string, options: object, make: () => T): T {
  const key = `${locale}|${kind}|${JSON.stringify(options)}`;
  let f = formatters.get(key) as T | undefined;
  if (f === undefined) {
    f = make();
    formatters.set(key, f);
  }
  return f;
}

const dateTime = (options: Intl.DateTimeFormatOptions) =>
  formatter('date', options, () => new Intl.DateTimeFormat(locale, options));

/** The count-dependent text of a base key; `{count}` is the locale-formatted count. */
export function pluralText(key: string, count: number, values?: TextValues): string {
  let category: string;
  try {
    category = formatter('plural', {}, () => new Intl.PluralRules(locale)).select(count);
  } catch {
    category = count === 1 ? 'one' : 'other';
  }
  const raw = lookup(`${key}.${category}`) ?? lookup(`${key}.other`) ?? key;
  return fill(raw, { count: formatNumber(count), ...values });
}

/** Instant texts are read to the millisecond whatever their fraction digits and offset form. */
function toDate(t: string | number | Date): Date {
  if (t instanceof Date) return t;
  return new Date(typeof t === 'string' ? instantMs(t) : t);
}

export function formatNumber(n: number): string {
  return formatter('number', {}, () => new Intl.NumberFormat(locale)).format(n);
}

/** Hour and minute, two digits each, in the locale's order and clock. */
export function formatTime(t: string | number | Date): string {
  return dateTime({ hour: '2-digit', minute: '2-digit' }).format(toDate(t));
}

/** Hour, minute and second, two digits each: the time on every transcript line. */
export function formatTimeSeconds(t: string | number | Date): string {
  return dateTime({ hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(toDate(t));
}

export function formatDate(t: string | number | Date, options: Intl.DateTimeFormatOptions): string {
  return dateTime(options).format(toDate(t));
}

export function formatDateTime(t: string | number | Date): string {
  return dateTime({ dateStyle: 'medium', timeStyle: 'short' }).format(toDate(t));
}

export function formatWeekdayNarrow(date: Date, timeZone?: string): string {
  return dateTime({ weekday: 'narrow', timeZone }).format(date);
}

/** Long month name and year, first character upper-cased by the locale's rules. */
export function formatMonthTitle(date: Date, timeZone?: string): string {
  const s = dateTime({ month: 'long', year: 'numeric', timeZone }).format(date);
  if (!s) return s;
  const first = String.fromCodePoint(s.codePointAt(0) ?? 0);
  return first.toLocaleUpperCase(locale) + s.slice(first.length);
}

interface DurationParts {
  hours?: number;
  minutes?: number;
  seconds?: number;
}

interface DurationFormatLike {
  format(parts: DurationParts): string;
}

type DurationFormatCtor = new (locale: string, options: Record<string, string>) => DurationFormatLike;

/** The parts of a length: hours and minutes, minutes and seconds, or seconds alone. */
export function durationParts(start: string | number | Date, end: string | number | Date): DurationParts {
  const total = Math.max(0, Math.round((toDate(end).getTime() - toDate(start).getTime()) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return m > 0 ? { hours: h, minutes: m } : { hours: h };
  if (m > 0) return s > 0 ? { minutes: m, seconds: s } : { minutes: m };
  return { seconds: s };
}

/** The length between two instants, narrow style ("1h 5m"). */
export function formatDuration(
  start: string | number | Date,
  end: string | number | Date,
  durationFormat: DurationFormatCtor | null = (Intl as unknown as { DurationFormat?: DurationFormatCtor })
    .DurationFormat ?? null,
): string {
  const parts = durationParts(start, end);
  if (durationFormat) {
    try {
      // Present parts are shown even when zero ("0s").
      const options: Record<string, string> = { style: 'narrow' };
      for (const unit of Object.keys(parts)) options[`${unit}Display`] = 'always';
      return new durationFormat(locale, options).format(parts);
    } catch {
      // fall back to the dictionary's forms
    }
  }
  const out: string[] = [];
  if (parts.hours !== undefined) out.push(text('format.duration.h', { n: formatNumber(parts.hours) }));
  if (parts.minutes !== undefined)
    out.push(text('format.duration.m', { n: formatNumber(parts.minutes) }));
  if (parts.seconds !== undefined)
    out.push(text('format.duration.s', { n: formatNumber(parts.seconds) }));
  return out.join(' ');
}

/** "Dec 12, 2026, 02:05 PM – 02:40 PM": the default title of a saved selection. */
export function formatRange(start: string | number | Date, end: string | number | Date): string {
  const day = formatDate(start, { year: 'numeric', month: 'short', day: 'numeric' });
  return `${day}, ${formatTime(start)} – ${formatTime(end)}`;
}
