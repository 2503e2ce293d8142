// CPU profiles of the page (Chrome DevTools Protocol) for the tests that print what a change
// costs: started and stopped around the work, summed up as the functions with the most time of
// their own.
import { loadavg } from 'node:os';

/** Starts sampling the page's CPU; `stop()` ends it and resolves to the profile. */
export async function startProfile(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  return {
    async stop() {
      const { profile } = await cdp.send('Profiler.stop');
      await cdp.detach();
      return profile;
    },
  };
}

/** The `count` functions with the most time of their own in a profile, as "MS NAME FILE:LINE". */
export function hottest(profile, count) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const { callFrame: f } = byId.get(id);
    const name = `${(f.functionName || '(anonymous)').slice(0, 40)} ${f.url.split('/').at(-1)}:${f.lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  });
  return [...self]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([name, ms]) => `${Math.round(ms)} ms ${name}`);
}

/** The machine's load averages (1, 5 and 15 minutes), for printing beside a figure. */
export const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

/** The milliseconds a profile spent in functions named `name` and in what they called. */
export function inclusiveMs(profile, name) {
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const inside = new Map();
  const within = (id) => {
    if (id === undefined) return false;
    if (!inside.has(id)) inside.set(id, byId.get(id).callFrame.functionName === name || within(parent.get(id)));
    return inside.get(id);
  };
  let us = 0;
  profile.samples.forEach((id, i) => {
    if (within(id)) us += profile.timeDeltas[i] ?? 0;
  });
  return us / 1000;
}
