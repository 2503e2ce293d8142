// Screenshots of the main views in Chromium against the stand-in, for review (not a test).
// Usage, inside the build root from ui/: node --import ./test/harness/ts_hooks.mjs test/screens.mjs DIR
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { startHarness } from './harness/harness.mjs';
import { openDay, withStore } from './support/app_page.mjs';
import { spreadLines, todayKey } from './support/day.ts';
import { span } from './support/lines.ts';
import { dayKey } from '../src/util.ts';

const out = path.resolve(process.argv[2] ?? '../build/screens');
mkdirSync(out, { recursive: true });
const SAYINGS = [
  'So the plan is to ship the first version before the holidays.',
  "Agreed – let's keep the scope small and leave the settings for later.",
  "I'll write up the notes afterwards and send them around to everyone on the team, with the open questions at the top.",
  'Does anyone know whether the calendar sync is ready for the beta?',
];
const say = (i) => SAYINGS[i % SAYINGS.length];
const event = (id, title, lines, a, b, extra = {}) => ({
  provider: 'google', id, title, start: lines[a].t, end: lines[b].t,
  all_day: false, declined: false, cancelled: false, evidence: 'meeting', ...extra,
});

const h = await startHarness();
const shot = async (page, name) => {
  await new Promise((r) => setTimeout(r, 400));
  await page.screenshot({ path: path.join(out, `${name}.png`) });
  console.log(path.join(out, `${name}.png`));
};

// A past day: folded chatter around spans, the agenda, the minimap.
const past = dayKey(new Date(Date.now() - 86_400_000));
const lines = spreadLines(past, 600, 8, 18, say);
const spans = [
  span(lines, 100, 160, { title: 'Design review', event_id: 'google:e1' }),
  span(lines, 300, 330, { title: 'Stand-up' }),
];
const minimap = Array.from({ length: 240 }, (_, i) => (i >= 80 && i < 180 ? 6 + ((i * 7) % 9) : 0));
const events = [
  event('e1', 'Design review', lines, 100, 160),
  event('e2', 'Lunch with Sam', lines, 200, 220, { declined: true }),
  event('e3', 'Planning', lines, 400, 430),
];
let page = await openDay(h, { day: past, lines, spans, calendar: true, minimap, events, days: [past, todayKey()] });
await page.setViewportSize({ width: 1100, height: 720 });
await shot(page, 'day');

// Chatter opened into clock hours and lines, with quiet gaps.
await page.click('.nb-chatter >> nth=0');
await page.click('.nb-chatter--hour >> nth=0');
await page.evaluate(() => (document.querySelector('.nb-transcript-list').scrollTop = 0));
await shot(page, 'chatter');

// A selection between two spans: its box, hints, join buttons, the action bar, the agenda's choices.
await page.click('.nb-chatter.is-expanded >> nth=0');
await page.click('.nb-chatter >> nth=1');
await page.click('.nb-chatter--hour >> nth=0');
await page.click('.nb-line[data-idx="165"]');
await page.click('.nb-line[data-idx="175"]');
await page.evaluate(() => document.querySelector('.nb-sel-box').scrollIntoView({ block: 'center' }));
await page.hover('.nb-sel-box .nb-line >> nth=3');
await shot(page, 'selection');
await page.close();

// Today: a meeting under way holds the live edge; without it, the pause menu; then paused.
const today = todayKey();
const now = new Date();
const hours = now.getHours() + now.getMinutes() / 60;
const live = spreadLines(today, 120, Math.max(0, hours - 2), Math.max(0.02, hours - 0.01), say);
page = await openDay(h, {
  day: today,
  lines: live,
  spans: [span(live, 20, 40, { title: 'Morning sync' })],
  calendar: true,
  events: [event('m1', 'Weekly planning', live, 110, 119)],
  pending: [{ event_id: 'google:m1', title: 'Weekly planning', ts_start: live[110].t, scheduled_end: new Date(Date.now() + 1_800_000).toISOString() }],
});
await page.setViewportSize({ width: 1100, height: 720 });
await shot(page, 'live');
await withStore(page, (s) => s.calendar.setPending([]));
await page.click('[data-act="pause-menu"]');
await shot(page, 'pause-menu');

// Paused until a given time.
await withStore(page, (s) => s.capture.setState({ suspended: { kind: 'manual', until: new Date(Date.now() + 900_000).toISOString() }, skipped_events: [] }));
await shot(page, 'paused');
await h.close();
