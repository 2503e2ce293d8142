// The stand-in serves files with the shell's fallback rules.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { resolveAsset } from './harness/standin.mjs';

test('paths resolve exactly, then with .html, then /index.html, then to index.html', async () => {
  const root = await mkdtemp(path.join(os.tmpdir(), 'nimbrel-assets-'));
  try {
    await mkdir(path.join(root, 'assets'));
    await mkdir(path.join(root, 'guide'));
    for (const f of ['index.html', 'settings.html', 'guide/index.html', 'assets/a-12345678.js']) {
      await writeFile(path.join(root, f), f);
    }
    const log = [];
    const cases = [
      ['/', 'index.html'],
      ['', 'index.html'],
      ['/assets/a-12345678.js', 'assets/a-12345678.js'],
      ['/settings', 'settings.html'],
      ['/guide', 'guide/index.html'],
      ['/assets/missing.js', 'index.html'],
      ['/Assets/a-12345678.js', 'index.html'],
      ['/../etc/passwd', 'index.html'],
    ];
    for (const [p, want] of cases) assert.equal(await resolveAsset(root, p, (l) => log.push(l)), want, p);
    assert.ok(log.includes('Asset `assets/missing.js` not found; fallback to index.html'));
    await rm(path.join(root, 'index.html'));
    assert.equal(await resolveAsset(root, '/nothing'), null);
  } finally {
    await rm(root, { recursive: true, force: true });
  }
});
