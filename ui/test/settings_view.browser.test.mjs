// The settings dialog in Chromium against the stand-in: each section shows the settings and
// the state it reads, and its controls send exactly the changes they stand for.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { spreadLines } from './support/day.ts';
import { DAY } from './support/lines.ts';
import { config, openSettings, patches, settingsTable, until, useViewHarness } from './support/settings_page.mjs';
import { openDay } from './support/app_page.mjs';


/** Sets a field's value and announces the change, as the user's edit would. */
function change(page, selector, value) {
  return page.$eval(
    selector,
    (el, v) => {
      el.value = v;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    },
    value,
  );
}

const kit = useViewHarness();
const { sent, shot, confirm } = kit;

test('General: the folder, launch at login and the port; ports outside the range are not sent', async () => {
  const page = await openSettings(kit.h, config());
  const shown = await page.evaluate(() => {
    const d = document.querySelector('.nb-settings-dialog');
    return {
      open: d.open,
      active: d.querySelector('.nb-set-nav-btn.is-active').dataset.section,
      visible: [...d.querySelectorAll('.nb-set-content > .nb-set-section')].filter((s) => !s.hidden).map((s) => s.dataset.section),
      launch: d.querySelector('[data-field="start_at_login"]').checked,
      port: d.querySelector('[data-field="mcp_port"]').value,
      hint: d.querySelector('[data-part="mcp-hint"]').innerHTML,
      version: d.querySelector('[data-field="version"]')?.textContent,
    };
  });
  assert.deepEqual(shown, {
    open: true,
    active: 'general',
    visible: ['general'],
    launch: false,
    port: '9000',
    hint: 'Other apps can search and read your spans at <code>http://127.0.0.1:9000/mcp</code>. Change the port only if it clashes with another app (takes effect on restart).',
    version: '',
  });
  await shot(page, 'settings-general');

  await page.click('[data-field="start_at_login"]');
  for (const bad of ['1023', '65536', '8730.5', '']) await change(page, '[data-field="mcp_port"]', bad);
  await change(page, '[data-field="mcp_port"]', '1024');
  await until(() => patches(kit.h).length === 2);
  await change(page, '[data-field="mcp_port"]', '65535');
  await until(() => patches(kit.h).length === 3);
  assert.deepEqual(patches(kit.h), [{ start_at_login: true }, { mcp_port: 1024 }, { mcp_port: 65535 }]);
  await page.waitForFunction(() => document.querySelector('[data-part="mcp-hint"] code').textContent === 'http://127.0.0.1:65535/mcp');
  assert.equal(await page.inputValue('[data-field="mcp_port"]'), '65535');

  // Moving the transcripts folder: the picker, the question, the move; a failure stays shown.
  kit.h.standin.table.pick_directory = '/data/new';
  kit.h.standin.table.move_storage_dir = () => {
    throw 'target is not empty';
  };
  await page.click('[data-act="move-storage"]');
  await page.waitForSelector('.nb-confirm-dialog[open]');
  assert.equal(
    await page.textContent('.nb-confirm-message'),
    'Move your transcripts from ~/meetings to /data/new? Recording keeps running, but new lines wait to be written until every file has arrived.',
  );
  await confirm(page, true);
  await page.waitForSelector('[data-part="transcripts"] .nb-set-hint--danger');
  assert.equal(await page.textContent('[data-part="transcripts"] .nb-set-hint--danger'), "Couldn't move the folder, so nothing was moved. target is not empty");
  assert.deepEqual(sent('move_storage_dir'), [{ dir: '/data/new' }]);
  kit.h.standin.table.move_storage_dir = { dir: '/data/new', display: '/data/new' };
  await page.click('[data-act="move-storage"]');
  await confirm(page, true);
  await page.waitForFunction(() => document.querySelector('[data-field="storage"]').value === '/data/new');
  assert.equal(await page.$$eval('[data-part="transcripts"] .nb-set-hint--danger', (e) => e.length), 0);

  // The close button, then a click on the backdrop, close the dialog.
  await page.click('[data-act="close-settings"]');
  assert.equal(await page.$eval('.nb-settings-dialog', (d) => d.open), false);
  await page.evaluate(() => document.querySelector('nb-app').store.settings.openDialog('general'));
  await page.mouse.click(5, 5);
  assert.equal(await page.$eval('.nb-settings-dialog', (d) => d.open), false);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('a control changed before the settings arrived sends nothing', async () => {
  let release;
  const held = new Promise((r) => (release = r));
  const table = settingsTable(config());
  const page = await openDay(kit.h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10) }, { ...table, get_config: () => held.then(() => config()) });
  await page.evaluate(() => document.querySelector('nb-app').store.settings.openDialog('general'));
  await page.waitForSelector('.nb-settings-dialog[open]');
  assert.equal(await page.inputValue('[data-field="mcp_port"]'), '8730');
  await page.click('[data-field="start_at_login"]');
  assert.equal(await page.isChecked('[data-field="start_at_login"]'), false);
  release();
  await page.waitForFunction(() => document.querySelector('[data-field="mcp_port"]').value === '9000');
  assert.deepEqual(patches(kit.h), []);
  await page.close();
});

test('Audio and Transcription: microphone, language and the models with downloads and deletes', async () => {
  let finish;
  const page = await openSettings(
    kit.h,
    config(),
    {
      download_model: () => new Promise((r) => (finish = r)),
      delete_model: null,
    },
    { section: 'audio' },
  );
  const mic = await page.$$eval('[data-field="mic_device"] option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
  assert.deepEqual(mic, [
    ['default', 'default', false],
    ['USB Mic', 'USB Mic', true],
    ['Headset <b>"x"</b>', 'Headset <b>"x"</b>', false],
  ]);
  kit.h.standin.push('audio:level', { level: 0.1 });
  await page.waitForFunction(() => [...document.querySelectorAll('.nb-settings-dialog .nb-meter i')].every((i) => i.style.width.startsWith('66.66')));
  assert.equal(await page.$$eval('.nb-settings-dialog .nb-meter', (m) => m.length), 2);
  assert.equal(await page.textContent('.nb-field--locked'), 'PulseAudio monitor (system mix)');
  await shot(page, 'settings-audio');
  await page.selectOption('[data-field="mic_device"]', 'Headset <b>"x"</b>');

  await page.click('[data-section="transcription"]');
  assert.equal(await page.inputValue('[data-field="whisper_language"]'), 'cs');
  await page.selectOption('[data-field="whisper_language"]', 'de');
  const rows = () =>
    page.$$eval('[data-part="models"] .nb-model-row', (rs) =>
      rs.map((r) => [
        r.dataset.model,
        r.classList.contains('is-selected'),
        r.querySelector('.nb-model-radio').className.includes('is-disabled'),
        r.querySelector('.nb-model-desc').textContent,
        r.querySelector('.nb-model-action').textContent.trim() || (r.querySelector('[data-progress]') ? 'bar' : ''),
      ]),
    );
  assert.deepEqual(await rows(), [
    ['tiny', false, false, 'Fastest, roughest. Good for slow machines.', 'Delete'],
    ['base', true, false, 'A step up; still light.', ''],
    ['small', false, true, 'Balanced accuracy & speed.', 'Download'],
    ['large-v3-turbo', false, true, 'Multilingual', 'Download'],
  ]);
  await shot(page, 'settings-transcription');

  // A row of a model not downloaded chooses nothing; a downloaded one is chosen.
  await page.click('[data-model="small"] .nb-model-desc');
  await page.click('[data-model="tiny"] .nb-model-desc');
  await until(() => patches(kit.h).length === 3);
  assert.deepEqual(patches(kit.h), [{ mic_device: 'Headset <b>"x"</b>' }, { whisper_language: 'de' }, { whisper_model: 'tiny' }]);

  // A download: only its own model's progress with a total moves its bar.
  await page.click('[data-model="small"] [data-act="model-download"]');
  await page.waitForSelector('[data-progress="small"]');
  const bar = () => page.$eval('[data-progress="small"] i', (i) => i.style.width);
  kit.h.standin.push('model:progress', { name: 'base', downloaded: 90, total: 100 });
  kit.h.standin.push('model:progress', { name: 'small', downloaded: 50, total: 200 });
  kit.h.standin.push('model:progress', { name: 'small', downloaded: 150, total: null });
  await page.waitForFunction(() => document.querySelector('[data-progress="small"] i').style.width === '25%');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await bar(), '25%');
  finish(null);
  await until(() => patches(kit.h).length === 4);
  assert.deepEqual(patches(kit.h)[3], { whisper_model: 'small' });
  await page.waitForFunction(() => document.querySelector('[data-model="small"]').classList.contains('is-selected'));

  // Deleting asks first; the configured model has no Delete button.
  assert.equal(await page.$$eval('[data-model="small"] [data-act="model-delete"]', (e) => e.length), 0);
  assert.equal(await page.getAttribute('[data-model="tiny"] [data-act="model-delete"]', 'aria-label'), 'Delete tiny download');
  await page.click('[data-model="tiny"] [data-act="model-delete"]');
  assert.equal(await page.textContent('.nb-confirm-message'), 'Delete the downloaded tiny model? You can re-download it anytime.');
  await confirm(page, false);
  await page.click('[data-model="tiny"] [data-act="model-delete"]');
  await confirm(page, true);
  await page.waitForFunction(() => document.querySelector('[data-model="tiny"] [data-act="model-download"]'));
  assert.deepEqual(sent('delete_model'), [{ name: 'tiny' }]);
  assert.deepEqual(sent('download_model'), [{ name: 'small' }]);

  // The event subscriptions end with the dialog.
  await page.keyboard.press('Escape');
  kit.h.standin.push('audio:level', { level: 1 });
  await new Promise((r) => setTimeout(r, 150));
  assert.ok(await page.$$eval('.nb-settings-dialog .nb-meter i', (is) => is.every((i) => i.style.width.startsWith('66.66'))));
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('Recording: skipped meetings by label, unskipping, and deleting the viewed day after a question', async () => {
  const lines = spreadLines(DAY, 5, 9, 10);
  const e1 = { provider: 'google', id: 'e1', title: 'Design <review>', start: lines[1].t, end: lines[3].t, all_day: false, declined: false, cancelled: false, evidence: 'meeting' };
  const skipped = ['google:e1', 'google:abcdef123456', 'caldav:zz:998877'];
  const page = await openSettings(
    kit.h,
    config(),
    {
      capture_state: { suspended: null, skipped_events: skipped },
      capture_set_event_skipped: ({ eventId }) => ({ suspended: null, skipped_events: skipped.filter((k) => k !== eventId) }),
      purge_day: 5,
    },
    { section: 'recording', day: { lines, calendar: true, events: [e1] } },
  );
  await page.waitForFunction(() => document.querySelectorAll('.nb-set-skip').length === 3);
  const labels = await page.$$eval('.nb-set-skip span[title]', (s) => s.map((x) => [x.textContent, x.title]));
  const hhmm = await page.evaluate((t) => window.Intl && new Intl.DateTimeFormat('en', { hour: '2-digit', minute: '2-digit' }).format(new Date(t)), e1.start);
  assert.deepEqual(labels, [
    [`Design <review> · ${hhmm}`, 'google:e1'],
    ['Google Calendar · …123456', 'google:abcdef123456'],
    ['caldav · …998877', 'caldav:zz:998877'],
  ]);
  assert.match(await page.textContent('[data-part="recording"]'), /Saturday, Dec 12/);
  await shot(page, 'settings-recording');
  await page.click('.nb-set-skip [data-key="google:abcdef123456"]');
  await page.waitForFunction(() => document.querySelectorAll('.nb-set-skip').length === 2);
  assert.deepEqual(sent('capture_set_event_skipped'), [{ eventId: 'google:abcdef123456', skipped: false }]);

  const loads = sent('load_transcript').length;
  await page.click('[data-act="purge-day"]');
  assert.equal(
    await page.textContent('.nb-confirm-message'),
    'Delete the entire transcript for Saturday, Dec 12? Every line recorded that day is removed and cannot be recovered.',
  );
  await confirm(page, false);
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual([sent('purge_day'), sent('load_transcript').length], [[], loads]);
  await page.click('[data-act="purge-day"]');
  await confirm(page, true);
  await until(() => sent('load_transcript').length === loads + 1);
  assert.deepEqual(sent('purge_day'), [{ date: DAY }]);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('Calendar: automatic spans, sync, connecting and disconnecting, and the calendar link', async () => {
  let accounts = [
    { provider: 'google', connected: true, label: 'me@example.org', enabled: true },
    { provider: 'microsoft', connected: false, label: null, enabled: true },
    { provider: 'ics', connected: false, label: null, enabled: true },
  ];
  const page = await openSettings(
    kit.h,
    config(),
    {
      calendar_list_accounts: () => accounts,
      calendar_disconnect: ({ provider }) => (accounts = accounts.map((a) => (a.provider === provider ? { ...a, connected: false, label: null } : a))),
      calendar_connect_ics: ({ url }) => {
        if (!url.startsWith('https://')) throw 'not a calendar feed: <html>';
        return (accounts = accounts.map((a) => (a.provider === 'ics' ? { ...a, connected: true, label: 'Feed' } : a)));
      },
      calendar_sync_now: null,
    },
    { section: 'calendar' },
  );
  const rowsText = () => page.$$eval('.nb-set-account', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent.trim()).filter(Boolean).join(' | ')));
  assert.deepEqual(await rowsText(), [
    'Google Calendar | Connected · me@example.org | Disconnect',
    'Microsoft Outlook | Not connected | Connect',
    'Calendar link (ICS) | Not connected | Connect',
  ]);
  await shot(page, 'settings-calendar');
  await page.click('[data-field="calendar_auto_spans"]');
  await page.click('[data-act="sync-now"]');
  await page.click('[data-act="cal-disconnect"][data-provider="google"]');
  await page.waitForFunction(() => document.querySelector('.nb-set-account').textContent.includes('Not connected'));

  // The calendar link: Add waits for an address; a refused one shows the failure in the dialog.
  await page.click('[data-act="ics-open"]');
  await page.waitForSelector('.nb-ics-dialog[open]');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.field), 'ics-url');
  assert.equal(await page.isDisabled('[data-act="ics-add"]'), true);
  await page.fill('[data-field="ics-url"]', '  webcal://x  ');
  assert.equal(await page.isDisabled('[data-act="ics-add"]'), false);
  await page.press('[data-field="ics-url"]', 'Enter');
  await page.waitForSelector('.nb-ics-dialog .nb-set-hint--danger');
  assert.equal(await page.textContent('.nb-ics-dialog .nb-set-hint--danger'), "Couldn't connect: not a calendar feed: <html>");
  assert.equal(await page.textContent('[data-part="calendar"] .nb-set-hint--danger'), "Couldn't connect: not a calendar feed: <html>");
  await shot(page, 'settings-ics');
  await page.fill('[data-field="ics-url"]', 'https://cal.example.org/a.ics');
  await page.click('[data-act="ics-add"]');
  await page.waitForFunction(() => !document.querySelector('.nb-ics-dialog'));
  assert.deepEqual(sent('calendar_connect_ics'), [{ url: 'webcal://x' }, { url: 'https://cal.example.org/a.ics' }]);
  await page.waitForFunction(() => document.querySelectorAll('.nb-set-account')[2].textContent.includes('Connected · Feed'));

  await until(() => patches(kit.h).length === 1);
  assert.deepEqual(patches(kit.h), [{ calendar_auto_spans: true }]);
  assert.deepEqual([sent('calendar_sync_now').length, sent('calendar_disconnect')], [1, [{ provider: 'google' }]]);
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});
