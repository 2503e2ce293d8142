// The update store: the check schedule on a fake clock, the phases of checks, installs and the
// card's states, and the rules that keep a download or an installed update in place.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, mock, test } from 'node:test';

import type { FoundUpdate } from '../src/bindings.ts';
import {
  CHECK_PERIOD_MS,
  FIRST_CHECK_DELAY_MS,
  LAST_CHECK_KEY,
  UpdateStore,
  type UpdateStoreOptions,
} from '../src/stores/update_store.ts';
import { deferred, flush } from './support/fake_shell.ts';

const HOUR = 3_600_000;
const START = Date.UTC(2026, 11, 14, 9, 0, 0);

/** A storage of the page's kind, in memory. */
function memoryStorage(initial: Record<string, string> = {}): Storage {
  const m = new Map(Object.entries(initial));
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => m.get(k) ?? null,
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => void m.set(k, String(v)),
  };
}

const update = (version: string, extra: Partial<FoundUpdate> = {}): FoundUpdate => ({ version, notes: '', date: null, ...extra });

/** The binding's update methods, answering from `answer` and counting the checks. */
function fakeBackend(answer: () => Promise<FoundUpdate | null> | FoundUpdate | null = () => null) {
  const b = {
    checks: 0,
    answer,
    install: (_onProgress: (p: { downloaded: number; total: number }) => void): Promise<void> => Promise.resolve(),
    restarts: 0,
    getAppVersion: async () => '0.3.3',
    checkForUpdate: async () => {
      b.checks++;
      return b.answer();
    },
    downloadAndInstallUpdate: (onProgress: (p: { downloaded: number; total: number }) => void) => b.install(onProgress),
    relaunchApp: async () => {
      b.restarts++;
    },
  };
  return b;
}

function store(options: UpdateStoreOptions & { answer?: () => FoundUpdate | null } = {}) {
  const backend = fakeBackend(options.answer);
  return { backend, u: new UpdateStore(backend, { storage: memoryStorage(), ...options }) };
}

/** Moves the fake clock on and lets the checks it started finish. */
async function advance(ms: number): Promise<void> {
  mock.timers.tick(ms);
  await flush();
}

beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: START }));
afterEach(() => mock.timers.reset());

test('schedule: what the stored last check lets the 15 s and the 6-hour checks do', async () => {
  const cases: { name: string; stored?: string; at15s: number; at6h: number }[] = [
    // The check at 15 s stores its time, so the one at 6 h finds it 6 hours old.
    { name: 'nothing stored: the check at 15 s runs', at15s: 1, at6h: 0 },
    // 23 hours old: nothing at 15 s; at 6 h it is 29 hours old.
    { name: 'a check 23 hours ago', stored: String(START - 23 * HOUR), at15s: 0, at6h: 1 },
    { name: 'a check an hour ago', stored: String(START - HOUR), at15s: 0, at6h: 0 },
    { name: 'not a number', stored: 'soon', at15s: 1, at6h: 0 },
    // A clock that was set back, or a value written by a machine ahead of time.
    { name: 'a time in the future counts as no check', stored: String(START + 400 * 24 * HOUR), at15s: 1, at6h: 0 },
  ];
  for (const c of cases) {
    const storage = memoryStorage(c.stored === undefined ? {} : { [LAST_CHECK_KEY]: c.stored });
    const { backend, u } = store({ storage });
    await u.start();
    assert.equal(u.currentVersion, '0.3.3');
    await advance(FIRST_CHECK_DELAY_MS - 1);
    assert.equal(backend.checks, 0, c.name);
    await advance(1);
    assert.equal(backend.checks, c.at15s, `${c.name}: at 15 s`);
    if (c.at15s) assert.equal(storage.getItem(LAST_CHECK_KEY), String(START + FIRST_CHECK_DELAY_MS), c.name);
    await advance(CHECK_PERIOD_MS - FIRST_CHECK_DELAY_MS);
    assert.equal(backend.checks, c.at15s + c.at6h, `${c.name}: at 6 h`);
    assert.equal(u.phase, c.at15s + c.at6h ? 'upToDate' : 'idle', c.name);
    mock.timers.reset();
    mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: START });
  }
});

test('schedule: off in development or when asked; without storage every run checks', async () => {
  for (const options of [{ isDev: true }, { autoCheck: false }]) {
    const { backend, u } = store(options);
    await u.start();
    await advance(2 * CHECK_PERIOD_MS);
    assert.equal(backend.checks, 0);
  }
  const { backend, u } = store({ storage: null });
  await u.start();
  await advance(2 * CHECK_PERIOD_MS);
  assert.equal(backend.checks, 3);
});

test('a failed scheduled check is silent, and the next one waits 24 hours', async () => {
  const storage = memoryStorage();
  const { backend, u } = store({ storage });
  backend.answer = () => Promise.reject('could not connect');
  await u.checkQuietly();
  assert.equal(u.phase, 'idle');
  assert.equal(storage.getItem(LAST_CHECK_KEY), String(START));
  await advance(23 * HOUR);
  await u.checkQuietly();
  assert.equal(backend.checks, 1);
  // A manual check right after is not throttled, and its failure shows.
  const log = mock.method(console, 'error', () => {});
  try {
    await u.checkNow();
  } finally {
    log.mock.restore();
  }
  assert.equal(backend.checks, 2);
  assert.equal(u.phase, 'error');
  assert.equal(u.checkOp.error, 'could not connect');
  assert.equal(log.mock.calls[0].arguments[0], 'check for updates failed');
  assert.equal(storage.getItem(LAST_CHECK_KEY), String(START), 'a failed manual check stores nothing');
});

test('"Later" hides the card for the same version only', async () => {
  const { backend, u } = store({ answer: () => update('0.4.0') });
  await u.checkNow();
  assert.equal(u.phase, 'available');
  u.dismiss();
  await u.checkNow();
  assert.deepEqual([u.phase, u.dismissed], ['available', true]);
  backend.answer = () => update('0.4.1');
  await u.checkNow();
  assert.deepEqual([u.phase, u.dismissed, u.available?.version], ['available', false, '0.4.1']);
  backend.answer = () => null;
  await u.checkNow();
  assert.deepEqual([u.phase, u.available], ['upToDate', null]);
});

test('a check never changes the phase while a download runs or an update is installed', async () => {
  const { backend, u } = store({ answer: () => update('0.4.0') });
  await u.checkNow();
  const download = deferred<void>();
  backend.install = () => download.promise;
  const installing = u.downloadAndInstall();
  assert.equal(u.phase, 'downloading');

  // A scheduled check, a manual one and a failing manual one during the download.
  await u.checkQuietly();
  await u.checkNow();
  assert.equal(u.phase, 'downloading');
  backend.answer = () => Promise.reject('offline');
  const log = mock.method(console, 'error', () => {});
  await u.checkNow();
  log.mock.restore();
  assert.equal(u.phase, 'downloading');
  // A second request to install while the first runs leaves the first one's phase alone.
  await u.downloadAndInstall();
  assert.equal(u.phase, 'downloading');

  download.resolve();
  await installing;
  assert.equal(u.phase, 'ready');
  backend.answer = () => update('0.4.0');
  await u.checkNow();
  backend.answer = () => null;
  await u.checkNow();
  assert.equal(u.phase, 'ready');
  await u.restart();
  assert.equal(backend.restarts, 1);
});

test('after a reload, an update installed earlier is reported as installed: the card offers the restart', async () => {
  const { u } = store({ answer: () => update('0.4.0', { installed: true }) });
  await u.checkNow();
  assert.deepEqual([u.phase, u.available?.version], ['ready', '0.4.0']);
});

test('install: progress reaches the card; a failure returns to "available" and a retry installs', async () => {
  const { backend, u } = store({ answer: () => update('0.4.0') });
  await u.checkNow();
  const seen: unknown[] = [];
  u.onProgress = (p) => seen.push(p);
  let tries = 0;
  backend.install = async (onProgress) => {
    onProgress({ downloaded: 10, total: 0 });
    onProgress({ downloaded: 20, total: 40 });
    if (++tries === 1) throw 'signature verification failed';
  };
  const log = mock.method(console, 'error', () => {});
  await u.downloadAndInstall();
  log.mock.restore();
  assert.deepEqual([u.phase, u.installOp.error], ['available', 'signature verification failed']);
  assert.equal(log.mock.calls[0].arguments[0], 'download and install update failed');
  await u.downloadAndInstall();
  assert.deepEqual([u.phase, u.installOp.error], ['ready', '']);
  assert.equal(seen.length, 4);
});
