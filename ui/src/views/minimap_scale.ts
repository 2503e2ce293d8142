// The minimap's time scale: the day's 24 clock hours laid on a cubic Bézier easing curve, the
// same curve as cubic-bezier(0.5, 0.05, 0.6, 0.95), so the waking hours get most of the height
// (noon at 43.6 %, 03:00 at 3.3 %, 21:00 at 95.3 %).

/** The cubic Bézier easing curve through (0.5, 0.05) and (0.6, 0.95), one coordinate. */
function bezier(t: number, p1: number, p2: number): number {
  const u = 1 - t;
  return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}
const curveX = (t: number) => bezier(t, 0.5, 0.6);
const curveY = (t: number) => bezier(t, 0.05, 0.95);

/** The curve parameter where an increasing curve reaches the target, by 26 bisections. */
function solve(curve: (t: number) => number, target: number): number {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 26; i++) {
    const mid = (lo + hi) / 2;
    if (curve(mid) < target) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2;
}

/** v limited to [lo, hi]. */
export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The vertical fraction of the minimap at which a clock hour (0 to 24) is drawn. */
export function hourFraction(hour: number): number {
  return curveY(solve(curveX, clamp(hour, 0, 24) / 24));
}

/** The clock hour (0 to 24) drawn at a vertical fraction of the minimap. */
export function hourAtFraction(v: number): number {
  return 24 * curveX(solve(curveY, clamp(v, 0, 1)));
}
