// The application shell in the whole page against the stand-in: its layout and the views it
// hosts, the window's drag regions, the rail's buttons, the agenda and the span panel's slide.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';
import { openDay, untilStore, withStore } from './support/app_page.mjs';
import { spreadLines } from './support/day.ts';
import { DAY, span } from './support/lines.ts';
import { until } from './support/settings_page.mjs';

let h;
useHarness((started) => {
  h = started;
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sent = (cmd) => h.standin.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const WINDOW = { 'plugin:window|start_dragging': null, 'plugin:window|internal_toggle_maximize': null };

test('the shell lays out the rail, the transcript with its minimap, and hands each view its store', async () => {
  const lines = spreadLines(DAY, 20, 9, 11);
  // The update card's module fails to load and the start goes on without it, so its element is
  // defined only later, by the test.
  const card = readdirSync(path.join(h.site, 'assets')).find((f) => /^update_banner-.*\.js$/.test(f));
  h.standin.broken.add(`/assets/${card}`);
  const goOn = () => window.addEventListener('nb:preload-error', (e) => e.preventDefault());
  const page = await openDay(h, { day: DAY, lines, init: goOn }, WINDOW);
  h.standin.broken.clear();
  await page.setViewportSize({ width: 1100, height: 720 });
  const got = await page.evaluate(() => {
    const app = document.querySelector('nb-app');
    const root = app.store;
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.width), Math.round(r.height)];
    };
    const shell = app.querySelector('.nb-shell');
    return {
      children: [...shell.children].map((c) => c.tagName.toLowerCase() + (c.className ? `.${c.className.split(' ')[0]}` : '')),
      rail: box('.nb-rail'),
      main: box('.nb-main'),
      minimap: box('.nb-minimap-pane'),
      drag: box('.nb-titlebar-drag')[2],
      calendar: document.querySelector('nb-calendar').store === root.ui,
      pane: document.querySelector('nb-transcript-pane').store === root,
      minimapDate: document.querySelector('nb-minimap').store.date,
      // Views of later modules are left alone until they are defined.
      slots: ['nb-update-banner'].map(
        (t) => [t, customElements.get(t) === undefined && !Object.hasOwn(document.querySelector(t), 'store')],
      ),
      hosted: ['nb-settings-view', 'nb-first-run'].map((t) => [t, document.querySelector(t).store === root]),
    };
  });
  assert.deepEqual(got, {
    children: [
      'div.nb-titlebar-drag', 'aside.nb-rail', 'div.nb-content', 'nb-settings-view', 'nb-first-run', 'nb-mcp-connect', 'nb-update-banner',
    ],
    rail: [0, 248, 720],
    main: [248, 1100 - 248 - 88, 720],
    minimap: [1100 - 88, 88, 720],
    drag: 0,
    calendar: true,
    pane: true,
    minimapDate: DAY,
    slots: [['nb-update-banner', true]],
    hosted: [['nb-settings-view', true], ['nb-first-run', true]],
  });

  // A view module loaded later gets the root store as soon as it defines its element.
  const later = await page.evaluate(async () => {
    class Banner extends HTMLElement {
      set store(s) {
        this.got = s;
      }
    }
    customElements.define('nb-update-banner', Banner);
    await new Promise((r) => setTimeout(r, 0));
    return document.querySelector('nb-update-banner').got === document.querySelector('nb-app').store;
  });
  assert.equal(later, true);
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('the strip and the rail move and maximise the window; its buttons do not', async () => {
  const page = await openDay(h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10) }, WINDOW);
  await page.setViewportSize({ width: 1100, height: 720 });
  const rail = await (await page.$('.nb-rail')).boundingBox();
  const empty = { x: rail.x + 120, y: rail.y + 600 }; // below the agenda, above the footer
  assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y).classList[0], empty), 'nb-se-cal');
  await page.mouse.move(empty.x, empty.y);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.dblclick(empty.x, empty.y);
  await page.click('.nb-rail [data-act="settings"]');
  await page.keyboard.press('Escape');
  await page.click('.nb-cal-day.is-selected');
  await until(() => sent('plugin:window|internal_toggle_maximize').length > 0);
  const calls = h.standin.calls.filter((c) => c.cmd.startsWith('plugin:window')).map((c) => [c.cmd, c.args]);
  assert.deepEqual(calls, [
    ['plugin:window|start_dragging', {}],
    ['plugin:window|start_dragging', {}],
    ['plugin:window|internal_toggle_maximize', {}],
  ]);
  await page.close();
});

test('the rail buttons open settings on their section and the MCP guide with the server address', async () => {
  const page = await openDay(h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10) }, { get_storage_info: { path: '/m', display: '~/m' } });
  await page.click('[data-act="settings"]');
  await untilStore(page, (s) => s.settings.section === 'general');
  await page.keyboard.press('Escape');
  await page.click('[data-act="mcp"]');
  assert.equal(await page.textContent('.nb-mcp-dialog[open] .nb-mcp-url'), 'http://127.0.0.1:8730/mcp');
  assert.equal(await page.getAttribute('[data-act="mcp"]', 'title'), 'MCP server running – click to connect other apps');
  await page.close();

  // Without a connected calendar the rail invites to connect one, on the calendar section.
  h.standin.reset({});
  const unconnected = await openDay(h, { day: DAY, lines: spreadLines(DAY, 5, 9, 10) }, { calendar_list_accounts: [{ provider: 'google', connected: false, enabled: true }] });
  await unconnected.waitForSelector('.nb-se-cal.is-connect');
  assert.deepEqual(await unconnected.$eval('.nb-se-cal', (e) => [...e.children].map((c) => c.getAttribute('class'))), [
    'nb-icon nb-se-connect-illo', 'nb-btn', 'nb-se-sub',
  ]);
  await unconnected.click('[data-act="connect-calendar"]');
  await untilStore(unconnected, (s) => s.settings.section === 'calendar');
  await unconnected.close();
});

test('the agenda: which events show, skipping, saved spans, and associating the selection', async () => {
  const lines = spreadLines(DAY, 30, 9, 12);
  const ev = (id, title, a, b, extra = {}) => ({
    provider: 'google', id, title, start: lines[a].t, end: lines[b].t,
    all_day: false, declined: false, cancelled: false, evidence: 'meeting', ...extra,
  });
  const events = [
    ev('e1', 'Standup', 0, 2),
    ev('e2', 'Holiday', 0, 29, { all_day: true }),
    ev('e3', 'Cancelled sync', 3, 4, { cancelled: true }),
    ev('e4', 'Focus block', 5, 8, { evidence: 'hold' }),
    ev('e5', 'Vendor call', 10, 12, { declined: true }),
    ev('e6', 'Design review', 14, 18),
    ev('e7', 'Retro', 20, 24),
  ];
  const saved = span(lines, 14, 18, { id: 'saved', title: 'Design review', event_id: 'google:e6' });
  const page = await openDay(
    h,
    { day: DAY, lines, spans: [saved], calendar: true, events, capture: { suspended: null, skipped_events: ['google:e7'] } },
    { capture_set_event_skipped: (a) => ({ suspended: null, skipped_events: a.skipped ? ['google:e7', a.eventId] : [] }) },
  );
  await page.waitForSelector('.nb-se-event');
  const rows = () =>
    page.$$eval('.nb-se-event-wrap', (wraps) =>
      wraps.map((w) => {
        const row = w.querySelector('.nb-se-event');
        const skip = w.querySelector('.nb-se-skip');
        return [
          row.querySelector('.nb-se-event-title').textContent,
          row.tagName === 'BUTTON' ? (row.disabled ? 'disabled' : row.dataset.act) : 'plain',
          w.classList.contains('is-skipped') ? 'skipped' : '',
          skip ? `${skip.getAttribute('aria-label')}|${skip.getAttribute('aria-pressed')}` : 'no toggle',
          row.querySelector('.nb-model-radio')?.className ?? '',
        ];
      }),
    );
  assert.equal(await page.textContent('.nb-se-cal-title'), "Today's agenda");
  assert.deepEqual(await rows(), [
    ['Standup', 'plain', '', "Don't record this meeting|false", ''],
    ['Vendor call · declined', 'plain', '', "Don't record this meeting|false", ''],
    ['Design review', 'open-span', '', 'no toggle', ''],
    ['Retro', 'plain', 'skipped', 'Record this meeting|true', ''],
  ]);
  assert.equal(await page.$eval('.nb-se-event-wrap:nth-child(3) .nb-se-event', (e) => e.classList.contains('is-muted')), true);

  // Skipping: the toggle sends the opposite of its state.
  await page.click('.nb-se-event-wrap:nth-child(2) .nb-se-skip');
  await until(() => sent('capture_set_event_skipped').length > 0);
  assert.deepEqual(sent('capture_set_event_skipped'), [{ eventId: 'google:e1', skipped: true }]);
  await page.waitForSelector('.nb-se-event-wrap.is-skipped:nth-child(2)');

  // A saved span's row opens its panel and scrolls the transcript to its start.
  await page.click('.nb-se-event[data-act="open-span"]');
  await untilStore(page, (s) => s.ui.openSpanId === 'saved');
  assert.equal(await withStore(page, (s) => s.ui.scrollToTime.last), saved.ts_start);
  assert.equal(await page.$eval('.nb-main-view', (v) => v.classList.contains('is-panel-open')), true);
  await withStore(page, (s) => s.ui.closePanel());

  // With a selection the agenda offers the events to name it after.
  await page.click('.nb-chatter >> nth=1');
  await page.click('.nb-line[data-idx="21"]');
  await page.waitForFunction(() => document.querySelector('.nb-se-cal-title').textContent === 'Associate with…');
  assert.equal(await page.$('.nb-se-sync'), null);
  assert.deepEqual(await rows(), [
    ['Standup', 'disabled', 'skipped', 'no toggle', 'nb-model-radio is-disabled'],
    ['Vendor call · declined', 'pick', '', 'no toggle', 'nb-model-radio'],
    ['Design review', 'disabled', '', 'no toggle', 'nb-model-radio is-disabled'],
    ['Retro', 'disabled', 'skipped', 'no toggle', 'nb-model-radio is-disabled'],
  ]);
  await page.click('.nb-se-event[data-act="pick"]');
  await page.waitForSelector('.nb-se-event[aria-pressed="true"] .nb-model-radio.is-on');
  assert.deepEqual(await withStore(page, (s) => s.transcript.selection.pickedEvent), { id: 'google:e5', title: 'Vendor call' });
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('the span panel slides in and out; a new day closes it; reopening during the slide keeps it', async () => {
  const lines = spreadLines(DAY, 40, 9, 12);
  const spans = [span(lines, 30, 35, { id: 'late' })];
  const page = await openDay(h, { day: DAY, lines, spans, days: [DAY, '2026-12-11'] });
  await page.setViewportSize({ width: 1100, height: 720 });
  const state = () =>
    page.evaluate(() => {
      const ui = document.querySelector('nb-app').store.ui;
      return {
        open: document.querySelector('.nb-main-view').classList.contains('is-panel-open'),
        openSpanId: ui.openSpanId,
        panelSpanId: ui.panelSpanId,
        mainWidth: Math.round(document.querySelector('.nb-main').getBoundingClientRect().width),
      };
    });
  await page.click('.nb-span-box [data-act="open-span"]');
  await sleep(400);
  assert.deepEqual(await state(), { open: true, openSpanId: 'late', panelSpanId: 'late', mainWidth: Math.round((1100 - 248) / 2) });
  assert.equal(await withStore(page, (s) => s.ui.scrollToTime.last), spans[0].ts_start);
  // The open span's box has no buttons.
  assert.equal(await page.$$eval('.nb-span-box--open [data-act]', (b) => b.length), 0);

  await withStore(page, (s) => s.ui.closePanel());
  assert.equal((await state()).panelSpanId, 'late', 'kept while sliding away');
  await sleep(400);
  assert.deepEqual(await state(), { open: false, openSpanId: null, panelSpanId: null, mainWidth: 1100 - 248 - 88 });

  // Closing and reopening within the slide leaves it open with its span.
  await withStore(page, (s) => s.spans.openDetail('late'));
  await sleep(400);
  await withStore(page, (s) => s.ui.closePanel());
  await sleep(50);
  await withStore(page, (s) => s.ui.openPanel('late'));
  await sleep(400);
  assert.deepEqual((await state()).panelSpanId, 'late');

  // Another day closes it.
  await page.click('.nb-cal-day[data-day="2026-12-11"]');
  await untilStore(page, (s) => s.ui.openSpanId === null);
  await sleep(400);
  assert.deepEqual(await state(), { open: false, openSpanId: null, panelSpanId: null, mainWidth: 1100 - 248 - 88 });
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('while the span panel slides, what it moves takes no pointer input; keys do; a press works once it rests, on the panel once the pointer moves', async () => {
  const lines = spreadLines(DAY, 40, 9, 12, (i) => `line ${i}: what was said then, long enough to wrap in the narrowed list`);
  const spans = [span(lines, 30, 33, { id: 'late', title: 'Late' }), span(lines, 12, 14, { id: 'mid', title: 'Mid' })];
  const detail = ({ id }) => {
    const s = spans.find((one) => one.id === id);
    return s ? { span: s, lines: lines.filter((l) => l.t >= s.ts_start && l.t <= s.ts_end) } : null;
  };
  const page = await openDay(h, { day: DAY, lines, spans }, { get_span: detail });
  await page.setViewportSize({ width: 800, height: 500 });
  // In the page: which parts the slide moves hear a press or a click, the scroll requests made,
  // and the slide's animations held at a fraction of their way (paused) or let go.
  // Every run expanded, the list at its end.
  await page.evaluate(async () => {
    for (let row; (row = document.querySelector('.nb-chatter:not(.is-expanded)')); ) {
      row.click();
      await new Promise((r) => requestAnimationFrame(r));
    }
  });
  await page.$eval('.nb-transcript-list', (l) => (l.scrollTop = l.scrollHeight));
  await page.evaluate(() => {
    window.__heard = [];
    for (const sel of ['.nb-transcript-list', '.nb-transcript-actionbar', '.nb-jump-live', 'nb-minimap', '.nb-panel-host']) {
      for (const type of ['pointerdown', 'mousedown', 'click', 'dblclick']) {
        document.querySelector(sel).addEventListener(type, () => window.__heard.push(`${sel} ${type}`));
      }
    }
    const signal = document.querySelector('nb-app').store.ui.scrollToTime;
    const emit = signal.emit.bind(signal);
    window.__jumps = 0;
    signal.emit = (v) => {
      window.__jumps++;
      emit(v);
    };
    window.__slide = () => [...document.querySelector('.nb-main').getAnimations(), ...document.querySelector('.nb-panel-host').getAnimations()];
    // Resolves once every animation of the slide under way has fired "finish" or "cancel".
    window.__slideEvents = () =>
      Promise.all(window.__slide().map((a) => new Promise((r) => ['finish', 'cancel'].forEach((e) => a.addEventListener(e, r, { once: true })))));
  });
  const sliding = () => page.$eval('.nb-main-view', (v) => v.classList.contains('is-sliding'));
  const heard = () => page.evaluate(() => window.__heard.splice(0));
  const centre = async (sel) => {
    const b = await (await page.$(sel)).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };

  // Opened, the slide held half way: the main view takes no pointer over its controls.
  await page.evaluate(() => {
    document.querySelector('nb-app').store.spans.openDetail('late');
    for (const a of window.__slide()) {
      a.pause();
      a.currentTime = 100;
    }
  });
  await page.waitForSelector('.nb-panel [data-act="delete"]');
  assert.equal(await sliding(), true);
  const del = await centre('.nb-panel [data-act="delete"]');
  const hits = await page.evaluate(
    ([x, y]) => {
      const at = (px, py) => {
        const el = document.elementFromPoint(px, py);
        return el.closest('[data-act], canvas, .nb-line, .nb-span-box')?.className ?? el.className;
      };
      const list = document.querySelector('.nb-transcript-list').getBoundingClientRect();
      const mm = document.querySelector('nb-minimap').getBoundingClientRect();
      return { del: at(x, y), row: at(list.left + 60, list.top + 60), minimap: at(mm.left + 10, mm.top + 200) };
    },
    [del.x, del.y],
  );
  assert.deepEqual(hits, { del: 'nb-panel-host', row: 'nb-transcript-list', minimap: 'nb-content' });
  // A click on the moving Delete button asks nothing; the wheel still scrolls the list.
  await page.mouse.click(del.x, del.y);
  assert.deepEqual(await heard(), []);
  assert.equal(await page.$('dialog.nb-confirm-dialog[open]'), null);
  const list = await centre('.nb-transcript-list');
  const before = await page.$eval('.nb-transcript-list', (l) => l.scrollTop);
  await page.mouse.move(list.x, list.y);
  await page.mouse.wheel(0, -120);
  await page.waitForFunction((top) => document.querySelector('.nb-transcript-list').scrollTop < top, before);

  // Keys work in the slide: Return on the focused close button closes the panel, whose own slide
  // (from where the held one stood) keeps the pointer away until its animations have ended (made
  // slow, so that on a loaded machine it still runs when it is looked at).
  await page.focus('.nb-panel-close');
  await page.$eval('.nb-main-view', (v) => v.style.setProperty('--panel-slide', '3s'));
  await page.keyboard.press('Enter');
  assert.equal(await withStore(page, (s) => s.ui.openSpanId), null);
  assert.deepEqual(await heard(), ['.nb-panel-host click'], 'the click of the key');
  assert.equal(await sliding(), true, 'the closing slide');
  await page.evaluate(() => window.__slideEvents());
  assert.equal(await sliding(), false, 'off with the last animation\'s "finish"');
  await page.$eval('.nb-main-view', (v) => v.style.removeProperty('--panel-slide'));

  // A double click on "Open" (the slide made slow, so that the second press surely comes in it):
  // its second press reaches nothing.
  await page.$eval('.nb-span-box[data-span="mid"]', (b) => b.scrollIntoView({ block: 'center' }));
  await page.$eval('.nb-main-view', (v) => v.style.setProperty('--panel-slide', '3s'));
  const open = await centre('.nb-span-box[data-span="mid"] [data-act="open-span"]');
  await page.mouse.click(open.x, open.y);
  assert.equal(await sliding(), true);
  await page.$eval('.nb-main-view', (v) => v.style.removeProperty('--panel-slide'));
  await heard();
  const ended = page.evaluate(() => window.__slideEvents());
  await page.mouse.click(open.x, open.y, { clickCount: 2 });
  assert.deepEqual(await heard(), []);
  await ended;
  // Its third, once the slide rests, reaches nothing either (Chromium gives a press's pointer
  // event no count, so there only its mouse event and click are judged: WebKit counts both), nor
  // does a fresh click there: the panel slid in under the still pointer takes none of its clicks,
  // and the list's scroll bar stays away, until the pointer moves. Then a press works at once.
  await page.mouse.down({ clickCount: 3 });
  await page.mouse.up({ clickCount: 3 });
  assert.deepEqual((await heard()).filter((e) => !e.endsWith('pointerdown')), []);
  assert.equal(await page.$eval('.nb-main-view', (v) => v.classList.contains('is-pointer-still')), true);
  await page.mouse.click(open.x, open.y);
  assert.deepEqual(await heard(), []);
  assert.equal(await page.$('dialog.nb-confirm-dialog[open]'), null);
  // A tap of a touch screen elsewhere on the panel comes with no move before its press: it is
  // taken. The pointer is then where the tap was, and a mouse click back at the first point moved.
  const title = await centre('.nb-panel-title');
  const touch = await page.context().newCDPSession(page);
  for (const type of ['touchStart', 'touchEnd']) {
    await touch.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x: title.x, y: title.y }] });
  }
  await page.waitForFunction(() => window.__heard.includes('.nb-panel-host click'));
  assert.deepEqual(await heard(), ['.nb-panel-host pointerdown', '.nb-panel-host mousedown', '.nb-panel-host click']);
  await touch.detach();
  await page.mouse.move(open.x + 20, open.y);
  assert.equal(await page.$eval('.nb-main-view', (v) => v.classList.contains('is-pointer-still')), false);
  await page.mouse.click(open.x, open.y);
  assert.deepEqual(await heard(), ['.nb-panel-host pointerdown', '.nb-panel-host mousedown', '.nb-panel-host click']);

  // A drag on the minimap ends when the slide starts: its moves jump no more.
  await withStore(page, (s) => s.ui.closePanel());
  await page.evaluate(() => window.__slideEvents());
  const mm = await (await page.$('.nb-minimap-canvas')).boundingBox();
  await page.mouse.move(mm.x + mm.width / 2, mm.y + 100);
  await page.mouse.down();
  const jumps = await page.evaluate(() => window.__jumps);
  await withStore(page, (s) => s.spans.openDetail('late'));
  await page.mouse.move(mm.x + mm.width / 2, mm.y + 300);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.__jumps), jumps + 1, 'the opening alone');

  // Without a slide time nothing slides and nothing is held back.
  await withStore(page, (s) => s.ui.closePanel());
  await page.evaluate(() => window.__slideEvents());
  await page.$eval('.nb-main-view', (v) => v.style.setProperty('--panel-slide', '0s'));
  await withStore(page, (s) => s.spans.openDetail('mid'));
  assert.equal(await sliding(), false);
  assert.deepEqual(h.errors, []);
  await page.close();
});

test('a pointer standing still at a point within a pixel clicks nothing on the panel that slid in under it', async () => {
  const lines = spreadLines(DAY, 40, 9, 12, (i) => `line ${i}: what was said then, long enough to wrap in the narrowed list`);
  const spans = [span(lines, 12, 14, { id: 'mid', title: 'Mid' })];
  const detail = ({ id }) => (id === 'mid' ? { span: spans[0], lines: lines.filter((l) => l.t >= spans[0].ts_start && l.t <= spans[0].ts_end) } : null);
  const page = await openDay(h, { day: DAY, lines, spans }, { get_span: detail });
  await page.setViewportSize({ width: 800, height: 500 });
  await page.evaluate(() => {
    window.__heard = [];
    for (const type of ['pointerdown', 'mousedown', 'click']) {
      document.querySelector('.nb-panel-host').addEventListener(type, () => window.__heard.push(type));
    }
  });
  const rests = () => page.waitForFunction(() => !document.querySelector('.nb-main-view').classList.contains('is-sliding'));
  // Chromium gives the pointer events the pointer's place to a fraction of a pixel and the mouse
  // events whole pixels: the pointer is still all the same.
  for (const fraction of [0, 0.25, 0.5, 0.75]) {
    await page.$eval('.nb-span-box[data-span="mid"]', (b) => b.scrollIntoView({ block: 'center' }));
    const b = await (await page.$('.nb-span-box[data-span="mid"] [data-act="open-span"]')).boundingBox();
    const at = { x: Math.floor(b.x + b.width / 2) + fraction, y: Math.floor(b.y + b.height / 2) + fraction };
    await page.mouse.click(at.x, at.y);
    await rests();
    await page.evaluate(() => window.__heard.splice(0));
    await page.mouse.click(at.x, at.y);
    assert.deepEqual(await page.evaluate(() => window.__heard.splice(0)), [], `at ${fraction} px past a whole pixel`);
    await page.mouse.move(at.x + 20, at.y);
    await withStore(page, (s) => s.ui.closePanel());
    await untilStore(page, (s) => s.ui.panelSpanId === null);
    await rests();
  }
  assert.deepEqual(h.errors, []);
  await page.close();
});
