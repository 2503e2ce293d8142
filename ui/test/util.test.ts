import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  dayKey,
  defaultMcpUrl,
  escapeAttr,
  escapeHtml,
  isMarkdownPath,
  levelToMeter,
  localMidnight,
  nextLocalMidnight,
} from '../src/util.ts';

test('escaping: ampersand first, quotes only in attributes', () => {
  assert.equal(escapeHtml('<b>"Tom" & \'Jerry\'</b>'), '&lt;b&gt;"Tom" &amp; \'Jerry\'&lt;/b&gt;');
  assert.equal(escapeHtml('&lt;'), '&amp;lt;');
  assert.equal(escapeAttr('a "b" <c> & \'d\''), 'a &quot;b&quot; &lt;c&gt; &amp; \'d\'');
});

test('levelToMeter maps -60..0 dBFS onto 0..1', () => {
  const cases: [number | null | undefined, number][] = [
    [undefined, 0], [null, 0], [0, 0], [-0.5, 0], [0.0001, 0], [0.001, 0], [1, 1], [4, 1],
  ];
  for (const [level, want] of cases) assert.equal(levelToMeter(level), want, String(level));
  assert.ok(Math.abs(levelToMeter(0.0316) - 0.5) < 0.001);
});

test('isMarkdownPath accepts md and markdown in any case only', () => {
  const cases: [string, boolean][] = [
    ['/w/NOTES.MD', true], ['/w/a.md', true], ['/w/a.Markdown', true], ['/w/a.mdx', false],
    ['/w/md', false], ['/w/a.md.txt', false],
  ];
  for (const [p, want] of cases) assert.equal(isMarkdownPath(p), want, p);
});

test('the default MCP address uses port 8730', () => {
  assert.equal(defaultMcpUrl, 'http://127.0.0.1:8730/mcp');
});

test('day keys and midnights are local', () => {
  const d = new Date(2026, 0, 5, 23, 59, 59, 999);
  assert.equal(dayKey(d), '2026-01-05');
  assert.equal(localMidnight(d), new Date(2026, 0, 5).getTime());
  assert.equal(nextLocalMidnight(d), new Date(2026, 0, 6).getTime());
  assert.equal(dayKey(new Date(2026, 0, 6)), '2026-01-06');
});
