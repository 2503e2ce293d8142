// The audio level meter's scale.

/** RMS level to meter fill: -60 dBFS and below empty, 0 dBFS full. */
export function levelToMeter(level: number | null | undefined): number {
  if (!level || level <= 0 || !Number.isFinite(level)) return 0;
  const v = (20 * Math.log10(level) + 60) / 60;
  return Math.min(1, Math.max(0, v));
}
