// The page as a person sees it in Chromium against the stand-in: layouts that hold at the
// smallest window and with the span panel open, text in any direction, an agent's file opened in
// the viewer, the composer unlocked by the first agent, and what a screen reader or the
// keyboard needs of the settings, the onboarding and the month calendar.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openDay, untilStore, withStore } from './support/app_page.mjs';
import { spreadLines, todayKey } from './support/day.ts';
import { DAY, rfc, span } from './support/lines.ts';
import { panelTable } from './support/panel_page.mjs';
import { config, openSettings, useViewHarness, until } from './support/settings_page.mjs';

const kit = useViewHarness();
const { shot, sent } = kit;

const LONG_WORD = 'x'.repeat(300);
const ARABIC = 'مرحبا بكم في الاجتماع الأسبوعي';

/** Today's lines ending a minute ago, one of them a 300-character word, one Arabic. */
function todayLines() {
  const now = new Date();
  const h = now.getHours() + now.getMinutes() / 60;
  const texts = ['Opening the meeting', 'Budget first', 'Then hiring', LONG_WORD, ARABIC, 'Questions', 'Last line'];
  return spreadLines(todayKey(), texts.length, Math.max(0, h - 1), Math.max(0.01, h - 0.02), (i) => texts[i]);
}

/** The page on today with the panel of a span over the first lines open; a closed span follows. */
async function todayWithPanel(size, over = {}) {
  const lines = todayLines();
  const sp = span(lines, 0, 1, { id: 'sp-today', title: 'مراجعة الميزانية – budget review' });
  const closed = span(lines, 2, 2, { id: 'sp-hiring', title: 'Hiring plan for the next two quarters' });
  const page = await openDay(kit.h, { day: todayKey(), lines, spans: [sp, closed] }, panelTable({
    list_spans: [sp, closed],
    get_span: ({ id }) => (id === sp.id ? { span: sp, lines: lines.slice(0, 2) } : null),
    ...over,
  }));
  await page.setViewportSize(size);
  await page.evaluate((id) => document.querySelector('nb-app').store.spans.openDetail(id), sp.id);
  await page.waitForFunction(() => document.querySelector('.nb-panel-title')?.value !== '' && document.querySelector('.nb-main-view.is-panel-open'));
  // The panel's slide is over.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  return { page, lines, sp };
}

/** Measures of the layout the person sees. */
const measure = (page) =>
  page.evaluate(([word]) => {
    const $ = (sel) => document.querySelector(sel);
    const box = (el) => el.getBoundingClientRect();
    const lineHeight = (el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.6;
    // On one line: no taller than a line and a half of its own text (and its padding).
    const one = (el) => {
      const cs = getComputedStyle(el);
      const inner = box(el).height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
      return inner < lineHeight(el) * 1.5;
    };
    const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
    const list = $('.nb-transcript-list');
    const lcs = getComputedStyle(list);
    const lr = box(list);
    const content = {
      left: lr.left + list.clientLeft + parseFloat(lcs.paddingLeft),
      right: lr.left + list.clientLeft + list.clientWidth - parseFloat(lcs.paddingRight),
    };
    const texts = [...document.querySelectorAll('.nb-transcript-list .nb-text')];
    const long = texts.find((t) => t.textContent === word);
    const live = $('.nb-listening-line');
    const liveTitle = live.querySelector('.nb-live-title');
    const chip = box(live.querySelector('.nb-time-chip'));
    const title = box(liveTitle);
    const spanBox = $('.nb-span-box:not(.nb-span-box--open)');
    const [del, delAll] = [...document.querySelectorAll('.nb-panel-toprow button')].map(box);
    const toprow = $('.nb-panel-toprow');
    const learnMore = $('.nb-consent-link');
    return {
      titleInput: Math.round(box($('.nb-panel-title')).width),
      listFits: list.scrollWidth <= list.clientWidth,
      chipInList: within(chip, content),
      pauseInList: within(box(live.querySelector('[data-act="pause-menu"]')), content),
      liveTitleWidth: Math.round(title.width),
      liveTitleOneLine: one(liveTitle),
      // On the row's first line (beside the chip) or on the line below it.
      liveTitleLine: title.top < chip.bottom ? 1 : title.top < chip.bottom + lineHeight(liveTitle) ? 2 : 3,
      longFits: long.scrollWidth <= long.clientWidth,
      longInBox: box(long).right <= lr.right,
      spanButtonsInBox: [...spanBox.querySelectorAll('.nb-span-actions button')].map((b) => within(box(b), box(spanBox))),
      spanButtonsOneLine: [...spanBox.querySelectorAll('.nb-span-actions button')].map(one),
      deleteSideBySide: Math.abs(del.top - delAll.top) < 1 && delAll.left > del.right,
      deleteAtRight: Math.abs(delAll.right - (box(toprow).right - parseFloat(getComputedStyle(toprow).paddingRight))) < 1,
      deleteOneLine: [...document.querySelectorAll('.nb-panel-toprow button')].map(one),
      learnMoreOneLine: one(learnMore),
      learnMoreInStrip: within(box(learnMore), box($('.nb-consent-strip'))),
    };
  }, [LONG_WORD]);

test('at 800×500 and 1100×720 with the span panel open, nothing collapses, runs out or wraps', async () => {
  for (const size of [{ width: 800, height: 500 }, { width: 1100, height: 720 }]) {
    const { page } = await todayWithPanel(size);
    const m = await measure(page);
    const at = `${size.width}×${size.height}`;
    assert.ok(m.titleInput >= 160, `${at}: the span title field is ${m.titleInput} px wide`);
    assert.equal(m.listFits, true, `${at}: the list scrolls sideways`);
    assert.equal(m.chipInList, true, `${at}: the live edge's time chip runs out of the list`);
    assert.equal(m.pauseInList, true, `${at}: the Pause button runs out of the list`);
    assert.ok(m.liveTitleWidth >= 40, `${at}: the listening title is ${m.liveTitleWidth} px wide`);
    assert.equal(m.liveTitleOneLine, true, `${at}: the listening title wraps`);
    assert.ok(m.liveTitleLine <= 2, `${at}: the listening title is on line ${m.liveTitleLine} of its row`);
    assert.equal(m.longFits, true, `${at}: a long word runs out of its line`);
    assert.equal(m.longInBox, true);
    assert.deepEqual(m.spanButtonsInBox, [true, true], `${at}: a span box's button crosses its border`);
    assert.deepEqual(m.spanButtonsOneLine, [true, true], `${at}: a span box's button wraps`);
    assert.equal(m.deleteSideBySide, true, `${at}: the delete buttons are not side by side`);
    assert.equal(m.deleteAtRight, true, `${at}: the delete buttons are not at the right`);
    assert.deepEqual(m.deleteOneLine, [true, true], `${at}: a delete button wraps`);
    assert.equal(m.learnMoreOneLine, true, `${at}: "Learn more" wraps`);
    assert.equal(m.learnMoreInStrip, true, `${at}: "Learn more" runs out of the strip`);
    await shot(page, `panel-open-${size.width}x${size.height}`);
    await page.close();
  }
  assert.deepEqual(kit.h.errors, []);
});

/** Today's 60 lines over the last hour, the last a minute ago. */
function lastHour() {
  const now = new Date();
  const hour = now.getHours() + now.getMinutes() / 60;
  return spreadLines(todayKey(), 60, Math.max(0, hour - 1), Math.max(0.01, hour - 0.02));
}

/** Every row of the list expanded, so that it scrolls; then the wheel turned up, away from the end. */
async function awayFromEnd(page) {
  await page.evaluate(() => {
    const pane = document.querySelector('nb-transcript-pane');
    for (const row of document.querySelectorAll('.nb-chatter')) pane.expandedChatter.add(row.dataset.key);
    pane.render();
  });
  await page.hover('.nb-transcript-list');
  await page.mouse.wheel(0, -2000);
}

/** The "Jump to live" pill and the consent strip: the pill's height against one line of its text. */
const pillAndStrip = (page) =>
  page.evaluate(() => {
    const pill = document.querySelector('.nb-jump-live');
    const p = pill.getBoundingClientRect();
    const s = document.querySelector('.nb-consent-strip').getBoundingClientRect();
    const cs = getComputedStyle(pill);
    const inner = p.height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
    const r = (v) => Math.round(v * 10) / 10;
    return {
      shown: !pill.hidden,
      badge: pill.querySelector('[data-field="count"]').textContent,
      inner: r(inner),
      line: r(parseFloat(cs.lineHeight)),
      pill: [r(p.left), r(p.top), r(p.right), r(p.bottom)],
      strip: [r(s.left), r(s.top), r(s.right), r(s.bottom)],
      meets: p.left < s.right - 0.5 && s.left < p.right - 0.5 && p.top < s.bottom - 0.5 && s.top < p.bottom - 0.5,
    };
  });

test('the "Jump to live" pill with its count is one line high and clear of the consent strip, the panel open and closed', async () => {
  const lines = lastHour();
  const sp = span(lines, 0, 1, { id: 'sp-pill', title: 'Budget review' });
  const table = panelTable({ list_spans: [sp], get_span: ({ id }) => (id === sp.id ? { span: sp, lines: lines.slice(0, 2) } : null) });
  for (const size of [{ width: 800, height: 500 }, { width: 1100, height: 720 }]) {
    for (const panel of [false, true]) {
      const at = `${size.width}×${size.height}${panel ? ', panel open' : ''}`;
      const page = await openDay(kit.h, { day: todayKey(), lines, spans: [sp] }, table);
      await page.setViewportSize(size);
      await awayFromEnd(page);
      await page.waitForFunction(() => !document.querySelector('.nb-jump-live').hidden);
      // The span at the top opened: the list goes to it, still away from the end.
      if (panel) {
        await page.evaluate((id) => document.querySelector('nb-app').store.spans.openDetail(id), sp.id);
        await page.waitForSelector('.nb-main-view.is-panel-open');
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
      }
      kit.h.standin.push('transcript:line', { t: rfc(new Date(), '.5'), d: 900, text: 'said while away' });
      await page.waitForFunction(() => document.querySelector('.nb-jump-live [data-field="count"]').textContent === '1 new');
      const m = await pillAndStrip(page);
      assert.equal(m.shown, true, at);
      assert.ok(Math.abs(m.inner - m.line) < 1, `${at}: the pill is ${m.inner} px high inside, its line ${m.line} px: ${JSON.stringify(m)}`);
      assert.equal(m.meets, false, `${at}: the pill ${JSON.stringify(m.pill)} meets the consent strip ${JSON.stringify(m.strip)}`);
      await shot(page, `jump-pill-${size.width}x${size.height}${panel ? '-panel' : ''}`);
      // The same at every window size between, the list as narrow as it gets at 800 px wide and
      // wider: one line, clear of the strip, however many lines the strip's notice takes.
      if (size.width === 800) {
        for (let width = 800; width <= 1400; width += 50) {
          for (const height of [500, 720]) {
            await page.setViewportSize({ width, height });
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            const w = await pillAndStrip(page);
            const where = `${width}×${height}${panel ? ', panel open' : ''}`;
            assert.equal(w.shown, true, where);
            assert.ok(Math.abs(w.inner - w.line) < 1, `${where}: the pill is ${w.inner} px high inside: ${JSON.stringify(w)}`);
            assert.equal(w.meets, false, `${where}: the pill ${JSON.stringify(w.pill)} meets the consent strip ${JSON.stringify(w.strip)}`);
          }
        }
      }
      await page.close();
    }
  }
  assert.deepEqual(kit.h.errors, []);
});

test('the action bar of a meeting under way, raised while the "Jump to live" pill shows, clears the pill', async () => {
  const lines = lastHour();
  const pending = [{ event_id: 'google:m1', title: 'Weekly planning', ts_start: lines[50].t, scheduled_end: new Date(Date.now() + 1_800_000).toISOString() }];
  for (const size of [{ width: 800, height: 500 }, { width: 1100, height: 720 }]) {
    const at = `${size.width}×${size.height}`;
    const page = await openDay(kit.h, { day: todayKey(), lines, pending });
    await page.setViewportSize(size);
    await page.waitForSelector('.nb-transcript-actionbar:not([hidden])');
    await awayFromEnd(page);
    await page.waitForSelector('.nb-transcript-actionbar.is-raised');
    // The bar's rise is over.
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    const m = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const [b, p, s] = ['.nb-transcript-actionbar', '.nb-jump-live', '.nb-consent-strip'].map(box);
      const meet = (x, y) => x.left < y.right - 0.5 && y.left < x.right - 0.5 && x.top < y.bottom - 0.5 && y.top < x.bottom - 0.5;
      return { pill: !document.querySelector('.nb-jump-live').hidden, barOnPill: meet(b, p), pillOnStrip: meet(p, s), bar: [b.top, b.bottom], pillBox: [p.top, p.bottom] };
    });
    assert.equal(m.pill, true, at);
    assert.equal(m.barOnPill, false, `${at}: the raised bar ${JSON.stringify(m.bar)} meets the pill ${JSON.stringify(m.pillBox)}`);
    assert.equal(m.pillOnStrip, false, `${at}: the pill meets the consent strip`);
    await shot(page, `raised-bar-pill-${size.width}x${size.height}`);
    await page.close();
  }
  assert.deepEqual(kit.h.errors, []);
});

const LONG_TITLE = `Quarterly planning with the design, research and platform teams on the roadmap, ${'the budget and the hiring plan '.repeat(3)}`.slice(0, 150);

/** The join buttons as a person sees them: their boxes against the list's, and their names. */
const joinButtons = (page) =>
  page.evaluate(() => {
    const list = document.querySelector('.nb-transcript-list');
    const lr = list.getBoundingClientRect();
    const cs = getComputedStyle(list);
    const left = lr.left + list.clientLeft + parseFloat(cs.paddingLeft);
    const right = lr.left + list.clientLeft + list.clientWidth - parseFloat(cs.paddingRight);
    return [...document.querySelectorAll('.nb-sel-join')].map((b) => {
      const r = b.getBoundingClientRect();
      const name = b.querySelector('.nb-sel-join-name');
      const line = parseFloat(getComputedStyle(b).lineHeight);
      const bcs = getComputedStyle(b);
      const inner = r.height - parseFloat(bcs.paddingTop) - parseFloat(bcs.paddingBottom) - parseFloat(bcs.borderTopWidth) - parseFloat(bcs.borderBottomWidth);
      return {
        act: b.dataset.act,
        width: Math.round(r.width),
        inList: r.left >= left - 0.5 && r.right <= right + 0.5,
        oneLine: inner < line * 1.5,
        nameCut: name !== null && name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
        shown: b.textContent,
        title: b.title,
        label: b.getAttribute('aria-label'),
      };
    });
  });

/** The action bar's boxes: inside the list, its buttons inside it, on one line, off its text. */
const actionBar = (page) =>
  page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    const apart = (a, b) => a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
    const bar = document.querySelector('.nb-transcript-actionbar');
    const info = box(bar.querySelector('.nb-ab-info'));
    const buttons = [...bar.querySelectorAll('.nb-ab-actions button')];
    return {
      inList: (({ left, right }, l) => left >= l.left - 0.5 && right <= l.right + 0.5)(box(bar), box(document.querySelector('.nb-transcript-list'))),
      buttonsInBar: buttons.every((b) => inside(box(b), box(bar))),
      buttonsOffText: buttons.every((b) => apart(box(b), info)),
      buttonsOneLine: buttons.every((b) => box(b).height < parseFloat(getComputedStyle(b).lineHeight) * 1.5 + 16),
      textInBar: inside(info, box(bar)),
    };
  });

test('join buttons beside spans with long titles stay on one line inside the list, the title cut', async () => {
  const lines = spreadLines(DAY, 14, 9, 10);
  const before = span(lines, 2, 4, { id: 'sp-before', title: LONG_TITLE });
  const after = span(lines, 9, 11, { id: 'sp-after', title: `${LONG_TITLE.slice(0, 149)}Z` });
  const table = panelTable({
    list_spans: [before, after],
    get_span: ({ id }) => (id === before.id ? { span: before, lines: lines.slice(2, 5) } : null),
  });
  for (const size of [{ width: 800, height: 500 }, { width: 1100, height: 720 }]) {
    for (const panel of [false, true]) {
      const page = await openDay(kit.h, { day: DAY, lines, spans: [before, after] }, table);
      await page.setViewportSize(size);
      if (panel) {
        await page.evaluate((id) => document.querySelector('nb-app').store.spans.openDetail(id), before.id);
        await page.waitForSelector('.nb-main-view.is-panel-open');
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
      }
      await page.click('.nb-chatter[data-lo="5"]');
      await page.click('.nb-line[data-idx="6"]');
      await page.waitForSelector('.nb-sel-join--prev');
      const at = `${size.width}×${size.height}${panel ? ', panel open' : ''}`;
      const buttons = await joinButtons(page);
      assert.deepEqual(buttons.map((b) => b.act).sort(), ['join-next', 'join-prev'], at);
      for (const b of buttons) {
        const full = b.act === 'join-prev' ? `Extend “${before.title}”` : `Start “${after.title}” here`;
        assert.equal(b.inList, true, `${at}: ${b.act} is ${b.width} px wide and runs out of the list`);
        assert.equal(b.oneLine, true, `${at}: ${b.act} wraps`);
        assert.equal(b.nameCut, true, `${at}: ${b.act} does not cut the title`);
        assert.equal(b.title, full, `${at}: ${b.act}'s tooltip`);
        assert.equal(b.label, full, `${at}: ${b.act}'s accessible name`);
        assert.equal(b.shown, full, `${at}: ${b.act} shows its label's text`);
      }
      const bar = { inList: true, buttonsInBar: true, buttonsOffText: true, buttonsOneLine: true, textInBar: true };
      assert.deepEqual(await actionBar(page), bar, `${at}: the action bar`);
      await shot(page, `join-long-titles-${size.width}x${size.height}${panel ? '-panel' : ''}`);
      await page.close();
    }
  }
  assert.deepEqual(kit.h.errors, []);
});

test('keyboard focus on a filled button shows an outline on the page and on the action bar', async () => {
  const lines = spreadLines(DAY, 14, 9, 10);
  const before = span(lines, 2, 4, { id: 'sp-before', title: 'Standup' });
  const page = await openDay(kit.h, { day: DAY, lines, spans: [before] });
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.click('.nb-chatter[data-lo="5"]');
  await page.click('.nb-line[data-idx="6"]');
  await page.waitForSelector('.nb-sel-join--prev');
  const ring = (sel) =>
    page.evaluate(async (s) => {
      const b = document.querySelector(s);
      b.focus();
      // The hover and press transitions are over.
      await new Promise((r) => setTimeout(r, 300));
      const cs = getComputedStyle(b);
      return {
        visible: b.matches(':focus-visible'),
        outline: `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineColor}`,
        offset: cs.outlineOffset,
        border: cs.borderTopColor,
        shadow: cs.boxShadow,
      };
    }, sel);
  // The keyboard is in use: the focus ring shows for focus moved by script too.
  await page.keyboard.press('Shift');
  const accentRing = 'rgba(74, 158, 255, 0.07) 0px 0px 0px 3px';
  assert.deepEqual(await ring('.nb-sel-join--prev'), {
    visible: true,
    outline: 'solid 2px rgb(22, 104, 216)',
    offset: '2px',
    border: 'rgb(74, 158, 255)',
    shadow: accentRing,
  });
  assert.deepEqual(await ring('.nb-transcript-actionbar [data-act="save"]'), {
    visible: true,
    outline: 'solid 2px rgb(74, 158, 255)',
    offset: '2px',
    border: 'rgb(74, 158, 255)',
    shadow: accentRing,
  });
  await shot(page, 'focus-filled-button');
  await page.close();
});

test('right-to-left text is laid out right to left in lines, span titles and agent text', async () => {
  const { page } = await todayWithPanel({ width: 1100, height: 720 });
  const dirs = await page.evaluate((arabic) => {
    const line = [...document.querySelectorAll('.nb-transcript-list .nb-text')].find((t) => t.textContent === arabic);
    const latin = [...document.querySelectorAll('.nb-transcript-list .nb-text')].find((t) => t.textContent === 'Last line');
    return {
      line: getComputedStyle(line).direction,
      latin: getComputedStyle(latin).direction,
      pill: getComputedStyle(document.querySelector('.nb-span-box .nb-title-pill')).direction,
      panelTitle: getComputedStyle(document.querySelector('.nb-panel-title')).direction,
      composer: document.querySelector('.nb-composer-input').getAttribute('dir'),
    };
  }, ARABIC);
  assert.deepEqual(dirs, { line: 'rtl', latin: 'ltr', pill: 'rtl', panelTitle: 'rtl', composer: 'auto' });
  await page.close();
});

test("an agent's markdown file chip on a span box opens in the viewer, other files in their application", async () => {
  const lines = spreadLines(DAY, 10, 10, 11);
  const sp = span(lines, 2, 5, { id: 'sp-out' });
  const summary = { sessions: [{ id: 'sess-1', name: 'Notes', status: 'idle', outputs: ['/w/notes.md', '/w/data.csv'] }] };
  const page = await openDay(kit.h, { day: DAY, lines, spans: [sp] }, {
    agent_span_summaries: { [sp.id]: summary },
    agent_read_output: '# Notes\n\nDecided: ship it.',
    agent_open_output: null,
  });
  await page.waitForSelector('.nb-span-box .nb-file-chip-open');
  await page.click('.nb-file-chip-open[data-path="/w/notes.md"]');
  await page.waitForSelector('nb-markdown-dialog dialog[open]');
  await page.waitForFunction(() => document.querySelector('nb-markdown-dialog dialog[open]').textContent.includes('Decided: ship it.'));
  assert.deepEqual(sent('agent_read_output'), [{ path: '/w/notes.md' }]);
  assert.deepEqual(sent('agent_open_output'), []);
  await page.keyboard.press('Escape');
  await page.click('.nb-file-chip-open[data-path="/w/data.csv"]');
  await untilStore(page, () => true);
  await until(() => sent('agent_open_output').length > 0);
  assert.deepEqual(sent('agent_open_output'), [{ path: '/w/data.csv' }]);
  await page.close();
});

test('the first agent added in the settings unlocks the composer at once', async () => {
  const mine = { id: 'agent-1', name: 'Mine', builtin: false, logo: '', command: 'my-acp', args: [], env: [] };
  const { page } = await todayWithPanel({ width: 1200, height: 800 }, {
    list_agents: [],
    get_config: config({ agents: [] }),
    set_config: ({ patch }) => config(patch),
  });
  const placeholder = () => page.$eval('.nb-composer-input', (e) => e.dataset.placeholder);
  assert.equal(await withStore(page, (s) => s.agents.draftAgentId), null);
  const locked = await placeholder();
  kit.h.standin.table.list_agents = [mine];
  await withStore(page, (s, agent) => s.settings.applyPatch({ agents: [{ id: agent.id, name: agent.name, command: 'my-acp', args: [], env: [] }] }), mine);
  await untilStore(page, (s) => s.agents.draftAgentId === 'agent-1');
  await page.waitForFunction((before) => document.querySelector('.nb-composer-input').dataset.placeholder !== before, locked);
  assert.notEqual(await placeholder(), locked);
  await page.close();
});

test('the settings controls carry their labels, the dialog its name, the calendar days their dates, and the onboarding starts on its first button', async () => {
  const page = await openSettings(kit.h, config(), {}, { section: 'general' });
  const names = await page.evaluate(() => {
    const label = (field) => {
      const el = document.querySelector(`.nb-settings-dialog [data-field="${field}"]`);
      return [...el.labels].map((l) => l.textContent).join(' ');
    };
    return {
      dialog: document.querySelector('.nb-settings-dialog').getAttribute('aria-label'),
      fields: ['storage', 'start_at_login', 'mcp_port', 'mic_device', 'whisper_language', 'calendar_auto_spans'].map(label),
    };
  });
  assert.deepEqual(names, {
    dialog: 'Settings',
    fields: ['Transcripts', 'Launch at login', 'MCP server port', 'Microphone', 'Language', 'Create spans from events'],
  });
  // A label's click works its control.
  await page.click('label[for="nb-set-login"]');
  await untilStore(page, (s) => s.settings.cfg?.start_at_login === true);
  const day = await page.$eval('.nb-cal-day[data-day="2026-12-12"]', (b) => b.getAttribute('aria-label'));
  assert.equal(day, 'Saturday, December 12, 2026');

  // The agent dialog in the smallest window: its body scrolls, its footer stays in view.
  await page.setViewportSize({ width: 800, height: 500 });
  await withStore(page, (s) => s.settings.setSection('agents'));
  await page.click('[data-act="agent-add"]');
  await page.waitForSelector('.nb-agent-modal[open]');
  const modal = await page.$eval('.nb-agent-modal', (d) => ({
    scrolls: d.scrollHeight > d.clientHeight,
    footerIn: d.querySelector('footer').getBoundingClientRect().bottom <= d.getBoundingClientRect().bottom + 0.5,
  }));
  assert.deepEqual(modal, { scrolls: false, footerIn: true });
  await shot(page, 'settings-agent-dialog-800x500');
  await page.close();

  const fresh = await openDay(kit.h, { day: DAY, lines: spreadLines(DAY, 3, 9, 10), firstRun: true });
  await fresh.waitForSelector('.nb-onboard:not([hidden]) .nb-ob-card');
  const first = await fresh.evaluate(() => {
    const first = document.querySelector('.nb-onboard button:not(:disabled)');
    return document.activeElement === first && first !== null ? first.textContent : null;
  });
  assert.ok(first, 'the onboarding opens without the focus on its first button');
  await fresh.close();
});
