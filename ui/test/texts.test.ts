import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { afterEach, test } from 'node:test';

import {
  currentLocale,
  durationParts,
  formatDuration,
  formatMonthTitle,
  formatNumber,
  formatRange,
  formatTimeSeconds,
  initTexts,
  pluralText,
  text,
} from '../src/texts.ts';

afterEach(() => initTexts('en'));

test('text fills the placeholders it is given and leaves the others', async () => {
  await initTexts('en-US');
  const cases: [string, Record<string, unknown> | undefined, string][] = [
    ['transcript.quiet', { min: 7 }, '7 min quiet'],
    ['transcript.quiet', undefined, '{min} min quiet'],
    ['transcript.quiet', { other: 1 }, '{min} min quiet'],
    ['settings.general.transcriptsMoveConfirm', { from: '~/a', to: '~/b' },
      'Move your transcripts from ~/a to ~/b? Recording keeps running, but new lines wait to be written until every file has arrived.'],
    ['update.available', { version: '1.2.0' }, 'Nimbrel 1.2.0 is available'],
    ['no.such.key', { x: 1 }, 'no.such.key'],
    ['no.such.key', undefined, 'no.such.key'],
    // values are inserted unformatted
    ['transcript.newCount', { count: 1234 }, '1234 new'],
  ];
  for (const [key, values, want] of cases) assert.equal(text(key, values), want, key);
});

test('pluralText picks the form by the locale and formats the count', async () => {
  await initTexts('en-US');
  const cases: [string, number, Record<string, unknown> | undefined, string][] = [
    ['transcript.lines', 1, undefined, '1 line'],
    ['transcript.lines', 0, undefined, '0 lines'],
    ['transcript.lines', 1234, undefined, '1,234 lines'],
    ['stream.tools.commands', 1, undefined, 'ran a command'],
    ['stream.tools.commands', 3, undefined, 'ran 3 commands'],
    ['transcript.purge.confirm', 2, { range: '10:00 – 10:05' },
      'Delete 2 lines from 10:00 – 10:05? The transcript for that stretch is removed from the file and cannot be recovered.'],
    ['transcript.lines', 5, { count: 'five' }, 'five lines'],
    ['no.forms', 2, undefined, 'no.forms'],
  ];
  for (const [key, n, values, want] of cases) assert.equal(pluralText(key, n, values), want, `${key} ${n}`);
});

test('a Czech system keeps English texts but Czech plurals and numbers', async () => {
  await initTexts('cs-CZ');
  assert.equal(currentLocale(), 'cs-CZ');
  assert.equal(pluralText('transcript.lines', 1), '1 line');
  assert.equal(pluralText('transcript.lines', 3), '3 lines'); // category few falls back to other
  assert.equal(formatNumber(1234.5), new Intl.NumberFormat('cs-CZ').format(1234.5));
  assert.notEqual(formatNumber(1234.5), '1,234.5');
});

test('a registered translation lays its keys over English; a failing one changes nothing', async () => {
  await initTexts('de-DE', { de: async () => ({ 'confirm.cancel': 'Abbrechen' }) });
  assert.equal(text('confirm.cancel'), 'Abbrechen');
  assert.equal(text('confirm.delete'), 'Delete');
  await initTexts('fr-FR', { fr: async () => { throw new Error('missing'); } });
  assert.equal(text('confirm.cancel'), 'Cancel');
  assert.equal(currentLocale(), 'fr-FR');
  await initTexts('');
  assert.equal(currentLocale(), 'en');
});

test('a preferred language that is no language tag falls back to English; a system form is read', async () => {
  const cases: [string, string][] = [
    ['C', 'en'],
    ['POSIX', 'en'],
    ['C.UTF-8', 'en'],
    ['de_DE.UTF-8', 'de-DE'],
    ['sr_RS@latin', 'sr-RS'],
    ['en-gb', 'en-GB'],
  ];
  for (const [preferred, want] of cases) {
    await initTexts(preferred);
    assert.equal(currentLocale(), want, preferred);
  }
  // The web view under the C locale still formats.
  await initTexts('C');
  assert.match(formatTimeSeconds(Date.UTC(2026, 0, 1, 9, 5, 7)), /^\d\d:05:07/);
  assert.equal(pluralText('transcript.lines', 2), '2 lines');
});

test('duration parts drop the smallest unit past an hour and count negatives as zero', () => {
  const at = (s: number) => new Date(Date.UTC(2026, 0, 1) + s * 1000);
  const start = at(0);
  const cases: [number, object][] = [
    [3725, { hours: 1, minutes: 2 }],
    [3600, { hours: 1 }],
    [65, { minutes: 1, seconds: 5 }],
    [120, { minutes: 2 }],
    [0, { seconds: 0 }],
    [-30, { seconds: 0 }],
    [59.6, { minutes: 1 }],
  ];
  for (const [s, want] of cases) assert.deepEqual(durationParts(start, at(s)), want, String(s));
});

test('formatDuration: narrow parts, with or without the duration formatter', async () => {
  await initTexts('en-US');
  const t0 = '2026-01-01T10:00:00Z';
  assert.equal(formatDuration(t0, '2026-01-01T11:05:00Z', null), '1h 5m');
  assert.equal(formatDuration(t0, '2026-01-01T09:00:00Z', null), '0s');
  assert.equal(formatDuration(t0, '2026-01-01T10:01:05Z', null), '1m 5s');
  if ((Intl as unknown as { DurationFormat?: unknown }).DurationFormat) {
    assert.equal(formatDuration(t0, '2026-01-01T11:05:00Z'), '1h 5m');
    assert.equal(formatDuration(t0, '2026-01-01T10:00:00Z'), '0s');
    assert.equal(formatDuration(t0, '2026-01-01T12:00:00Z'), '2h');
  }
});

test('formatMonthTitle capitalises lower-case month names', async () => {
  await initTexts('es-ES');
  const t = formatMonthTitle(new Date(Date.UTC(2026, 2, 15)), 'UTC');
  assert.match(t, /^Marzo/);
  await initTexts('en-US');
  assert.equal(formatMonthTitle(new Date(Date.UTC(2026, 11, 1)), 'UTC'), 'December 2026');
});

test('formatRange reads date, start and end time', async () => {
  await initTexts('en-US');
  const s = new Date(2026, 11, 12, 14, 5);
  const e = new Date(2026, 11, 12, 14, 40);
  assert.equal(formatRange(s, e), 'Dec 12, 2026, 02:05 PM – 02:40 PM');
});

test('the dictionary is flat, holds only strings, and has every key the page and back end rely on', () => {
  const raw = readFileSync(new URL('../src/locales/en.json', import.meta.url), 'utf8');
  const dict = JSON.parse(raw) as Record<string, unknown>;
  assert.equal(Object.keys(dict).length, 343);
  for (const [k, v] of Object.entries(dict)) assert.equal(typeof v, 'string', k);
  assert.equal(dict['tray.showWindow'], 'Show window');
  assert.equal(dict['tray.quit'], 'Quit');
  // The plural pairs exist in both forms.
  for (const base of ['transcript.lines', 'transcript.chatterEarlier', 'transcript.purge.confirm',
    'stream.contextLines', 'stream.tools.commands', 'stream.tools.read', 'stream.tools.edited',
    'stream.tools.created', 'stream.tools.used']) {
    assert.ok(dict[`${base}.one`] && dict[`${base}.other`], base);
  }
  // Placeholders are the documented names only.
  const allowed = new Set(['count', 'date', 'error', 'from', 'to', 'label', 'lines', 'min', 'n', 'name',
    'range', 'time', 'title', 'url', 'version']);
  for (const [k, v] of Object.entries(dict)) {
    for (const m of (v as string).matchAll(/\{([A-Za-z0-9_]+)\}/g)) assert.ok(allowed.has(m[1]), `${k}: ${m[1]}`);
  }
  // Two-space indentation, one key per line.
  assert.ok(raw.split('\n').filter((l) => l.includes('":')).every((l) => /^ {2}"/.test(l)));
});

test('the texts that name a place or a requirement on this machine name Linux ones', () => {
  const dict = JSON.parse(readFileSync(new URL('../src/locales/en.json', import.meta.url), 'utf8')) as Record<string, string>;
  // No macOS folder and no Apple GPU where a user is told what to edit or what a model needs.
  for (const [k, v] of Object.entries(dict)) {
    assert.doesNotMatch(v, /~\/Library\/|Application Support/, k);
    assert.doesNotMatch(v, /\bMetal\b/, k);
  }
  assert.match(dict['mcp.guide.claudeDesktop.steps'], / Edit ~\/\.config\/Claude\/claude_desktop_config\.json:$/);
});
