import assert from 'node:assert/strict';
import { test } from 'node:test';

import { html, isHtml, raw, textWithCode } from '../src/html.ts';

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

test('a text placed as markup keeps only code elements and fills placeholders with code', () => {
  const cases: [string, string, Record<string, string>, string][] = [
    ['placeholder', 'Read at {url}.', { url: 'http://127.0.0.1:9000/mcp' }, 'Read at <code>http://127.0.0.1:9000/mcp</code>.'],
    ['hostile value', 'At {url}', { url: '<b onclick="x">{url}</b>' }, 'At <code>&lt;b onclick=&quot;x&quot;&gt;{url}&lt;/b&gt;</code>'],
    ['code tags', 'Edit <code>~/.cursor/mcp.json</code> & save', {}, 'Edit <code>~/.cursor/mcp.json</code> &amp; save'],
    ['other tags', '<b>bold</b> <img src=x onerror=y> <code class="x">', {}, '&lt;b&gt;bold&lt;/b&gt; &lt;img src=x onerror=y&gt; &lt;code class=&quot;x&quot;&gt;'],
    ['unknown placeholder', 'Keep {other}', { url: 'u' }, 'Keep {other}'],
    ['quotes', `it's "here"`, {}, 'it&#39;s &quot;here&quot;'],
  ];
  for (const [name, text, code, want] of cases) assert.equal(String(textWithCode(text, code)), want, name);
  assert.ok(isHtml(textWithCode('x')));
});
