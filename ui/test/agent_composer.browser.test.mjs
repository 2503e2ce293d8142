// The composer's keyboard and clipboard in Chromium against the stand-in: Enter sends and
// Shift+Enter breaks the line, list markers make lists, composition is left to the input
// method, paste and drop insert plain text, an emptied editor takes typing again, a refused
// message stays in the editor, and Stop turns into the confirmed force quit.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPanel, update } from './support/panel_page.mjs';
import { until, useViewHarness } from './support/settings_page.mjs';

const kit = useViewHarness();
const { sent, shot, confirm } = kit;
const push = (event) => kit.h.standin.push('agent:update', update(event));
const INPUT = '.nb-composer-input';
const editor = (page) => page.evaluate(() => document.querySelector('.nb-composer-input').innerHTML);
const draft = (page) => page.evaluate(() => document.querySelector('nb-agent-composer').draft);

test('the editor: lines, lists, marks, composition, paste, drop and an emptied editor', async () => {
  const page = await openPanel(kit.h);
  await page.click(INPUT);
  // Select-all and Delete leave the editor without any line block; typing must still work.
  await page.keyboard.type('x');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type('a *b* `*c*` _d_');
  assert.equal(await editor(page), '<div>a <strong>b</strong> <code>*c*</code> <em>d</em>\u200b</div>');
  // The caret stays where it is: typing in the middle of the line.
  await page.keyboard.press('Home');
  await page.keyboard.type('0 ');
  assert.equal(await draft(page), '0 a *b* `*c*` _d_');

  await page.keyboard.press('End');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('- one');
  await page.keyboard.press('Enter');
  await page.keyboard.type('two');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.keyboard.type('3) three');
  assert.equal(await draft(page), '0 a *b* `*c*` _d_\n- one\n- two\n3. three');
  assert.match(await editor(page), /<ol start="3"><li>three<\/li><\/ol>$/);
  assert.equal(sent('agent_start').length, 0);

  // Composition: the input method's Enter and its intermediate text are left alone.
  const cdp = await page.context().newCDPSession(page);
  await page.keyboard.press('Shift+Enter');
  await cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
  await page.evaluate(() => { window.__composed = document.querySelector('.nb-composer-input').lastElementChild.textContent; });
  await page.evaluate(() => {
    const input = document.querySelector('.nb-composer-input');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
  });
  await cdp.send('Input.insertText', { text: '日本' });
  assert.equal(sent('agent_start').length, 0);
  assert.equal(await page.evaluate(() => window.__composed), 'にほ');
  assert.match(await draft(page), /日本$/);

  // Paste and drop insert plain text only, list lines as lists.
  await page.evaluate(() => {
    const input = document.querySelector('.nb-composer-input');
    const data = new DataTransfer();
    data.setData('text/html', '<b>rich</b>');
    data.setData('text/plain', ' pasted *p*');
    input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  assert.match(await draft(page), /日本 pasted \*p\*$/);
  await page.evaluate(() => {
    const input = document.querySelector('.nb-composer-input');
    const last = input.lastElementChild;
    const box = last.getBoundingClientRect();
    const data = new DataTransfer();
    data.setData('text/plain', '\n- dropped\n- <i>');
    input.dispatchEvent(new DragEvent('drop', { dataTransfer: data, clientX: box.right - 1, clientY: box.top + box.height / 2, bubbles: true, cancelable: true }));
  });
  assert.match(await draft(page), /\n- dropped\n- <i>$/);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.nb-composer-input i, .nb-composer-input b').length), 0);
  await shot(page, 'agent-composer');
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('sending: start, a refused prompt keeps the draft, queueing, Stop and the force quit', async () => {
  let refuse = true;
  const page = await openPanel(kit.h, {
    agent_prompt: () => {
      if (refuse) throw 'no live agent session';
      return null;
    },
    agent_cancel: null,
    agent_stop: null,
  });
  await page.click(INPUT);
  await page.keyboard.type('first  line');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('second');
  await page.keyboard.press('Enter');
  await until(() => sent('agent_start').length === 1);
  assert.deepEqual(sent('agent_start'), [{ spanId: 'sp1', name: '', agentId: 'claude', cwd: '/home/u/work', prompt: 'first  line\nsecond', templateId: null }]);
  await page.waitForFunction(() => document.querySelector('.nb-composer-input').textContent === '');
  push({ type: 'status', state: 'running' });
  await page.waitForSelector('.nb-composer-stop');
  assert.equal(await page.getAttribute('.nb-composer-stop', 'title'), 'Stop');

  // While the agent works, a message is queued; a refused one stays in the editor.
  await page.keyboard.type('more');
  assert.equal(await page.getAttribute('.nb-composer-send', 'title'), 'Queue');
  await page.keyboard.press('Enter');
  await until(() => sent('agent_prompt').length === 1);
  await page.waitForTimeout(100);
  assert.equal(await draft(page), 'more');
  refuse = false;
  await page.keyboard.press('Enter');
  await until(() => sent('agent_prompt').length === 2);
  await page.waitForFunction(() => document.querySelector('.nb-composer-input').textContent === '');
  assert.deepEqual(sent('agent_prompt')[1], { spanId: 'sp1', sessionId: 'sess-1', text: 'more' });

  // Stop, then Stop again asks before ending the agent.
  await page.click('.nb-composer-stop');
  await until(() => sent('agent_cancel').length === 1);
  await page.waitForSelector('.nb-composer-stop[title="Force stop"]');
  await page.click('.nb-composer-stop');
  await confirm(page, false);
  await page.click('.nb-composer-stop');
  await confirm(page, true);
  await until(() => sent('agent_stop').length === 1);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});
