// The program draws its page with the fonts of the system it runs on: every character the page
// itself shows, and the emoji people type, must have a font there or it draws as an empty box.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

const covering = (codepoint) =>
  execFileSync('fc-list', [`:charset=${codepoint}`, 'family'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
    .split('\n')
    .filter((l) => l.trim() !== '');

for (const [what, codepoint] of [
  ['the info mark "ⓘ" of the page', '24d8'],
  ['an emoji in a line or an agent reply ("🚀")', '1f680'],
]) {
  test(`a font draws ${what}`, () => {
    assert.notDeepEqual(covering(codepoint), [], `no font covers U+${codepoint.toUpperCase()}`);
  });
}
