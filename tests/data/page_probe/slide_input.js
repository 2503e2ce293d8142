// Run by the test build inside the product page, in the real web view (after kit.js): a person's
// pointer while the span panel slides, with the test build's GDK events (the pointer moves to the
// point, then presses and releases there; two clicks at one point close together are a double
// click, as the display makes them). Today's lines are on disk with five spans
// (tests/shell/page_slide_input_session_test.cpp); every run is expanded. Each case starts with
// the panel closed, nothing selected and the list following its live end, and ends once the
// slide's animations have fired "finish" and everything holds still. Cases, their inputs drawn
// from a seeded generator:
// - "double": "Open" clicked twice at one point, the second press 80 to 300 ms after the first
//   (in the slide or after it rests); the box placed first where the panel's Delete buttons come
//   to rest (every other case) or anywhere in the view;
// - "minimap": "Open" clicked again where the minimap passes under it in the slide;
// - "followLive": the day's last line selected, a span opened, "Follow live" clicked where the
//   action bar shows it in the slide;
// - "box": the opened box clicked where it is in the slide;
// - "scrollBar": the list's scroll bar pressed (its track, far above its thumb) where it is in the
//   slide;
// - "restBar": a box's title clicked twice where the list's scroll bar comes to rest (its first
//   click opens the span and the slide is ended as it starts, its second comes after that);
// - "keys": "Follow live" focused and taken with Return in the slide;
// - "toggles": the panel opened, closed and opened on another span in drawn frames (some with no
//   slide time, one with the window resized), the main view's state checked in every frame;
// - "after": the panel's close button clicked as soon as the slide has ended (and the panel shows
//   the span).
// For the cases that act in the slide, the slide is held still at a drawn point of its way (its
// animations paused there) while the pointer aims and clicks, then goes on: a click of the test
// build takes some frames to reach the page, in which the slide would carry the target away.
// Every case tells which of the parts the slide moves (the list, the action bar, the "Jump to
// live" pill, the minimap, the panel) heard a press or a click of its pointer input (the opening
// click aside), where its box ends against the list (centred as far as the list allows, or
// not), and what the page was asked meanwhile. The report goes out with "test_report"
// {name: "slide-input", results}.
(() => {
  const { errors, call, until, report, press, pretendRecording, dayShown, rng, listView, spanBox, boxAt, round, still, bringTo, describe, presses, clickPoint, resetDay } =
    window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const SEED = 79;
  const list = () => $('.nb-transcript-list');
  let store = null;
  // Tells the test how far the probe got (the report "slide-input-so-far").
  let tell = () => {};

  const centre = (r) => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 });

  // The slide's animations under way (the panel's move and the transcript's narrowing), and a
  // promise of their end.
  const slideAnimations = () =>
    [...$('.nb-main').getAnimations(), ...$('.nb-panel-host').getAnimations()].filter((a) => a.playState === 'running');
  const slideEnd = (animations) => Promise.allSettled(animations.map((a) => a.finished));
  // The slide's animations as the next click (one that opens the span panel) starts them, taken
  // once the page has handled that click; with `at`, held there and then at that fraction of their
  // way (paused: they neither finish nor cancel).
  const slideOfNextClick = (at = null) =>
    new Promise((r) =>
      window.addEventListener(
        'click',
        () => {
          const animations = slideAnimations();
          if (at !== null) {
            for (const a of animations) {
              a.pause();
              a.currentTime = at * a.effect.getComputedTiming().duration;
            }
          }
          r(animations);
        },
        { once: true },
      ),
    );

  // Which parts that the slide moves heard a press or a click (on themselves or what they hold),
  // each with the count of presses so far (the press it belongs to).
  const heard = [];
  const PARTS = { list: '.nb-transcript-list', bar: '.nb-transcript-actionbar', pill: '.nb-jump-live', minimap: 'nb-minimap', panel: '.nb-panel-host' };
  function listen() {
    for (const [name, sel] of Object.entries(PARTS)) {
      for (const type of ['pointerdown', 'mousedown', 'click', 'dblclick']) {
        $(sel).addEventListener(type, (e) => heard.push({ press: presses.length, what: `${name} ${type} ${describe(e.target)}` }));
      }
    }
  }

  // The scroll-to-time requests the page made (opening a span makes one; the minimap one per jump).
  let jumps = 0;

  // The panel closed, nothing selected, the day as on disk (loaded again when a case changed its
  // spans) with every run expanded, the list at its end and following.
  let loaded = null;
  async function reset() {
    await resetDay(store, loaded !== store.spans.daySpans.length);
    loaded = store.spans.daySpans.length;
  }

  const spanId = (title) => store.spans.daySpans.find((s) => s.title.startsWith(title)).id;
  const openOf = (id) => () => spanBox(id).querySelector('[data-act="open-span"]');

  // What the page shows once all holds still after a case: where the span's box is, and whether
  // it is centred as far as the list allows (its middle within 2 px of the middle of the list's
  // view above its bottom padding, where the pill and the action bar float; or the list at its
  // top or end).
  function outcome(id, after) {
    const l = list();
    const b = spanBox(id)?.getBoundingClientRect();
    const v = listView();
    const middle = (v.top + v.bottom) / 2;
    const offset = b ? round(b.top + b.height / 2 - middle) : null;
    const scroll = l.scrollTop;
    const fromEnd = l.scrollHeight - l.clientHeight - scroll;
    return {
      scroll: round(scroll),
      fromEnd: round(fromEnd),
      follows: $('nb-transcript-pane').autoScroll,
      box: boxAt(id),
      offset,
      centred: offset !== null && (Math.abs(offset) <= 2 || scroll <= 0.5 || fromEnd <= 0.5),
      open: store.ui.openSpanId,
      span: id,
      dialog: $('dialog.nb-confirm-dialog[open]') !== null,
      jumps,
      selection: store.transcript.selection.hasSelection,
      unending: store.transcript.selection.unending,
      spans: store.spans.daySpans.length,
      heard: heard.filter((h) => h.press > after).map((h) => h.what),
    };
  }

  // Opens span `id` with its "Open" (brought into the view first when it is not). With `at`, the
  // slide is held at that fraction of its way (its animations paused there from its start) while
  // `act(animations)` runs, two frames after, and then goes on. Answers where all ends.
  async function openWith(id, at = null, act = null) {
    const open = openOf(id);
    const v = listView();
    const r = open().getBoundingClientRect();
    if (r.top < v.top || r.bottom > v.bottom) await bringTo(open, (v.top + v.bottom) / 2);
    jumps = 0;
    const o = centre(open().getBoundingClientRect());
    const slide = slideOfNextClick(at);
    await clickPoint(o.x, o.y);
    const animations = await slide;
    const opening = presses.length;
    const held = at !== null && animations.length > 0;
    let acted = null;
    if (held) {
      await frame();
      await frame();
      acted = await act(animations);
      for (const a of animations) a.play();
    }
    await slideEnd(animations);
    await still();
    return { at, held, acted, slid: animations.length, end: outcome(id, opening) };
  }

  // A double click at (x, y), the second press `gap` ms after the first, its first click opening
  // a span (with `endSlide`, the slide is ended as it starts: its animations finished at once):
  // answers the slide's animations, the second press and whether it came once the slide had
  // ended, once all holds still.
  async function doubleAt(x, y, gap, { endSlide = false } = {}) {
    const first = presses.length;
    let animations = [];
    let rested = null;
    const opened = slideOfNextClick().then((slide) => {
      animations = slide;
      if (endSlide) for (const a of slide) a.finish();
      void slideEnd(animations).then(() => {
        rested = performance.now();
      });
    });
    const released = new Promise((r) => {
      const seen = () => {
        if (presses.length < first + 2) return;
        window.removeEventListener('pointerup', seen, { capture: true });
        setTimeout(r, 0);
      };
      window.addEventListener('pointerup', seen, { capture: true });
    });
    await call('test_double_click', { x, y, gap });
    await opened;
    await released;
    await slideEnd(animations);
    await still();
    const second = presses[first + 1];
    return {
      first: first + 1,
      at: { x: round(x), y: round(y) },
      slid: animations.length,
      gap: round(second.t - presses[first].t),
      count: second.detail,
      landed: second.on,
      afterRest: rested !== null && second.t >= rested,
    };
  }

  async function doubleClick(c) {
    await reset();
    const id = spanId(c.span);
    const open = openOf(id);
    await bringTo(open, c.y);
    jumps = 0;
    const at = centre(open().getBoundingClientRect());
    const two = await doubleAt(at.x, at.y, c.delay);
    return { ...c, ...two, end: outcome(id, two.first) };
  }

  // A double click on a box's title where the list's scroll bar comes to rest (3 px inside the
  // list's right edge with the panel open), at the height of the list's track far above its thumb.
  async function restBar(c) {
    await reset();
    const id = spanId(c.span);
    const x = c.restRight - 3;
    await bringTo(() => spanBox(id), c.y);
    const y = spanBox(id).getBoundingClientRect().top + 12;
    const hit = document.elementFromPoint(x, y);
    const onBox = hit?.closest('.nb-span-box') === spanBox(id) && !hit.closest('[data-act]');
    if (!onBox) return { ...c, onBox: false, hit: describe(hit) };
    jumps = 0;
    const two = await doubleAt(x, y, c.delay, { endSlide: true });
    return { ...c, onBox: true, ...two, end: outcome(id, two.first) };
  }

  // The day's last line selected with a click: the action bar offers "Follow live".
  async function selectLast() {
    const last = list().querySelector(`.nb-line[data-idx="${store.transcript.lines.length - 1}"]`);
    const r = last.getBoundingClientRect();
    await clickPoint(r.left + 40, r.top + r.height / 2);
    const unending = () => $('.nb-transcript-actionbar:not([hidden]) [data-act="unending"]:not([disabled])');
    await until(() => unending() !== null, 60000);
    await still();
    return unending;
  }

  async function cases() {
    const out = {};
    const told = (what) => tell({ what, out });
    const next = rng(SEED);
    const between = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
    const fraction = () => Math.round((0.05 + 0.85 * next()) * 1000) / 1000;
    const review = spanId('Review');
    const r0 = [window.innerWidth, window.innerHeight];

    // Where the panel's Delete buttons and the list's right edge come to rest.
    await reset();
    store.spans.openDetail(review);
    await until(() => $('.nb-panel [data-act="delete"]') !== null, 60000);
    await slideEnd(slideAnimations());
    await still();
    const deletes = [...document.querySelectorAll('.nb-panel [data-act^="delete"]')].map((b) => {
      const r = b.getBoundingClientRect();
      return { act: b.dataset.act, left: round(r.left), right: round(r.right), top: round(r.top), bottom: round(r.bottom) };
    });
    const rest = listView();
    out.rest = { deletes, listRight: round(rest.right) };

    // Double clicks on "Open".
    told('double');
    out.double = [];
    const deleteRows = deletes.map((d) => (d.top + d.bottom) / 2);
    for (let i = 0; i < 16; i++) {
      const span = ['Mid', 'Sync', 'Long'][i % 3];
      const y = i % 2 === 0 ? deleteRows[(i / 2) % deleteRows.length] : between(Math.ceil(listView().top) + 30, Math.floor(listView().bottom) - 30);
      const c = { span, y: round(y), delay: between(80, 300) };
      let one = null;
      // A second press that the display did not count as the first's second (the machine held
      // the events past the double-click time) is no double click: the case is made again.
      for (let tries = 0; tries < 5 && (one === null || one.count !== 2); tries++) one = await doubleClick(c);
      out.double.push(one);
      told('double');
    }

    // "Open" clicked again where the minimap passes under it in the slide (held where the minimap,
    // not yet under the panel, holds the point).
    out.minimap = [];
    for (let i = 0; i < 3; i++) {
      await reset();
      const id = spanId(['Mid', 'Sync', 'Long'][i]);
      const open = openOf(id);
      await bringTo(open, between(Math.ceil(listView().top) + 30, Math.floor(listView().bottom) - 30));
      const o = centre(open().getBoundingClientRect());
      let at = null;
      const one = await openWith(id, 0, async (animations) => {
        // The first point of the way, in twentieths, where the minimap holds the point.
        for (let f = 0.05; f < 1; f += 0.05) {
          for (const a of animations) a.currentTime = f * a.effect.getComputedTiming().duration;
          await frame();
          await frame();
          const m = $('nb-minimap').getBoundingClientRect();
          const p = $('.nb-panel-host').getBoundingClientRect();
          if (o.x >= m.left + 1 && o.x <= m.right - 1 && o.x < p.left - 1) {
            at = Math.round(f * 100) / 100;
            break;
          }
        }
        if (at === null) return null;
        await clickPoint(o.x, o.y);
        return { x: round(o.x), y: round(o.y), landed: presses.at(-1).on };
      });
      out.minimap.push({ ...one, at });
      told('minimap');
    }

    // "Follow live" where the action bar shows it in the slide.
    out.followLive = [];
    for (let i = 0; i < 6; i++) {
      await reset();
      const unending = await selectLast();
      const spans = store.spans.daySpans.length;
      const one = await openWith(spanId(['Review', 'Sync'][i % 2]), fraction(), async () => {
        const b = unending();
        if (!b) return null;
        const at = centre(b.getBoundingClientRect());
        await clickPoint(at.x, at.y);
        return { x: round(at.x), y: round(at.y), landed: presses.at(-1).on };
      });
      out.followLive.push({ spansBefore: spans, ...one });
      told('followLive');
    }

    // The opened box where it is in the slide.
    out.box = [];
    for (let i = 0; i < 6; i++) {
      await reset();
      const span = ['Sync', 'Mid'][i % 2];
      const id = spanId(span);
      const one = await openWith(id, fraction(), async () => {
        const b = spanBox(id)?.getBoundingClientRect();
        const v = listView();
        if (!b) return null;
        const top = Math.max(b.top, v.top);
        const bottom = Math.min(b.bottom, v.bottom);
        if (bottom - top < 4) return null;
        await clickPoint(b.left + 40, (top + bottom) / 2);
        return { x: round(b.left + 40), y: round((top + bottom) / 2), landed: presses.at(-1).on };
      });
      out.box.push({ span, ...one });
      told('box');
    }

    // The list's scroll bar where it is in the slide.
    out.scrollBar = [];
    for (let i = 0; i < 6; i++) {
      await reset();
      const span = ['Review', 'Sync'][i % 2];
      const one = await openWith(spanId(span), fraction(), async () => {
        const v = listView();
        await clickPoint(v.right - 3, v.top + 20);
        return { x: round(v.right - 3), y: round(v.top + 20), landed: presses.at(-1).on };
      });
      out.scrollBar.push({ span, ...one });
      told('scrollBar');
    }

    // A box's title clicked twice where the list's scroll bar comes to rest, the second click late
    // in the double-click time (400 ms). The slide is ended as the first click starts it, so that
    // the second comes after it whatever the load; a try where the page took both presses before
    // the first click's slide began is made again.
    out.restBar = [];
    for (let i = 0; i < 3; i++) {
      const c = { span: 'Long', restRight: round(rest.right), y: between(Math.ceil(listView().top) + 40, Math.floor(listView().bottom) - 40), delay: between(300, 370) };
      let one = null;
      for (let tries = 0; tries < 5 && (one === null || (one.onBox && (one.count !== 2 || !one.afterRest))); tries++) one = await restBar(c);
      out.restBar.push(one);
      told('restBar');
    }

    // "Follow live" from the keyboard in the slide.
    await reset();
    const unending = await selectLast();
    out.keys = await openWith(review, fraction(), async () => {
      const b = unending();
      b?.focus();
      const focused = b !== null && document.activeElement === b;
      await press('Return');
      return { focused };
    });
    told('keys');

    // Seeded sequences of the panel opened, closed and opened on another span in chosen frames
    // (the page's own toggles, as the keyboard or the agenda make them), some with no slide time,
    // one with a resize: in every frame the main view takes no pointer exactly while an animation
    // of the slide runs, and the last slide's end lets go of it.
    out.toggles = [];
    for (let i = 0; i < 4; i++) {
      await reset();
      const ids = ['Mid', 'Sync', 'Long', 'Review'].map(spanId);
      const main = $('.nb-main-view');
      const frames = [];
      let on = true;
      const sample = () => {
        if (!on) return;
        const running = slideAnimations().length > 0;
        frames.push(main.classList.contains('is-sliding') === running ? '' : `${running ? 'running' : 'rests'}, is-sliding ${!running}`);
        requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
      const acts = [];
      for (let n = 0; n < 8; n++) {
        const wait = between(0, 16);
        for (let f = 0; f < wait; f++) await frame();
        const what = next();
        if (what < 0.15) main.style.setProperty('--panel-slide', '0s');
        else main.style.removeProperty('--panel-slide');
        if (what < 0.5 && store.ui.openSpanId !== null) {
          acts.push(`close after ${wait}`);
          store.ui.closePanel();
        } else {
          const id = ids[between(0, ids.length - 1)];
          acts.push(`open ${id.slice(-6)} after ${wait}`);
          store.spans.openDetail(id);
        }
        if (i === 3 && n === 3) {
          acts.push('resize');
          const [w, hgt] = window.innerWidth < 1000 ? [1100, 720] : [800, 500];
          await call('test_resize', { width: w, height: hgt });
        }
      }
      main.style.removeProperty('--panel-slide');
      await slideEnd(slideAnimations());
      await still();
      on = false;
      out.toggles.push({ acts, frames: frames.length, off: frames.filter((f) => f !== ''), rests: !main.classList.contains('is-sliding') });
      if (i === 3) {
        const [w, hgt] = r0;
        await call('test_resize', { width: w, height: hgt });
        await until(() => window.innerWidth === w && window.innerHeight === hgt, 60000);
      }
      told('toggles');
    }

    // A click as soon as the slide has ended.
    await reset();
    const open = openOf(spanId('Early'));
    await bringTo(open, (listView().top + listView().bottom) / 2);
    jumps = 0;
    const o = centre(open().getBoundingClientRect());
    const slide = slideOfNextClick();
    await clickPoint(o.x, o.y);
    const animations = await slide;
    await slideEnd(animations);
    // (On a loaded machine the span's detail may come after the slide's end.)
    await until(() => $('.nb-panel-close') !== null, 60000);
    const close = $('.nb-panel-close');
    out.after = { slid: animations.length, closeShown: close !== null };
    if (close) {
      const c = centre(close.getBoundingClientRect());
      await clickPoint(c.x, c.y);
      await still();
      out.after = { ...out.after, landed: presses.at(-1).on, open: store.ui.openSpanId, panel: $('.nb-main-view.is-panel-open') !== null };
    }
    return out;
  }

  async function run(progress) {
    tell = progress;
    store = await dayShown(5);
    if (store === null) return { ready: false, errors };
    const r = { ready: true, size: [window.innerWidth, window.innerHeight], seed: SEED };
    await pretendRecording(store);
    r.listening = await until(() => $('.nb-listening-line') !== null);
    const emit = store.ui.scrollToTime.emit.bind(store.ui.scrollToTime);
    store.ui.scrollToTime.emit = (v) => {
      jumps++;
      emit(v);
    };
    listen();
    r.cases = await cases();
    r.errors = errors.filter((e) => !e.startsWith('layout loop:'));
    return r;
  }

  report('slide-input', run);
})();
