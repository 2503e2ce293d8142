// Transcript fixtures on one local day: instants written the way the back end writes them.
import type { Span, TranscriptLine } from '../../src/types.ts';

const pad = (n: number, w = 2) => String(Math.abs(n)).padStart(w, '0');

/**
 * RFC 3339 text of a local date-time with the machine's offset; `frac` is the fraction text
 * (".123", ".123456", ".123456789" or ""); `utc` writes the same instant in UTC instead, with
 * "Z" or "+00:00".
 */
export function rfc(d: Date, frac = '', utc: false | 'Z' | '+00:00' = false): string {
  if (utc) {
    const day = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
    return `${day}T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}${frac}${utc}`;
  }
  const off = -d.getTimezoneOffset();
  const day = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const zone = `${off < 0 ? '-' : '+'}${pad(Math.trunc(off / 60))}:${pad(off % 60)}`;
  return `${day}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${frac}${zone}`;
}

/** The fixture day: 12 December 2026, local. */
export const DAY = '2026-12-12';

/** Local time on the fixture day, minutes after 10:00. */
export function at(minute: number, second = 0): Date {
  return new Date(2026, 11, 12, 10, minute, second);
}

/** n lines a minute apart from 10:00, text "line i". */
export function lines(n: number): TranscriptLine[] {
  return Array.from({ length: n }, (_, i) => ({ t: rfc(at(i)), d: 1500, text: `line ${i}` }));
}

/** A span over lines a..b of a list. */
export function span(list: TranscriptLine[], a: number, b: number, extra: Partial<Span> = {}): Span {
  return {
    id: `s${a}-${b}`,
    title: `Span ${a}-${b}`,
    ts_start: list[a].t,
    ts_end: list[b].t,
    created_at: list[a].t,
    notes: '',
    open: false,
    ...extra,
  };
}
