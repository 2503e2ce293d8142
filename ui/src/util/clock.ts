// A day as its clock shows it: 00:00 to 24:00 on the local wall clock, whatever the day's
// length. The minimap draws the day this way and the transcript reports its visible stretch the
// same way, so on a daylight-saving day the skipped hour holds nothing and the repeated hour's
// two passes share one stretch, exactly as the back end counts lines into the minimap's slices.
//
// The day's wall clock (`util/clock.ts`): `clockHours` reads an instant on a day's clock,
// `clockInstant` names the instant of a reading (the earlier pass of a repeated hour, the end of a
// skipped one). The minimap (`views/minimap.ts`, scale in `minimap_scale.ts`) places counts, spans,
// the selection, the viewport, the current time (redrawn every minute) and jumps on it, as the back
// end counts lines into the slices; the pane reports its visible stretch as fractions of the 24
// clock hours (`TranscriptStore.viewport`).
import type { DayKey } from '../types.ts';

const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;

/** The year, month (1 to 12) and day of a day key; null unless it holds three non-zero numbers. */
export function parseDayKey(day: DayKey): [number, number, number] | null {
  const m = /^(\d{1,4})-(\d{1,2})-(\d{1,2})$/.exec(day);
  if (!m) return null;
  const parts = [+m[1], +m[2], +m[3]] as [number, number, number];
  return parts.every((n) => n > 0) ? parts : null;
}

/** Days from the epoch of a calendar date, counted without any zone. */
function dayNumber(y: number, m: number, d: number): number {
  return Date.UTC(y, m - 1, d) / DAY_MS;
}

/**
 * The wall-clock reading of an instant in hours from the start of `day`: 9.5 for 09:30 on that
 * day, below 0 on the days before it, 24 and above on the days after it. NaN for an unusable
 * day key or instant.
 */
export function clockHours(ms: number, day: DayKey): number {
  const key = parseDayKey(day);
  if (!key || !Number.isFinite(ms)) return NaN;
  const t = new Date(ms);
  const days = dayNumber(t.getFullYear(), t.getMonth() + 1, t.getDate()) - dayNumber(...key);
  const hours = t.getHours() + t.getMinutes() / 60 + t.getSeconds() / 3600 + t.getMilliseconds() / HOUR_MS;
  return days * 24 + hours;
}

const offsetAt = (ms: number) => new Date(ms).getTimezoneOffset();

/**
 * The instant that the local clock reading `hours` after the start of `day` names (24 is the
 * next day's start). A reading the clocks show twice gives the earlier instant; a reading they
 * skip gives the first instant after the gap. NaN for an unusable day key.
 */
export function clockInstant(day: DayKey, hours: number): number {
  const key = parseDayKey(day);
  if (!key || !Number.isFinite(hours)) return NaN;
  // The reading written as if it were UTC; each offset in force near it gives one candidate.
  const wall = Date.UTC(key[0], key[1] - 1, key[2]) + Math.round(hours * HOUR_MS);
  const seen = new Set<number>();
  for (let k = -8; k <= 8; k++) seen.add(offsetAt(wall + k * 3 * HOUR_MS));
  const offsets = [...seen];
  const candidates = offsets.map((o) => wall + o * 60_000);
  const valid = candidates.filter((c, i) => offsetAt(c) === offsets[i]);
  if (valid.length > 0) return Math.min(...valid);
  // In a gap: the clocks jumped somewhere between the candidates; find the first instant after.
  let lo = Math.min(...candidates);
  let hi = Math.max(...candidates);
  const before = offsetAt(lo);
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    if (offsetAt(mid) === before) lo = mid;
    else hi = mid;
  }
  return hi;
}
