// The update card and the settings' version row in Chromium against the stand-in: a manual
// check finds an update, the card installs it with its progress and offers the restart;
// "Later" puts it away; a failed install says so and the card offers the update again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withStore } from './support/app_page.mjs';
import { config, openSettings, until, useViewHarness } from './support/settings_page.mjs';

const kit = useViewHarness();
const { sent, shot } = kit;

/** The shell's update services: a check that finds `version`, an install run by `install`. */
function shellTable(h, { version = '0.4.0', install }) {
  let rid = 0;
  return {
    'plugin:app|version': '0.3.3',
    'plugin:updater|check': () => ({ rid: ++rid, version, current_version: '0.3.3', date: '2026-12-01T10:00:00Z', body: 'Fixes' }),
    'plugin:resources|close': null,
    'plugin:updater|download_and_install': (args) => install(args.rid, (p) => h.standin.push('updater:progress', { rid: args.rid, ...p })),
    'plugin:process|restart': null,
  };
}

/** What the card shows: its texts and its buttons' actions, or null when it is empty. */
function card(page) {
  return page.evaluate(() => {
    const el = document.querySelector('nb-update-banner');
    if (!el.firstElementChild) return null;
    return {
      text: [...el.querySelectorAll('.nb-update-title, .nb-update-line, button')].map((e) => e.textContent.trim()),
      actions: [...el.querySelectorAll('[data-action]')].map((b) => b.dataset.action),
      bar: el.querySelector('.nb-progress i')?.style.width ?? null,
    };
  });
}

async function versionRow(page) {
  return page.evaluate(() => {
    const d = document.querySelector('.nb-settings-dialog');
    const button = d.querySelector('[data-act="check-updates"]');
    return {
      version: d.querySelector('[data-field="version"]').textContent,
      button: button.textContent,
      disabled: button.disabled,
      status: d.querySelector('[data-field="update-status"]').textContent.trim(),
      danger: d.querySelector('[data-field="update-status"] .nb-set-hint--danger') !== null,
    };
  });
}

test('a manual check offers the update; the card installs it with its progress and restarts', async () => {
  let release;
  const h = kit.h;
  const table = shellTable(h, {
    install: async (_rid, progress) => {
      progress({ kind: 'started', content_length: 200 });
      progress({ kind: 'progress', chunk_length: 50 });
      await new Promise((r) => (release = r));
      progress({ kind: 'progress', chunk_length: 150 });
      progress({ kind: 'finished' });
      return null;
    },
  });
  let answer;
  const check = table['plugin:updater|check'];
  table['plugin:updater|check'] = (args) => new Promise((r) => (answer = () => r(check(args))));
  const page = await openSettings(h, config(), table);
  await page.waitForFunction(() => document.querySelector('[data-field="version"]')?.textContent === '0.3.3');
  assert.deepEqual(await versionRow(page), { version: '0.3.3', button: 'Check for updates', disabled: false, status: '', danger: false });
  assert.equal(await card(page), null);

  await page.click('[data-act="check-updates"]');
  await page.waitForFunction(() => document.querySelector('[data-act="check-updates"]').disabled);
  assert.equal((await versionRow(page)).button, 'Checking…');
  await until(() => answer !== undefined);
  answer();
  await page.waitForFunction(() => document.querySelector('[data-field="update-status"]').textContent.includes('0.4.0'));
  assert.deepEqual(await versionRow(page), {
    version: '0.3.3',
    button: 'Check for updates',
    disabled: false,
    status: 'Nimbrel 0.4.0 is available.',
    danger: false,
  });
  await shot(page, 'settings-update-available');
  await page.keyboard.press('Escape');
  assert.deepEqual(await card(page), { text: ['Nimbrel 0.4.0 is available', 'Update', 'Later'], actions: ['update-install', 'update-dismiss'], bar: null });
  await shot(page, 'update-card-available');

  await page.click('[data-action="update-install"]');
  // 50 of 200 bytes: the bar is set directly, a quarter wide.
  await page.waitForFunction(() => document.querySelector('nb-update-banner .nb-progress i')?.style.width === '25%');
  assert.deepEqual(await card(page), { text: ['Downloading update…'], actions: [], bar: '25%' });
  await shot(page, 'update-card-downloading');
  // A check while the download runs leaves the card as it is.
  answer = undefined;
  const checking = withStore(page, (s) => s.update.checkNow());
  await until(() => answer !== undefined);
  answer();
  await checking;
  assert.equal(sent('plugin:updater|check').length, 2);
  assert.deepEqual((await card(page)).text, ['Downloading update…']);

  release();
  await page.waitForFunction(() => document.querySelector('nb-update-banner').textContent.includes('Update installed'));
  assert.deepEqual(await card(page), {
    text: ['Update installed', 'Restart Nimbrel to finish updating.', 'Restart now', 'Later'],
    actions: ['update-restart', 'update-dismiss'],
    bar: null,
  });
  await shot(page, 'update-card-ready');
  await page.click('[data-action="update-restart"]');
  await until(() => sent('plugin:process|restart').length === 1);
  assert.deepEqual(sent('plugin:updater|download_and_install'), [{ rid: 1 }]);
  await page.close();
});

test('"Later" hides the card; a failed install shows its line and offers the update again', async () => {
  const h = kit.h;
  let tries = 0;
  const table = shellTable(h, {
    install: async () => {
      if (++tries === 1) throw 'signature verification failed';
      return null;
    },
  });
  const page = await openSettings(h, config(), table);
  await page.keyboard.press('Escape');
  await withStore(page, (s) => s.update.checkNow());
  await page.waitForFunction(() => document.querySelector('[data-action="update-install"]'));
  await page.click('[data-action="update-dismiss"]');
  assert.equal(await card(page), null);
  assert.equal(await withStore(page, (s) => s.update.checkNow().then(() => s.update.dismissed)), true);
  assert.equal(await card(page), null, 'the same version stays put away');

  // A newer version brings the card back.
  table['plugin:updater|check'] = () => ({ rid: 9, version: '0.4.1', date: null, body: null });
  h.standin.table = table;
  await withStore(page, (s) => s.update.checkNow());
  await page.waitForFunction(() => document.querySelector('nb-update-banner').textContent.includes('0.4.1'));
  await page.click('[data-action="update-install"]');
  await page.waitForFunction(() => document.querySelector('nb-update-banner').textContent.includes("couldn't be installed"));
  assert.deepEqual(await card(page), {
    text: ['Nimbrel 0.4.1 is available', "The update couldn't be installed. Try again later.", 'Update', 'Later'],
    actions: ['update-install', 'update-dismiss'],
    bar: null,
  });
  await shot(page, 'update-card-failed');
  await page.click('[data-action="update-install"]');
  await page.waitForFunction(() => document.querySelector('nb-update-banner').textContent.includes('Update installed'));
  assert.deepEqual(sent('plugin:updater|download_and_install'), [{ rid: 9 }, { rid: 9 }]);
  await page.close();
});

test('a failed manual check shows its line in the settings and no card', async () => {
  // A build without an update feed says so plainly; any other failure asks about the network.
  const cases = [
    { failure: 'could not connect', status: "Couldn't check for updates. Are you online?", danger: true },
    { failure: 'updates are not set up in this build', status: 'Updates are not set up in this build.', danger: false },
  ];
  for (const c of cases) {
    const page = await openSettings(kit.h, config(), {
      'plugin:app|version': '0.3.3',
      'plugin:updater|check': () => {
        throw c.failure;
      },
    });
    await page.click('[data-act="check-updates"]');
    await page.waitForFunction(() => document.querySelector('[data-field="update-status"] .nb-set-hint'));
    assert.deepEqual(
      await versionRow(page),
      { version: '0.3.3', button: 'Check for updates', disabled: false, status: c.status, danger: c.danger },
      c.failure,
    );
    assert.equal(await card(page), null);
    await page.close();
  }
});
