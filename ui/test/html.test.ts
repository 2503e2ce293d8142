import assert from 'node:assert/strict';
import { test } from 'node:test';

import { html, isHtml, raw } from '../src/html.ts';

test('html escapes every interpolated value and splices only markup', () => {
  const evil = `<img src=x onerror="a('b')">&amp;`;
  const cases: [string, unknown, string][] = [
    ['text', evil, '<p>&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;amp;</p>'],
    ['number', 3, '<p>3</p>'],
    ['zero', 0, '<p>0</p>'],
    ['true', true, '<p>true</p>'],
    ['absent', undefined, '<p></p>'],
    ['null', null, '<p></p>'],
    ['false', false, '<p></p>'],
    ['empty text', '', '<p></p>'],
    ['raw', raw('<b>x</b>'), '<p><b>x</b></p>'],
    ['nested', html`<b>${evil}</b>`, '<p><b>&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;amp;</b></p>'],
    ['list', ['<a>', raw('<br>'), null, html`<i>${'&'}</i>`], '<p>&lt;a&gt;<br><i>&amp;</i></p>'],
    ['object', { toString: () => '<x>' }, '<p>&lt;x&gt;</p>'],
  ];
  for (const [name, value, want] of cases) assert.equal(String(html`<p>${value}</p>`), want, name);
});

test('attribute values are escaped for either kind of quote', () => {
  const v = `"' onmouseover=x`;
  assert.equal(String(html`<a title="${v}" alt='${v}'>`), `<a title="&quot;&#39; onmouseover=x" alt='&quot;&#39; onmouseover=x'>`);
});

test('only html and raw results count as markup', () => {
  assert.ok(isHtml(html``));
  assert.ok(isHtml(raw('')));
  assert.ok(!isHtml('<b>'));
  assert.ok(!isHtml({ toString: () => '<b>' }));
  assert.equal(String(html`${'a'}${'b'}`), 'ab');
  assert.equal(String(html`plain`), 'plain');
});
