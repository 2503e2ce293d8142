// Every command method sends its command name with exactly the argument JSON the back end
// expects, through the page's bridge and the WebSocket transport; events reach the bus.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';

let h;
let page;
useHarness(async (started) => {
  h = started;
  page = await h.open();
});

// method, positional arguments, command, exact arguments sent
const COMMANDS = [
  ['getStatus', [], 'get_status', {}],
  ['permissionsCheck', [], 'permissions_check', {}],
  ['pickDirectory', [], 'pick_directory', {}],
  ['listDays', [], 'list_days', {}],
  ['loadTranscript', ['2026-12-12'], 'load_transcript', { date: '2026-12-12' }],
  ['loadMinimap', ['2026-12-12'], 'load_minimap', { date: '2026-12-12', bucketCount: 240 }],
  ['purgeRange', ['2026-12-12T10:00:00+01:00', '2026-12-12T11:00:00+01:00'], 'purge_range',
    { start: '2026-12-12T10:00:00+01:00', end: '2026-12-12T11:00:00+01:00' }],
  ['purgeDay', ['2026-12-12'], 'purge_day', { date: '2026-12-12' }],
  ['saveSpan', ['2026-12-12T10:00:00+01:00', '2026-12-12T10:30:00+01:00', 'Standup'], 'save_span',
    { start: '2026-12-12T10:00:00+01:00', end: '2026-12-12T10:30:00+01:00', title: 'Standup', notes: '' }],
  ['saveSpan', ['2026-12-12T10:00:00+01:00', '2026-12-12T10:30:00+01:00', 'Standup', 'google:abc'], 'save_span',
    { start: '2026-12-12T10:00:00+01:00', end: '2026-12-12T10:30:00+01:00', title: 'Standup', notes: '', eventId: 'google:abc' }],
  ['editSpan', ['2026-12-12T100000.000', 'T', 'N'], 'edit_span', { id: '2026-12-12T100000.000', title: 'T', notes: 'N' }],
  ['appendToSpan', ['s1', '2026-12-12T11:00:00+01:00'], 'append_to_span', { id: 's1', end: '2026-12-12T11:00:00+01:00' }],
  ['prependToSpan', ['s1', '2026-12-12T09:00:00+01:00'], 'prepend_to_span', { id: 's1', start: '2026-12-12T09:00:00+01:00' }],
  ['listSpans', [], 'list_spans', {}],
  ['getSpan', ['s1'], 'get_span', { id: 's1' }],
  ['deleteSpan', ['s1'], 'delete_span', { id: 's1' }],
  ['getStorageInfo', [], 'get_storage_info', {}],
  ['moveStorageDir', ['/data/meetings'], 'move_storage_dir', { dir: '/data/meetings' }],
  ['getConfig', [], 'get_config', {}],
  ['setConfig', [{ mcp_port: 9000, calendar_auto_spans: true }], 'set_config',
    { patch: { mcp_port: 9000, calendar_auto_spans: true } }],
  ['listModels', [], 'list_models', {}],
  ['modelDownloaded', ['base'], 'model_downloaded', { name: 'base' }],
  ['downloadModel', ['base'], 'download_model', { name: 'base' }],
  ['deleteModel', ['base'], 'delete_model', { name: 'base' }],
  ['listMicDevices', [], 'list_mic_devices', {}],
  ['calendarListAccounts', [], 'calendar_list_accounts', {}],
  ['calendarConnect', ['google'], 'calendar_connect', { provider: 'google' }],
  ['calendarConnectIcs', ['webcal://x/y.ics'], 'calendar_connect_ics', { url: 'webcal://x/y.ics' }],
  ['calendarConnectCancel', [], 'calendar_connect_cancel', {}],
  ['calendarDisconnect', ['ics'], 'calendar_disconnect', { provider: 'ics' }],
  ['calendarSyncNow', [], 'calendar_sync_now', {}],
  ['calendarListEvents', ['2026-12-12'], 'calendar_list_events', { date: '2026-12-12' }],
  ['calendarPending', [], 'calendar_pending', {}],
  ['calendarDiscardPending', ['ics:1'], 'calendar_discard_pending', { eventId: 'ics:1' }],
  ['calendarSavePending', ['ics:1'], 'calendar_save_pending', { eventId: 'ics:1' }],
  ['captureState', [], 'capture_state', {}],
  ['capturePause', [15 * 60000], 'capture_pause', { untilMs: 900000 }],
  ['capturePause', [null], 'capture_pause', { untilMs: null }],
  ['captureResume', [], 'capture_resume', {}],
  ['captureSetEventSkipped', ['google:e1', true], 'capture_set_event_skipped', { eventId: 'google:e1', skipped: true }],
  ['listAgents', [], 'list_agents', {}],
  ['agentsCatalog', [false], 'agents_catalog', { refresh: false }],
  ['agentSessions', ['s1'], 'agent_sessions', { spanId: 's1' }],
  ['agentStart', ['s1', '', 'claude', '/w', 'do it', null], 'agent_start',
    { spanId: 's1', name: '', agentId: 'claude', cwd: '/w', prompt: 'do it', templateId: null }],
  ['agentPrompt', ['s1', 'x', 'hi'], 'agent_prompt', { spanId: 's1', sessionId: 'x', text: 'hi' }],
  ['agentCancel', ['s1', 'x'], 'agent_cancel', { spanId: 's1', sessionId: 'x' }],
  ['agentStop', ['s1', 'x'], 'agent_stop', { spanId: 's1', sessionId: 'x' }],
  ['agentRestart', ['s1', 'x'], 'agent_restart', { spanId: 's1', sessionId: 'x' }],
  ['agentRename', ['s1', 'x', 'Notes'], 'agent_rename', { spanId: 's1', sessionId: 'x', name: 'Notes' }],
  ['agentDelete', ['s1', 'x'], 'agent_delete', { spanId: 's1', sessionId: 'x' }],
  ['agentSession', ['s1', 'x'], 'agent_session', { spanId: 's1', sessionId: 'x' }],
  ['agentSpanSummaries', [['s1', 's2']], 'agent_span_summaries', { spanIds: ['s1', 's2'] }],
  ['agentOpenOutput', ['/w/a.md'], 'agent_open_output', { path: '/w/a.md' }],
  ['agentRevealOutput', ['/w/a.md'], 'agent_reveal_output', { path: '/w/a.md' }],
  ['agentReadOutput', ['/w/a.md'], 'agent_read_output', { path: '/w/a.md' }],
  ['getAppVersion', [], 'plugin:app|version', {}],
  ['relaunchApp', [], 'plugin:process|restart', {}],
  ['startDragging', [], 'plugin:window|start_dragging', {}],
  ['toggleMaximize', [], 'plugin:window|internal_toggle_maximize', {}],
];

test('each command method sends its command with the exact arguments', async () => {
  const table = {};
  for (const [, , cmd] of COMMANDS) table[cmd] = (args) => ({ echo: args });
  h.standin.reset(table);
  for (const [method, args, cmd, expected] of COMMANDS) {
    const reply = await page.evaluate(([m, a]) => window.nb.backend[m](...a), [method, args]);
    assert.deepEqual(reply, { echo: expected }, method);
  }
  assert.deepEqual(
    h.standin.calls,
    COMMANDS.map(([, , cmd, args]) => ({ cmd, args })),
  );
});

test('the binding has one method per command the page calls, plus the six shell services', async () => {
  const names = await page.evaluate(() => Object.keys(window.nb.backend));
  assert.equal(names.length, 59);
  const called = new Set(COMMANDS.map(([m]) => m));
  const others = names.filter((n) => !called.has(n)).sort();
  assert.deepEqual(others, ['checkForUpdate', 'downloadAndInstallUpdate']);
});

test('a failing command rejects with its failure text, untouched', async () => {
  h.standin.reset({ save_span: () => { throw 'no transcript line at 2026-12-12T10:00:00+01:00'; } });
  const err = await page.evaluate(() =>
    window.nb.backend.saveSpan('2026-12-12T10:00:00+01:00', '2026-12-12T10:30:00+01:00', 't').then(
      () => 'resolved',
      (e) => e,
    ),
  );
  assert.equal(err, 'no transcript line at 2026-12-12T10:00:00+01:00');
});

test('events reach the bus handlers with their payloads; spans:changed passes nothing', async () => {
  await page.evaluate(async () => {
    window.got = [];
    const bus = window.nb.bus;
    const u1 = await bus.onTranscriptLine((p) => window.got.push(['line', p]));
    await bus.onSpansChanged((...a) => window.got.push(['spans', a.length]));
    await bus.onCalendarEvents((d) => window.got.push(['events', d]));
    window.unlistenLine = u1;
  });
  const line = { t: '2026-12-12T10:00:00+01:00', d: 1200, text: 'hello', lang: 'en' };
  h.standin.push('transcript:line', line);
  h.standin.push('spans:changed', null);
  h.standin.push('calendar:events', '2026-12-12');
  h.standin.push('audio:level', { level: 0.5 });
  await page.waitForFunction(() => window.got.length === 3);
  assert.deepEqual(await page.evaluate(() => window.got), [
    ['line', line],
    ['spans', 0],
    ['events', '2026-12-12'],
  ]);
  // After unlisten the handler is gone at once.
  await page.evaluate(() => window.unlistenLine());
  h.standin.push('transcript:line', line);
  h.standin.push('calendar:events', '2026-12-13');
  await page.waitForFunction(() => window.got.length === 4);
  assert.deepEqual((await page.evaluate(() => window.got))[3], ['events', '2026-12-13']);
});
