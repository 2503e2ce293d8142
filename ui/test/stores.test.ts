import assert from 'node:assert/strict';
import { mock, test } from 'node:test';
import { runInAction } from 'mobx';

import { OpRunner } from '../src/stores/op_runner.ts';
import { Signal } from '../src/stores/signal.ts';
import { StatusStore } from '../src/stores/status_store.ts';
import { DAY_WATCH_MAX_MS, UiStore, dayWatchDelay, startDayWatch } from '../src/stores/ui_store.ts';
import type { Status } from '../src/types.ts';

function quietConsole() {
  return mock.method(console, 'error', () => {});
}

test('OpRunner: result, refusal while busy, failure text and reset', async () => {
  const log = quietConsole();
  try {
    const r = new OpRunner();
    assert.equal(await r.run('save_span', async () => 42), 42);
    assert.equal(r.busy, false);

    // A command's failure is its text; the page's own failures read "Error: ...".
    assert.equal(await r.run('save_span', () => Promise.reject('end before start')), undefined);
    assert.equal(r.error, 'end before start');
    await r.run('x', async () => {
      throw new Error('checkForUpdate found no pending update');
    });
    assert.equal(r.error, 'Error: checkForUpdate found no pending update');
    assert.equal(log.mock.calls.at(-1)?.arguments[0], 'x failed');

    // While busy a second run is refused at once and changes nothing.
    let release!: () => void;
    const first = r.run('slow', () => new Promise<string>((res) => (release = () => res('done'))));
    assert.equal(r.busy, true);
    assert.equal(r.error, '');
    let ran = false;
    assert.equal(await r.run('second', async () => ((ran = true), 1)), undefined);
    assert.equal(ran, false);
    release();
    assert.equal(await first, 'done');
    assert.equal(r.busy, false);

    await r.run('y', () => Promise.reject('boom'));
    r.reset();
    assert.equal(r.error, '');
  } finally {
    log.mock.restore();
  }
});

test('OpRunner: an ignored failure is not an error and is not logged', async () => {
  const log = quietConsole();
  try {
    const r = new OpRunner();
    await r.run('calendar connect', () => Promise.reject('oauth: connect cancelled'), {
      ignore: (t) => t.includes('connect cancelled'),
    });
    assert.equal(r.error, '');
    assert.equal(log.mock.callCount(), 0);
  } finally {
    log.mock.restore();
  }
});

test('Signal: one call per transaction with the last value; no call for earlier emissions', () => {
  const s = new Signal<number>();
  s.emit(1);
  const got: number[] = [];
  const stop = s.subscribe((v) => got.push(v));
  runInAction(() => {
    s.emit(2);
    s.emit(3);
  });
  s.emit(4);
  stop();
  s.emit(5);
  assert.deepEqual(got, [3, 4]);
});

test('UiStore: the view follows a new day only when it showed today; panels', () => {
  const ui = new UiStore(new Date(2026, 11, 12, 9));
  assert.equal(ui.date, '2026-12-12');
  ui.setToday('2026-12-13');
  assert.equal(ui.date, '2026-12-13');
  ui.gotoDate('2026-12-01');
  ui.setToday('2026-12-14');
  assert.equal(ui.today, '2026-12-14');
  assert.equal(ui.date, '2026-12-01');

  ui.openPanel('a');
  ui.closePanel();
  assert.equal(ui.openSpanId, null);
  assert.equal(ui.panelSpanId, 'a');
  ui.openPanel('b');
  ui.releasePanel();
  assert.equal(ui.panelSpanId, 'b');
  ui.closePanel();
  ui.releasePanel();
  assert.equal(ui.panelSpanId, null);
});

test('day watch: looks at least once a minute and 250 ms after midnight', () => {
  assert.equal(dayWatchDelay(new Date(2026, 11, 12, 12)), DAY_WATCH_MAX_MS);
  assert.equal(dayWatchDelay(new Date(2026, 11, 12, 23, 59, 50)), 10_250);

  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    let now = new Date(2026, 11, 12, 12, 0, 0);
    const ui = new UiStore(now);
    const stop = startDayWatch(ui, () => now);
    // The system clock is set forward by a day: noticed at the next look, within 60 s.
    now = new Date(2026, 11, 13, 12, 0, 0);
    mock.timers.tick(DAY_WATCH_MAX_MS - 1);
    assert.equal(ui.today, '2026-12-12');
    mock.timers.tick(1);
    assert.equal(ui.today, '2026-12-13');
    assert.equal(ui.date, '2026-12-13');
    stop();
    now = new Date(2026, 11, 14, 12, 0, 0);
    mock.timers.tick(10 * DAY_WATCH_MAX_MS);
    assert.equal(ui.today, '2026-12-13');
  } finally {
    mock.timers.reset();
  }
});

test('StatusStore: a failing load falls back to the default MCP address', async () => {
  const status: Status = {
    recording: true, mic_device: 'default', system_audio: true, model: 'base',
    mcp_url: 'http://127.0.0.1:9000/mcp',
  };
  let fail = false;
  const s = new StatusStore({ getStatus: () => (fail ? Promise.reject('no state') : Promise.resolve(status)) });
  assert.equal(s.mcpUrl, 'http://127.0.0.1:8730/mcp');
  await s.load();
  assert.equal(s.mcpUrl, 'http://127.0.0.1:9000/mcp');
  fail = true;
  await s.load();
  assert.equal(s.status, null);
  assert.equal(s.mcpUrl, 'http://127.0.0.1:8730/mcp');
});

test('StatusStore: the address to connect to is the running server\'s until the restart', async () => {
  const base: Status = { recording: true, mic_device: 'default', system_audio: true, model: 'base', mcp_url: 'http://127.0.0.1:9000/mcp' };
  const cases: [string, Status, string, string][] = [
    ['no listen address told', base, 'http://127.0.0.1:9000/mcp', 'http://127.0.0.1:9000/mcp'],
    ['port changed since start', { ...base, mcp_listen_url: 'http://127.0.0.1:8730/mcp' }, 'http://127.0.0.1:8730/mcp', 'http://127.0.0.1:9000/mcp'],
    ['server not running', { ...base, mcp_listen_url: null }, 'http://127.0.0.1:9000/mcp', 'http://127.0.0.1:9000/mcp'],
  ];
  for (const [name, status, url, configured] of cases) {
    const s = new StatusStore({ getStatus: () => Promise.resolve(status) });
    await s.load();
    assert.deepEqual([s.mcpUrl, s.mcpConfiguredUrl], [url, configured], name);
  }
});
