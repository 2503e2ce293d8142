// Instants as the back end writes them: RFC 3339 text with its own offset and up to nine
// fraction digits. The page compares them by value, in nanoseconds, never as text: the day
// files write offset zero as "Z" and the live events as "+00:00", and a line's `t` may carry
// 3, 6 or 9 fraction digits. A line's own `t` text is what goes back to the back end.
import type { DayKey, Instant } from '../types.ts';
import { dayKey } from './time.ts';

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:[Zz]|([+-])(\d{2}):(\d{2}))$/;

const parsed = new Map<string, bigint | null>();
const CACHE_LIMIT = 50_000;

function parse(text: string): bigint | null {
  const m = RFC3339.exec(text);
  if (!m) {
    const ms = Date.parse(text);
    return Number.isFinite(ms) ? BigInt(ms) * 1_000_000n : null;
  }
  const [, y, mo, d, h, mi, s, frac, sign, oh, om] = m;
  const utcMs = Date.UTC(+y, +mo - 1, +d, +h, +mi, +s);
  if (!Number.isFinite(utcMs)) return null;
  const nanos = frac ? BigInt(frac.slice(0, 9).padEnd(9, '0')) : 0n;
  const offsetMin = sign ? (sign === '-' ? -1 : 1) * (+oh * 60 + +om) : 0;
  return (BigInt(utcMs) - BigInt(offsetMin) * 60_000n) * 1_000_000n + nanos;
}

/** Nanoseconds since the epoch, or null for text that is no instant. */
export function instantNanos(text: Instant): bigint | null {
  let v = parsed.get(text);
  if (v === undefined) {
    v = parse(text);
    if (parsed.size >= CACHE_LIMIT) parsed.clear();
    parsed.set(text, v);
  }
  return v;
}

/** Milliseconds since the epoch (the fraction below a millisecond dropped), or NaN. */
export function instantMs(text: Instant): number {
  const n = instantNanos(text);
  return n === null ? NaN : Number(n / 1_000_000n);
}

/** Orders two instants by value; text that is no instant sorts first. */
export function compareInstants(a: Instant, b: Instant): number {
  const x = instantNanos(a);
  const y = instantNanos(b);
  if (x === null || y === null) return x === y ? 0 : x === null ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

/** True when both texts name the same instant. */
export function sameInstant(a: Instant, b: Instant): boolean {
  const x = instantNanos(a);
  return x !== null && x === instantNanos(b);
}

/** The local day of an instant, or null for text that is no instant. */
export function instantDayKey(text: Instant): DayKey | null {
  const ms = instantMs(text);
  return Number.isNaN(ms) ? null : dayKey(new Date(ms));
}
