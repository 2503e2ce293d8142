import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { CalendarStore } from '../src/stores/calendar_store.ts';
import { CaptureStore, PAUSE_CHOICES } from '../src/stores/capture_store.ts';
import { UiStore } from '../src/stores/ui_store.ts';
import type { AccountStatus, CaptureState } from '../src/types.ts';
import { deferred, fakeShell, flush } from './support/fake_shell.ts';

const FREE: CaptureState = { suspended: null, skipped_events: [] };
const PAUSED: CaptureState = { suspended: { kind: 'manual', until: null }, skipped_events: [] };

test('capture: pauses in milliseconds, replies become the state, failures reload it', async () => {
  const shell = fakeShell({
    capture_pause: PAUSED,
    capture_resume: FREE,
    capture_state: { suspended: null, skipped_events: ['google:e1'] },
    capture_set_event_skipped: () => { throw 'no calendar'; },
  });
  const c = new CaptureStore(shell.backend);
  assert.deepEqual(PAUSE_CHOICES, [15, 30, 60, null]);
  await c.pauseFor(30);
  assert.equal(c.isPaused, true);
  await c.pauseFor(null);
  await c.resume();
  assert.equal(c.isPaused, false);
  await c.setEventSkipped('google:e1', true);
  assert.deepEqual(c.state.skipped_events, ['google:e1']);
  assert.deepEqual(shell.calls, [
    ['capture_pause', { untilMs: 1_800_000 }],
    ['capture_pause', { untilMs: null }],
    ['capture_resume', {}],
    ['capture_set_event_skipped', { eventId: 'google:e1', skipped: true }],
    ['capture_state', {}],
  ]);
  // Whole keys only.
  assert.equal(c.isEventSkipped('google:e'), false);
  assert.equal(c.isEventSkipped('google:e1'), true);
  c.setState({ suspended: { kind: 'event', until: '2026-12-12T11:00:00+01:00', event_id: 'ics:1', title: 'M' }, skipped_events: [] });
  assert.deepEqual([c.isPaused, c.isSkipping], [true, true]);
});

test('capture: a reply older than a pushed snapshot does not overwrite it', async () => {
  const reply = deferred<CaptureState>();
  const shell = fakeShell({ capture_state: () => reply.promise, capture_resume: () => reply.promise });
  const c = new CaptureStore(shell.backend);
  const loading = c.load();
  c.setState(PAUSED);
  reply.resolve(FREE);
  await loading;
  assert.equal(c.isPaused, true);
});

test('capture: purges run one at a time and keep their failure text', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    const gate = deferred<number>();
    const shell = fakeShell({ purge_range: () => gate.promise, purge_day: () => { throw 'invalid date: x'; } });
    const c = new CaptureStore(shell.backend);
    const first = c.purgeRange('2026-12-12T10:00:00.123456+01:00', '2026-12-12T10:05:00+01:00');
    assert.equal(await c.purgeDay('2026-12-12'), undefined);
    gate.resolve(4);
    assert.equal(await first, 4);
    assert.equal(await c.purgeDay('x'), undefined);
    assert.equal(c.purgeOp.error, 'invalid date: x');
    assert.equal(log.mock.calls[0].arguments[0], 'purge day failed');
    assert.deepEqual(shell.calls, [
      ['purge_range', { start: '2026-12-12T10:00:00.123456+01:00', end: '2026-12-12T10:05:00+01:00' }],
      ['purge_day', { date: 'x' }],
    ]);
  } finally {
    log.mock.restore();
  }
});

const account = (provider: string, connected: boolean): AccountStatus => ({ provider, connected, enabled: true });

function calendar(table: Record<string, unknown> = {}) {
  const shell = fakeShell({
    calendar_list_accounts: [account('ics', true)],
    calendar_list_events: (a: Record<string, unknown>) => [{ id: String(a.date) }],
    ...table,
  });
  const ui = new UiStore(new Date(2026, 11, 12, 9));
  return { shell, ui, cal: new CalendarStore(shell.backend, ui) };
}

test('calendar: connected is unknown, then whether any account is connected', () => {
  const { cal } = calendar();
  assert.equal(cal.connected, null);
  cal.accounts = [account('google', false)];
  assert.equal(cal.connected, false);
  cal.accounts = [account('google', false), account('ics', true)];
  assert.equal(cal.connected, true);
});

test('calendar: a past day is fetched once; events, accounts and sync fetch it again; today every time', async () => {
  const { shell, ui, cal } = calendar();
  const events = () => shell.calls.filter(([c]) => c === 'calendar_list_events').map(([, a]) => a.date);
  await cal.loadDayEvents();
  await cal.loadDayEvents();
  assert.deepEqual(events(), ['2026-12-12', '2026-12-12']);
  ui.gotoDate('2026-12-01');
  await cal.loadDayEvents();
  await cal.loadDayEvents();
  assert.equal(events().length, 3);
  cal.refreshDayEvents('2026-12-02');
  await flush();
  assert.equal(events().length, 3);
  cal.refreshDayEvents('2026-12-01');
  await flush();
  cal.setAccounts([account('ics', true)]);
  await flush();
  shell.table.calendar_sync_now = null;
  await cal.syncNow();
  assert.deepEqual(events(), ['2026-12-12', '2026-12-12', '2026-12-01', '2026-12-01', '2026-12-01', '2026-12-01']);
  assert.deepEqual(cal.dayEvents, [{ id: '2026-12-01' }]);
});

test('calendar: a day left while its events were in flight keeps only the accounts; older account lists lose', async () => {
  const events = deferred<unknown>();
  const accounts = deferred<AccountStatus[]>();
  const { shell, ui, cal } = calendar({ calendar_list_events: () => events.promise });
  const loading = cal.loadDayEvents();
  await flush();
  ui.gotoDate('2026-12-11');
  events.resolve([{ id: 'twelfth' }]);
  await loading;
  assert.deepEqual([cal.dayEvents, cal.dayEventsFor, cal.connected], [[], null, true]);

  let first = true;
  shell.table.calendar_list_accounts = () => (first ? ((first = false), accounts.promise) : [account('google', true)]);
  const reading = cal.loadAccounts();
  cal.setAccounts([account('google', true)]);
  accounts.resolve([account('google', false)]);
  await reading;
  assert.equal(cal.connected, true);
});

test('calendar: connect flows', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    const gate = deferred<AccountStatus[]>();
    const { shell, cal } = calendar({
      calendar_connect: () => gate.promise,
      calendar_connect_ics: () => { throw 'feed answered HTTP 404'; },
    });
    assert.equal(await cal.connectIcs(''), false);
    const connecting = cal.connect('google');
    assert.equal(cal.connecting, 'google');
    assert.equal(await cal.connectIcs('https://x/y.ics'), false);
    await cal.connect('microsoft');
    gate.reject('oauth: connect cancelled');
    await connecting;
    assert.deepEqual([cal.connecting, cal.connectOp.error, log.mock.callCount()], [null, '', 0]);
    assert.equal(await cal.connectIcs('webcal://x/y.ics'), false);
    assert.equal(cal.connectOp.error, 'feed answered HTTP 404');
    cal.resetConnectFlow();
    assert.equal(cal.connectOp.error, '');
    assert.deepEqual(shell.calls.map(([c, a]) => [c, a]), [
      ['calendar_connect', { provider: 'google' }],
      ['calendar_connect_ics', { url: 'webcal://x/y.ics' }],
    ]);
  } finally {
    log.mock.restore();
  }
});

test('calendar: pending meetings change only by the event', async () => {
  const { shell, cal } = calendar({ calendar_discard_pending: () => { throw 'gone'; }, calendar_save_pending: null });
  cal.setPending([{ event_id: 'ics:1', title: 'M', ts_start: 'x', scheduled_end: 'y' }]);
  await cal.discardPending('ics:1');
  await cal.savePending('ics:1');
  assert.equal(cal.pending.length, 1);
  assert.deepEqual(shell.calls, [
    ['calendar_discard_pending', { eventId: 'ics:1' }],
    ['calendar_save_pending', { eventId: 'ics:1' }],
  ]);
});
