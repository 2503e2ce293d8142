// Calls commands through the bridge, records each answer or failure as it arrives, and
// reports everything back with "test_report".
import { later } from './bridge-helper.js';

const bridge = window.webkit.messageHandlers.nimbrel;

async function call(cmd, args) {
  try {
    return { ok: await bridge.postMessage({ cmd, args }) };
  } catch (e) {
    return { err: e instanceof Error ? e.message : e, error_object: e instanceof Error };
  }
}

if (localStorage.getItem('nb-restarted') === 'yes') {
  // The page of the restarted program: it only says so.
  localStorage.removeItem('nb-restarted');
  await call('test_report', { name: 'restarted', results: { status: await call('get_status', {}) } });
  throw new Error('done');
}

const events = [];
window.__nimbrel_event = (name, payload) => events.push({ name, payload });

const results = {};
results.status = await call('get_status', {});
results.transcript = await call('load_transcript', { date: '2026-01-01' });
results.bad_date = await call('load_transcript', { date: 'nope' });
results.bad_type = await call('load_transcript', { date: 5 });
results.unknown = await call('no_such_command', {});
results.acl = await call('plugin:process|exit', {});
results.scope = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' });
results.version = await call('plugin:app|version', {});
results.written = await call('test_written', {});
results.emit = await call('test_emit', {});
await later(() => events.length > 0);
results.events = events;
localStorage.setItem('nb-bridge-test', 'kept');
results.storage = localStorage.getItem('nb-bridge-test');
results.location = window.location.href;
document.getElementById('log').textContent = JSON.stringify(results, null, 2);
await call('test_report', { name: 'bridge', results });

// The folder picker, awaited by the command; the test cancels it.
const picked = await call('pick_directory', {});
await call('test_report', { name: 'picker', results: { picked } });

// Restart through the shell's process service when the test says so.
await call('test_wait_file', { name: 'restart-now' });
localStorage.setItem('nb-restarted', 'yes');
await call('plugin:process|restart', {});
