// The update methods of the binding: the one piece of state it keeps.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createBackend, NO_PENDING_UPDATE } from '../src/bindings.ts';
import { fakeShell } from './support/fake_shell.ts';

test('install without a found update fails at once and contacts nothing', async () => {
  const shell = fakeShell({ 'plugin:updater|check': () => null });
  const b = createBackend(shell.invoke, shell.listen);
  await assert.rejects(b.downloadAndInstallUpdate(() => {}), { message: NO_PENDING_UPDATE });
  assert.equal(await b.checkForUpdate(), null);
  await assert.rejects(b.downloadAndInstallUpdate(() => {}), { message: NO_PENDING_UPDATE });
  assert.deepEqual(shell.calls, [['plugin:updater|check', {}]]);
});

test('a second check closes the first handle; install reports progress and forgets the handle', async () => {
  let rid = 0;
  let shellRef: ReturnType<typeof fakeShell>;
  const shell = (shellRef = fakeShell({
    'plugin:updater|check': () => ({ rid: ++rid, version: '0.4.0', current_version: '0.3.3', date: null, body: null }),
    'plugin:resources|close': () => null,
    'plugin:updater|download_and_install': (args) => {
      shellRef.emit('updater:progress', { rid: args.rid, kind: 'started', content_length: null });
      shellRef.emit('updater:progress', { rid: args.rid, kind: 'progress', chunk_length: 100 });
      shellRef.emit('updater:progress', { rid: 99, kind: 'progress', chunk_length: 7 });
      shellRef.emit('updater:progress', { rid: args.rid, kind: 'progress', chunk_length: 50 });
      shellRef.emit('updater:progress', { rid: args.rid, kind: 'finished' });
      return null;
    },
  }));
  const b = createBackend(shell.invoke, shell.listen);
  assert.deepEqual(await b.checkForUpdate(), { version: '0.4.0', notes: '', date: null });
  await b.checkForUpdate();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(shell.calls.map(([c, a]) => [c, a]), [
    ['plugin:updater|check', {}],
    ['plugin:resources|close', { rid: 1 }],
    ['plugin:updater|check', {}],
  ]);
  const progress: unknown[] = [];
  await b.downloadAndInstallUpdate((p) => progress.push(p));
  // No announced length: total stays 0 while downloaded grows.
  assert.deepEqual(progress, [{ downloaded: 100, total: 0 }, { downloaded: 150, total: 0 }]);
  assert.equal(shell.handlers.size, 0);
  await assert.rejects(b.downloadAndInstallUpdate(() => {}), { message: NO_PENDING_UPDATE });
});

test('a failed install keeps the handle for another try', async () => {
  let tries = 0;
  const shell = fakeShell({
    'plugin:updater|check': () => ({ rid: 7, version: '0.4.0', date: '2026-12-01', body: 'Fixes' }),
    'plugin:updater|download_and_install': () => {
      if (++tries === 1) throw 'signature verification failed';
      return null;
    },
  });
  const b = createBackend(shell.invoke, shell.listen);
  assert.deepEqual(await b.checkForUpdate(), { version: '0.4.0', notes: 'Fixes', date: '2026-12-01' });
  await assert.rejects(b.downloadAndInstallUpdate(() => {}), (e) => e === 'signature verification failed');
  await b.downloadAndInstallUpdate(() => {});
  assert.deepEqual(shell.calls.filter(([c]) => c.endsWith('download_and_install')).map(([, a]) => a), [
    { rid: 7 },
    { rid: 7 },
  ]);
});

test('an update installed earlier comes back marked installed, with nothing to install', async () => {
  const shell = fakeShell({
    'plugin:updater|check': () => ({ rid: null, version: '0.4.0', current_version: '0.3.3', date: null, body: 'Fixes', installed: true }),
  });
  const b = createBackend(shell.invoke, shell.listen);
  assert.deepEqual(await b.checkForUpdate(), { version: '0.4.0', notes: 'Fixes', date: null, installed: true });
  await assert.rejects(b.downloadAndInstallUpdate(() => {}), { message: NO_PENDING_UPDATE });
  // No handle was kept, so the next check closes none.
  await b.checkForUpdate();
  assert.deepEqual(shell.names(), ['plugin:updater|check', 'plugin:updater|check']);
});
