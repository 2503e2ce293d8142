// The onboarding and the MCP connection guide in the whole page, in Chromium against the
// stand-in: a first start through to the end, and the guide's snippets, copies and restart hint.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openDay } from './support/app_page.mjs';
import { spreadLines } from './support/day.ts';
import { DAY } from './support/lines.ts';
import { MODELS, config, patches, settingsTable, until, useViewHarness } from './support/settings_page.mjs';

const CLIPBOARD = 'plugin:clipboard-manager|write_text';
const OPEN = 'plugin:opener|open_url';

const kit = useViewHarness();
const { sent, shot } = kit;

test('onboarding: a first start goes from the welcome to done, and the next start shows none', async () => {
  let finish;
  const day = { day: DAY, lines: spreadLines(DAY, 5, 9, 10), firstRun: true };
  const table = {
    ...settingsTable(config({ consent_ack: false })),
    download_model: () => new Promise((r) => (finish = r)),
    permissions_check: { mic: 'ok', system_audio: 'ok' },
    [OPEN]: null,
  };
  const page = await openDay(kit.h, day, table);
  await page.setViewportSize({ width: 1000, height: 760 });
  const step = () => page.$eval('.nb-onboard', (o) => (o.hidden ? null : Number(o.querySelector('.nb-ob-card').dataset.step)));
  await page.waitForFunction(() => document.querySelector('.nb-onboard:not([hidden]) .nb-ob-card'));
  assert.equal(await step(), 0);
  await page.waitForFunction(() => document.querySelector('.nb-ob-logo').complete);
  assert.equal(await page.$eval('.nb-ob-logo', (i) => i.naturalWidth), 128);
  assert.deepEqual(await page.$$eval('.nb-ob-feature b', (b) => b.map((x) => x.textContent)), ['Local-first', 'Always-on', 'Plain files']);
  await shot(page, 'onboarding-welcome');
  await page.click('.nb-onboard [data-act="next"]');

  // The model step: the recommended model alone, the others on demand; a choice survives hiding.
  const rows = () => page.$$eval('.nb-ob-models .nb-model-row', (rs) => rs.map((r) => [r.querySelector('b').textContent, r.classList.contains('is-selected'), r.querySelector('.nb-model-action').textContent]));
  await page.waitForFunction(() => document.querySelectorAll('.nb-ob-models .nb-model-row').length === 1);
  assert.deepEqual(await rows(), [['small', true, 'Recommended']]);
  assert.equal(await page.textContent('.nb-onboard [data-act="toggle-models"]'), 'Show 3 other models');
  assert.equal(await page.textContent('.nb-onboard [data-act="continue"]'), 'Download to continue');
  await page.click('.nb-onboard [data-act="toggle-models"]');
  assert.deepEqual(await rows(), [['tiny', false, 'Downloaded'], ['base', false, 'Downloaded'], ['small', true, 'Recommended'], ['large-v3-turbo', false, '']]);
  await page.click('.nb-ob-models .nb-model-row:has-text("large-v3-turbo")');
  await page.click('.nb-ob-models .nb-model-row:has-text("base")');
  assert.equal(await page.textContent('.nb-onboard [data-act="continue"]'), 'Continue');
  await page.click('.nb-ob-models .nb-model-row:has-text("large-v3-turbo")');
  await page.click('.nb-onboard [data-act="toggle-models"]');
  assert.deepEqual(await rows(), [['large-v3-turbo', true, '']]);
  await shot(page, 'onboarding-model');

  // Continuing downloads the choice; only its own progress moves its bar; then the permissions.
  await page.click('.nb-onboard [data-act="continue"]');
  await page.waitForSelector('.nb-onboard [data-progress="large-v3-turbo"]');
  assert.equal(await page.isDisabled('.nb-onboard [data-act="continue"]'), true);
  assert.equal(await page.$$eval('.nb-onboard [data-act="toggle-models"]', (e) => e.length), 0);
  kit.h.standin.push('model:progress', { name: 'base', downloaded: 10, total: 10 });
  kit.h.standin.push('model:progress', { name: 'large-v3-turbo', downloaded: 40, total: 100 });
  await page.waitForFunction(() => document.querySelector('.nb-onboard [data-progress="large-v3-turbo"] i').style.width === '40%');
  finish(null);
  await page.waitForFunction(() => document.querySelector('.nb-ob-card')?.dataset.step === '2');
  assert.deepEqual(sent('download_model'), [{ name: 'large-v3-turbo' }]);
  const perms = await page.$$eval('.nb-ob-perm', (ps) => ps.map((p) => [p.className, p.querySelector('.nb-ob-perm-tile').textContent, p.lastElementChild.textContent]));
  assert.deepEqual(perms, [['nb-ob-perm is-ok', '✓', 'Allowed'], ['nb-ob-perm is-ok', '✓', 'Allowed']]);
  // The system's privacy settings have no meaning here: no card offers to open them.
  assert.equal(await page.$$eval('.nb-onboard [data-act="settings"]', (e) => e.length), 0);
  await shot(page, 'onboarding-permissions');

  // A failed check leaves both pending and Continue disabled until a recheck succeeds.
  kit.h.standin.table.permissions_check = () => {
    throw 'no answer';
  };
  await page.click('.nb-onboard [data-act="recheck"]');
  await page.waitForFunction(() => document.querySelector('.nb-ob-perm.is-unknown'));
  assert.equal(await page.isDisabled('.nb-onboard [data-act="next"]'), true);
  assert.equal(await page.textContent('.nb-ob-perm .nb-ob-perm-needed'), 'Needed');
  kit.h.standin.table.permissions_check = { mic: 'ok', system_audio: 'ok' };
  await page.click('.nb-onboard [data-act="recheck"]');
  await page.waitForFunction(() => !document.querySelector('.nb-onboard [data-act="next"]').disabled);
  await page.click('.nb-onboard [data-act="next"]');

  // Consent: the learn-more page, then done.
  assert.equal(await step(), 3);
  await shot(page, 'onboarding-consent');
  await page.click('.nb-onboard [data-act="consent-help"]');
  await page.click('.nb-onboard [data-act="finish"]');
  await page.waitForFunction(() => document.querySelector('.nb-onboard').hidden);
  assert.deepEqual(sent(OPEN), [{ url: 'https://nimbrel.app/recording-consent' }]);
  assert.deepEqual(patches(kit.h), [{ whisper_model: 'large-v3-turbo' }, { consent_ack: true }]);
  assert.equal(await page.evaluate(() => localStorage.getItem('nb-first-run-completed')), '1');
  await page.close();

  // The next start: no onboarding, no model list asked for.
  kit.h.standin.reset({ ...table });
  const again = await kit.h.open('/', { ready: () => document.querySelector('nb-app')?.hasStore === true });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual([await again.$eval('.nb-onboard', (o) => o.hidden), sent('list_models')], [true, []]);
  assert.deepEqual(kit.h.errors, []);
  await again.close();
});

test('onboarding: a chosen model already downloaded is only selected; steps stay within their ends', async () => {
  const table = { ...settingsTable(config()), list_models: [MODELS[1]], permissions_check: { mic: 'ok', system_audio: 'denied' } };
  const page = await openDay(kit.h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10), firstRun: true }, table);
  await page.waitForFunction(() => document.querySelector('.nb-ob-card'));
  await page.evaluate(() => document.querySelector('nb-app').store.onboarding.back());
  await page.click('.nb-onboard [data-act="next"]');
  await page.waitForFunction(() => document.querySelector('.nb-ob-models .nb-model-row'));
  // One model: it is chosen, and there is no toggle.
  assert.equal(await page.$$eval('.nb-onboard [data-act="toggle-models"]', (e) => e.length), 0);
  assert.equal(await page.textContent('.nb-onboard [data-act="continue"]'), 'Continue');
  await page.click('.nb-onboard [data-act="continue"]');
  await page.waitForFunction(() => document.querySelector('.nb-ob-card')?.dataset.step === '2');
  assert.deepEqual([patches(kit.h), sent('download_model')], [[{ whisper_model: 'base' }], []]);
  const sys = await page.$eval('[data-perm="sys"]', (p) => [p.className, p.querySelector('.nb-ob-perm-tile').textContent, p.lastElementChild.textContent]);
  assert.deepEqual(sys, ['nb-ob-perm is-denied', '!', 'Needed']);
  assert.equal(await page.isDisabled('.nb-onboard [data-act="next"]'), true);
  await page.close();
});

test('MCP guide: the address, five clients, copies that confirm, the guide links and the restart hint', async () => {
  const status = { recording: true, mic_device: 'default', system_audio: true, model: 'base', mcp_url: 'http://127.0.0.1:9100/mcp', mcp_listen_url: 'http://127.0.0.1:8730/mcp' };
  const page = await openDay(kit.h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10) }, { get_status: status, [CLIPBOARD]: null, [OPEN]: null });
  await page.setViewportSize({ width: 1000, height: 760 });
  await page.waitForFunction(() => document.querySelector('nb-app').store.status.status !== null);
  await page.click('[data-act="mcp"]');
  await page.waitForSelector('.nb-mcp-dialog[open]');
  const shown = await page.evaluate(() => ({
    url: document.querySelector('.nb-mcp-url').textContent,
    restart: document.querySelector('.nb-mcp-restart')?.textContent,
    pills: [...document.querySelectorAll('.nb-mcp-pill')].map((p) => p.textContent + (p.classList.contains('is-active') ? '*' : '')),
    snippet: document.querySelector('.nb-mcp-snippet').textContent,
    lang: document.querySelector('.nb-mcp-lang').textContent,
    remark: document.querySelector('.nb-mcp-remark')?.textContent,
    chip: document.querySelector('.nb-mcp-panel-head .nb-badge').textContent,
  }));
  assert.deepEqual(shown, {
    url: 'http://127.0.0.1:8730/mcp',
    restart: 'The port set in Settings takes effect when Nimbrel restarts; apps will then connect at http://127.0.0.1:9100/mcp. Until then, use the address above.',
    pills: ['Claude Code CLI*', 'Claude Desktop', 'Codex CLI', 'Codex IDE / Desktop', 'Cursor'],
    snippet: 'claude mcp add --transport http nimbrel http://127.0.0.1:8730/mcp',
    lang: 'shell',
    remark: 'Add --scope user to make it available in every project.',
    chip: 'Direct',
  });
  await shot(page, 'mcp-guide');

  // Copying the address confirms for a while; a second click starts its own confirmation. The page
  // notes when each click lands and when the button goes back, so a slow machine cannot fail this:
  // the first confirmation must never end the second one early.
  const addressCopy = '.nb-mcp-address .nb-mcp-copy';
  await page.$eval(addressCopy, (b) => {
    window.copyTimes = { clicks: [], reverts: [] };
    b.addEventListener('click', () => window.copyTimes.clicks.push(performance.now()), { capture: true });
    new MutationObserver(() => {
      if (b.textContent === 'Copy') window.copyTimes.reverts.push(performance.now());
    }).observe(b, { childList: true, characterData: true, subtree: true });
  });
  await page.click(addressCopy);
  assert.equal(await page.textContent(addressCopy), 'Copied');
  await new Promise((r) => setTimeout(r, 700));
  await page.click(addressCopy);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Copy', addressCopy);
  const times = await page.evaluate(() => window.copyTimes);
  const second = times.clicks[1];
  assert.deepEqual(times.reverts.filter((t) => t >= second && t < second + 1190), []);
  assert.ok(times.reverts.at(-1) >= second + 1190);
  assert.equal(await page.$eval(addressCopy, (b) => b.classList.contains('is-copied')), false);

  const panel = async (name) => {
    await page.click(`.nb-mcp-pill:has-text("${name}")`);
    return page.evaluate(() => ({
      lang: document.querySelector('.nb-mcp-lang').textContent,
      snippet: document.querySelector('.nb-mcp-snippet').textContent,
      remark: document.querySelector('.nb-mcp-remark')?.textContent ?? null,
      steps: document.querySelector('.nb-mcp-steps').textContent,
      chip: document.querySelector('.nb-mcp-panel-head .nb-badge').textContent,
    }));
  };
  const codexIde = await panel('Codex IDE / Desktop');
  assert.deepEqual(codexIde, {
    lang: 'toml',
    snippet: '[mcp_servers.nimbrel]\nurl = "http://127.0.0.1:8730/mcp"',
    remark: 'Reload the Codex extension after saving.',
    steps: "Shares Codex CLI's config. Open the gear → Codex Settings → config.toml and add:",
    chip: 'Direct',
  });
  assert.equal((await panel('Codex CLI')).remark, null);
  const desktop = await panel('Claude Desktop');
  assert.equal(desktop.chip, 'Bridge');
  assert.equal(
    desktop.snippet,
    '{\n  "mcpServers": {\n    "nimbrel": {\n      "command": "npx",\n      "args": ["-y", "mcp-remote@latest", "http://127.0.0.1:8730/mcp"]\n    }\n  }\n}',
  );
  await panel('Cursor');
  await page.click('.nb-mcp-panel .nb-mcp-copy');
  await page.click('.nb-mcp-guide-link');
  await until(() => sent(CLIPBOARD).length === 3 && sent(OPEN).length === 1);
  const copies = sent(CLIPBOARD).map((a) => a.text);
  assert.deepEqual(copies.slice(0, 2), ['http://127.0.0.1:8730/mcp', 'http://127.0.0.1:8730/mcp']);
  assert.deepEqual(JSON.parse(copies[2]), { mcpServers: { nimbrel: { url: 'http://127.0.0.1:8730/mcp', type: 'streamableHttp' } } });
  assert.deepEqual(sent(OPEN), [{ url: 'https://nimbrel.app/docs/mcp-cursor' }]);

  // Closing and opening again starts on the first client.
  await page.click('.nb-mcp-dialog [data-act="close"]');
  await page.click('[data-act="mcp"]');
  assert.equal(await page.textContent('.nb-mcp-pill.is-active'), 'Claude Code CLI');
  await page.close();

  // A server on its configured port gives no hint; before the status arrives, the default address.
  const plain = await openDay(kit.h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10) }, { get_status: { ...status, mcp_listen_url: 'http://127.0.0.1:9100/mcp' } });
  await plain.waitForFunction(() => document.querySelector('nb-app').store.status.status !== null);
  await plain.click('[data-act="mcp"]');
  assert.deepEqual([await plain.textContent('.nb-mcp-url'), await plain.$$eval('.nb-mcp-restart', (e) => e.length)], ['http://127.0.0.1:9100/mcp', 0]);
  await plain.evaluate(() => document.querySelector('nb-mcp-connect').open('http://127.0.0.1:8730/mcp'));
  assert.equal(await plain.textContent('.nb-mcp-url'), 'http://127.0.0.1:8730/mcp');
  assert.deepEqual(kit.h.errors, []);
  await plain.close();
});
