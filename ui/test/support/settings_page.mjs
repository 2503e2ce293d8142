// The settings dialog in the whole page against the stand-in: the settings it reads, the
// stand-in's replies for every section, and the recorded settings changes.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

import { useHarness } from '../harness/harness.mjs';
import { openDay } from './app_page.mjs';
import { spreadLines } from './day.ts';
import { DAY } from './lines.ts';

/** Screenshots of the views go to the build folder. */
export const SHOTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build/view-shots');

export const MODELS = [
  { name: 'tiny', engine: 'whisper', repo: 'r', files: [], size_mb: 75, multilingual: true },
  { name: 'base', engine: 'whisper', repo: 'r', files: [], size_mb: 142, multilingual: true },
  { name: 'small', engine: 'whisper', repo: 'r', files: [], size_mb: 466, multilingual: true },
  { name: 'large-v3-turbo', engine: 'whisper', repo: 'r', files: [], size_mb: 1600, multilingual: true },
];

export function config(over = {}) {
  return {
    mic_device: 'USB Mic',
    system_audio_enabled: true,
    whisper_model: 'base',
    whisper_language: 'cs',
    start_at_login: false,
    mcp_port: 9000,
    calendar_auto_spans: false,
    agents: [],
    agent_templates: [],
    last_agent_id: null,
    last_cwd: null,
    recent_cwds: [],
    skipped_events: [],
    consent_ack: true,
    ...over,
  };
}

/**
 * The stand-in's replies for the settings: `set_config` merges into the settings it holds and
 * answers the whole record, as the back end does.
 */
export function settingsTable(cfg, over = {}) {
  let current = cfg;
  return {
    get_config: () => current,
    set_config: ({ patch }) => {
      current = { ...current, ...patch };
      return current;
    },
    list_mic_devices: ['default', 'USB Mic', 'Headset <b>"x"</b>'],
    get_storage_info: { dir: '/home/u/meetings', display: '~/meetings' },
    list_models: MODELS,
    model_downloaded: ({ name }) => name === 'base' || name === 'tiny',
    'plugin:opener|open_url': null,
    ...over,
  };
}

/** The page on the fixture day with the settings dialog open and loaded on a section. */
export async function openSettings(h, cfg, over = {}, { section = 'general', day = {} } = {}) {
  const page = await openDay(h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10), ...day }, settingsTable(cfg, over));
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.evaluate((s) => document.querySelector('nb-app').store.settings.openDialog(s), section);
  await page.waitForFunction(() => document.querySelector('[data-field="storage"]')?.value === '~/meetings');
  return page;
}

/** The patches `set_config` received, in order. */
export function patches(h) {
  return h.standin.calls.filter((c) => c.cmd === 'set_config').map((c) => c.args.patch);
}

/** How long a wait may take before the test fails, as long as Playwright's own waits take. */
const WAIT_MS = 30000;

/**
 * Waits until `cond()` holds in the test process (polling the stand-in's records). A loaded
 * machine may take seconds to get there; a condition still false after Playwright's own wait
 * limit fails the test here.
 */
export async function until(cond) {
  for (const end = Date.now() + WAIT_MS; !cond(); ) {
    if (Date.now() > end) throw new Error(`condition not reached: ${cond}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * Waits until `fn(arg)`, run in the page, gives `want` (deeply equal), then asserts it, so a
 * failure shows the last value seen. The page draws once a frame, so what several events build
 * may be seen half drawn on the way.
 */
export async function settle(page, fn, want, arg) {
  let got;
  for (const end = Date.now() + WAIT_MS; ; await new Promise((r) => setTimeout(r, 20))) {
    got = await page.evaluate(fn, arg);
    if (isDeepStrictEqual(got, want) || Date.now() > end) break;
  }
  assert.deepEqual(got, want);
}

/**
 * The harness of a view test file, with what its tests share: the commands the stand-in
 * received by name, screenshots under the build folder, and an answer to the confirm dialog.
 */
export function useViewHarness() {
  const kit = {
    h: null,
    sent: (cmd) => kit.h.standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    shot: (page, name) => page.screenshot({ path: path.join(SHOTS, `${name}.png`) }),
    confirm: (page, yes) => page.click(`.nb-confirm-dialog[open] [data-act="${yes ? 'confirm' : 'cancel'}"]`),
  };
  useHarness((started) => {
    kit.h = started;
    mkdirSync(SHOTS, { recursive: true });
  });
  return kit;
}
