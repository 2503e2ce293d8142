// Day keys and local midnights: the page's calendar days are the machine's local days.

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
