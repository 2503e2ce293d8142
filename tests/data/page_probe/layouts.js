// Run by the test build inside the product page, in the real web view (after kit.js), over today's
// lines with two spans whose titles are 150 characters long: measures what a person sees at the
// window's size. The markdown viewer opened through `show` of nb-markdown-dialog with a long and
// a short file; the join buttons of a selection between the spans, with the span panel closed
// and open, and how far the first click moved its line; with the panel open the live edge, a
// span box's buttons, the panel's delete buttons and the consent strip; the pause menu open; the
// "Jump to live" pill with its count against the consent strip, the panel closed and open.
// Before each view worth a look it sends the report "shot-NAME" and waits for the file
// "shot-NAME-taken" (the test takes the window's screenshot). The report goes out with
// "test_report" {name: "layouts", results}.
(() => {
  const { errors, call, until, report, pretendRecording, dayShown, wheelAt, listView } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const box = (el) => el.getBoundingClientRect();
  const frames = async (n = 4) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
  };
  // Finite animations (the panel's slide) are over; the endless ones (waves, dots) go on.
  const settled = () =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    );
  const lineHeight = (el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.6;
  // On one line: its content no taller than a line and a half of its own text.
  const oneLine = (el) => {
    const cs = getComputedStyle(el);
    const inner =
      box(el).height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
    return inner < lineHeight(el) * 1.5;
  };
  const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
  // The list's content box (inside its padding) on screen.
  const listContent = () => {
    const list = $('.nb-transcript-list');
    const cs = getComputedStyle(list);
    const r = box(list);
    return {
      left: r.left + list.clientLeft + parseFloat(cs.paddingLeft),
      right: r.left + list.clientLeft + list.clientWidth - parseFloat(cs.paddingRight),
    };
  };

  // Turns the wheel over the list as a person does, by `notches(perNotch)` each time (negative:
  // up; `perNotch` is how far one notch moved the list so far), until `done()` holds once the
  // list rests. The page takes a position a script sets, with no input of the person's under way,
  // for its own move when rows take their heights with it: the list would go back to the end it
  // follows, or to the box of a span opened before.
  async function wheelUntil(notches, done) {
    const list = $('.nb-transcript-list');
    let perNotch = 40;
    for (let i = 0; i < 20; i++) {
      const n = Math.max(-40, Math.min(40, notches(perNotch)));
      const from = list.scrollTop;
      if (n !== 0) await wheelAt(list, n);
      for (let still = 0, was = list.scrollTop; still < 12; ) {
        await frames(1);
        still = list.scrollTop === was ? still + 1 : 0;
        was = list.scrollTop;
      }
      if (done()) return true;
      if (n !== 0 && Math.abs(list.scrollTop - from) >= 1) perNotch = Math.abs(list.scrollTop - from) / Math.abs(n);
    }
    return false;
  }

  // Takes the list to its end with the wheel, again while the rows coming into view take their
  // own heights: the person's scroll that ends at the bottom, so the list follows and an opened
  // span's box is no longer kept in view.
  async function toEnd() {
    const list = $('.nb-transcript-list');
    const left = () => list.scrollHeight - list.scrollTop - list.clientHeight;
    return wheelUntil((perNotch) => Math.max(1, Math.ceil(left() / perNotch)), () => left() < 1);
  }

  // The action bar: inside the list's width, its buttons inside it, on one line, off its text.
  function actionBar() {
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    const apart = (a, b) => a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
    const bar = $('.nb-transcript-actionbar');
    const list = box($('.nb-transcript-list'));
    const info = box(bar.querySelector('.nb-ab-info'));
    const buttons = [...bar.querySelectorAll('.nb-ab-actions button')];
    return {
      inList: box(bar).left >= list.left - 0.5 && box(bar).right <= list.right + 0.5,
      buttonsInBar: buttons.every((b) => inside(box(b), box(bar))),
      buttonsOffText: buttons.every((b) => apart(box(b), info)),
      buttonsOneLine: buttons.every(oneLine),
      textInBar: inside(info, box(bar)),
    };
  }

  // A rebuild of the list for a change out of view (the live edge's menu, opened and closed)
  // leaves what is in view where it was: a row in the middle of the day, and the end while the
  // list follows it.
  async function rebuilds() {
    const list = $('.nb-transcript-list');
    const pane = $('nb-transcript-pane');
    const rows = () => [...list.querySelectorAll('.nb-line[data-idx]')];
    const half = () => (list.scrollHeight - list.clientHeight) / 2;
    await wheelUntil((perNotch) => Math.round((half() - list.scrollTop) / perNotch) || Math.sign(half() - list.scrollTop), () => Math.abs(list.scrollTop - half()) < list.clientHeight / 2);
    const top = box(list).top;
    const idx = rows().find((row) => box(row).top >= top)?.dataset.idx;
    const topOf = () => box(list.querySelector(`.nb-line[data-idx="${idx}"]`)).top;
    const middle = { idx, inView: idx !== undefined, before: topOf() };
    const rebuild = async () => {
      for (const open of [true, false]) {
        pane.pauseMenuOpen = open;
        pane.render();
        await frames();
      }
    };
    await rebuild();
    middle.after = topOf();
    await toEnd();
    await rebuild();
    const live = box($('.nb-listening-line'));
    const end = { liveInView: live.bottom <= box(list).bottom + 0.5, pill: !$('.nb-jump-live').hidden };
    return { middle, end };
  }

  async function shot(name) {
    await call('test_report', { name: `shot-${name}`, results: {} });
    await call('test_wait_file', { name: `shot-${name}-taken` });
  }

  // The viewer with a file's text: its boxes against the window's.
  async function viewer(el, source) {
    el.show({ title: 'notes.md', load: () => Promise.resolve(source), onOpenDefault() {}, onReveal() {} });
    const d = el.querySelector('.nb-md-dialog');
    const body = d.querySelector('.nb-md-dialog-body');
    await until(() => body.querySelector('p') !== null);
    await frames();
    const inView = (part) => box(part).top >= box(d).top - 0.5 && box(part).bottom <= Math.min(box(d).bottom, innerHeight) + 0.5;
    return {
      body: Math.round(box(body).height),
      scrolls: body.scrollHeight > body.clientHeight,
      dialog: Math.round(box(d).height),
      window: innerHeight,
      header: inView(d.querySelector('header')),
      footer: inView(d.querySelector('footer')),
      lastShown: box(body.lastElementChild).bottom <= box(body).bottom + 0.5,
    };
  }

  // The join buttons: inside the list's content box, on one line, the title cut, the full label
  // as tooltip and accessible name.
  function joins() {
    const content = listContent();
    return [...document.querySelectorAll('.nb-sel-join')].map((b) => {
      const name = b.querySelector('.nb-sel-join-name');
      return {
        act: b.dataset.act,
        width: Math.round(box(b).width),
        inList: within(box(b), content),
        oneLine: oneLine(b),
        nameCut: name !== null && name.scrollWidth > name.clientWidth,
        shown: b.textContent,
        title: b.title,
        label: b.getAttribute('aria-label'),
      };
    });
  }

  // Starts a selection on line `idx` (inside the run between the spans) with a click; how far
  // the line moved on screen.
  async function select(idx) {
    const row = () => $(`.nb-transcript-list .nb-line[data-idx="${idx}"]`);
    if (!row()) $('.nb-chatter[data-lo="15"]').click();
    await until(() => row() !== null);
    // The wheel brings the row into view, above the bottom padding where the action bar floats.
    const off = () => {
      const r = box(row());
      const v = listView();
      return r.top < v.top ? r.top - v.top : r.bottom > v.bottom ? r.bottom - v.bottom : 0;
    };
    const middle = () => {
      const r = box(row());
      const v = listView();
      return (r.top + r.bottom) / 2 - (v.top + v.bottom) / 2;
    };
    await wheelUntil((perNotch) => (off() === 0 ? 0 : Math.round(middle() / perNotch) || Math.sign(middle())), () => off() === 0);
    await frames();
    const inView = off() === 0;
    const before = box(row()).top;
    row().click();
    await until(() => $(`.nb-sel-box .nb-line[data-idx="${idx}"]`) !== null && $('.nb-sel-join') !== null);
    await frames();
    return { inView, before: Math.round(before * 10) / 10, after: Math.round(box(row()).top * 10) / 10 };
  }

  // With the span panel open: the live edge, a closed span's box, the panel's head, the strip.
  function layout() {
    const list = $('.nb-transcript-list');
    const content = listContent();
    const live = $('.nb-listening-line');
    const chip = box(live.querySelector('.nb-time-chip'));
    const title = live.querySelector('.nb-live-title');
    const spanBox = $('.nb-span-box:not(.nb-span-box--open)');
    const deletes = [...document.querySelectorAll('.nb-panel-toprow button')];
    const [del, delAll] = deletes.map(box);
    const toprow = box($('.nb-panel-toprow'));
    const learnMore = $('.nb-consent-link');
    return {
      listScroll: [list.scrollWidth, list.clientWidth],
      chipInList: within(chip, content),
      pauseInList: within(box(live.querySelector('[data-act="pause-menu"]')), content),
      liveTitleWidth: Math.round(box(title).width),
      liveTitleOneLine: oneLine(title),
      liveTitleLine: box(title).top < chip.bottom ? 1 : box(title).top < chip.bottom + lineHeight(title) ? 2 : 3,
      spanButtonsInBox: [...spanBox.querySelectorAll('.nb-span-actions button')].map((b) => within(box(b), box(spanBox))),
      deleteSideBySide: deletes.length === 2 && Math.abs(del.top - delAll.top) < 1 && delAll.left > del.right,
      deleteAtRight: deletes.length === 2 && Math.abs(delAll.right - toprow.right) < 1,
      deleteOneLine: deletes.map(oneLine),
      learnMoreOneLine: oneLine(learnMore),
      learnMoreInStrip: within(box(learnMore), box($('.nb-consent-strip'))),
    };
  }

  // The "Jump to live" pill: shown, its count, its height inside against one line of its text, and
  // whether its box meets the consent strip's.
  function pill() {
    const el = $('.nb-jump-live');
    const p = box(el);
    const s = box($('.nb-consent-strip'));
    const cs = getComputedStyle(el);
    const inner = p.height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
    const r = (v) => Math.round(v * 10) / 10;
    return {
      shown: !el.hidden,
      badge: el.querySelector('[data-field="count"]').textContent,
      inner: r(inner),
      line: r(parseFloat(cs.lineHeight)),
      pill: [r(p.left), r(p.top), r(p.right), r(p.bottom)],
      strip: [r(s.left), r(s.top), r(s.right), r(s.bottom)],
      meets: p.left < s.right - 0.5 && s.left < p.right - 0.5 && p.top < s.bottom - 0.5 && s.top < p.bottom - 0.5,
    };
  }

  // Every row expanded and the wheel turned up, away from the end; a line arrives: the pill with
  // its count, the panel closed; then the first span opened (the list goes to it, still away).
  async function pills(store, spanId) {
    const pane = $('nb-transcript-pane');
    const list = $('.nb-transcript-list');
    for (const row of document.querySelectorAll('.nb-chatter')) pane.expandedChatter.add(row.dataset.key);
    pane.render();
    await frames();
    await wheelAt(list, -10);
    const away = await until(() => !$('.nb-jump-live').hidden);
    await call('test_append_line', { text: 'Said while the view was away from the end.' });
    const counted = await until(() => $('.nb-jump-live [data-field="count"]').textContent !== '');
    await frames();
    const closed = { away, counted, ...pill() };
    await shot('pill');
    store.spans.openDetail(spanId);
    const opened = await until(() => $('.nb-main-view.is-panel-open') !== null);
    await settled();
    await frames();
    const open = { opened, ...pill() };
    await shot('pill-panel');
    return { closed, open };
  }

  async function run(progress) {
    const r = { size: [innerWidth, innerHeight] };
    const store = await dayShown(2);
    r.ready = store !== null;
    if (!r.ready) {
      r.errors = errors;
      return r;
    }
    await pretendRecording(store);
    r.listening = await until(() => $('.nb-listening-line [data-act="pause-menu"]') !== null);
    progress(r);

    // The markdown viewer: a file of 40 paragraphs, then one of one paragraph.
    const el = document.createElement('nb-markdown-dialog');
    document.body.appendChild(el);
    const long = Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1}: what the agent wrote down about this point of the meeting.`).join('\n\n');
    r.viewerLong = await viewer(el, long);
    await shot('viewer');
    r.viewerShort = await viewer(el, 'Only this paragraph.');
    el.querySelector('.nb-md-dialog').close();
    progress(r);

    // A selection between the two spans, the panel closed.
    r.firstClick = await select(17);
    r.joinsClosed = joins();
    store.transcript.selection.clear();
    progress(r);

    // The first span's panel open.
    const spanId = store.spans.spans.find((s) => s.title.startsWith('A '))?.id;
    store.spans.openDetail(spanId);
    r.panelOpen = await until(() => $('.nb-main-view.is-panel-open') !== null && $('.nb-panel-title')?.value.startsWith('A '));
    await settled();
    await toEnd();
    r.layout = layout();
    await shot('panel');
    r.firstClickPanel = await select(17);
    r.joinsOpen = joins();
    r.actionBar = actionBar();
    await shot('joins-panel');
    store.transcript.selection.clear();
    progress(r);

    // The pause menu, panel closed.
    store.ui.closePanel();
    await until(() => $('.nb-main-view.is-panel-open') === null);
    await settled();
    await toEnd();
    $('.nb-listening-line [data-act="pause-menu"]').click();
    r.pauseMenu = await until(() => $('.nb-pause-menu') !== null);
    await frames();
    if (r.pauseMenu) {
      const menu = box($('.nb-pause-menu'));
      const list = box($('.nb-transcript-list'));
      r.pauseMenuInList = menu.top >= list.top && menu.bottom <= list.bottom && menu.left >= list.left && menu.right <= list.right;
      // The button that opened it stays where it was clicked, and the list still follows the end.
      const pause = box($('.nb-listening-line [data-act="pause-menu"]'));
      r.pauseInView = pause.top >= list.top - 0.5 && pause.bottom <= list.bottom + 0.5;
      r.pillAfterMenu = !$('.nb-jump-live').hidden;
    }
    await shot('pause-menu');
    $('.nb-transcript-list').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await until(() => $('.nb-pause-menu') === null);
    r.rebuilds = await rebuilds();
    progress(r);
    r.pill = await pills(store, spanId);
    r.errors = errors;
    return r;
  }

  report('layouts', run);
})();
