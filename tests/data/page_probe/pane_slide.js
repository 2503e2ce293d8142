// Run by the test build inside the product page, in the real web view (after kit.js): what a
// person's acts in the span panel's slide do to the transcript list, each traced in every frame
// just before it is painted (a ResizeObserver of the probe's own, made after the page's, on a
// marker whose width changes in every frame). Today's lines are on disk with spans at the very
// top of the day, near its end and at its end (tests/shell/page_slide_session_test.cpp); every
// run is expanded. Each case starts with the panel closed and the list following its live end
// (or, where named, a little above it), then clicks a span's "Open" and acts in the slide's
// first frames (counted with requestAnimationFrame from the click):
// - "close": the panel's close button;
// - "second": the "Open" of another span (the rows move under the pointer in the slide, and
//   what the slide moves takes no click of the pointer, so this click, that on "Jump to live"
//   and that on "Follow live" are the page's own);
// - "wheel1" to "wheel4": one notch of the wheel up, in the first to the fourth frame;
// - "burst": ten lines of varying lengths, one in each frame;
// - "away-line": the list a little above its end (the box in view), a line arrives;
// - "away-pill": the same, "Jump to live" clicked (by the page);
// - "resize": the window resized (800 × 500 to 1100 × 720, or back);
// - "followLive": the day's last line selected first, "Follow live" in the slide;
// - "top": the day's first span opened from the agenda's path (it is far out of view).
// Then the "Jump to live" pill with its longest count ("1,234 new") in the narrowed list (with a
// meeting under way's action bar raised above it too), the
// pill reached with Tab and taken with Return, and
// lines arriving in every frame for 200 frames while the list follows (no layout loop told).
// The report goes out with "test_report" {name: "slide", results}.
(() => {
  const { errors, call, until, report, press, clickAt, wheelAt, pretendRecording, dayShown, layoutNotices, listView, spanBox, boxAt, round, traceFrames } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const FRAME_CAP = 3000;
  const list = () => $('.nb-transcript-list');
  const pill = () => $('.nb-jump-live');
  let store = null;

  function state() {
    const l = list();
    return {
      scroll: round(l.scrollTop),
      fromEnd: round(l.scrollHeight - l.clientHeight - l.scrollTop),
      pill: !pill().hidden,
      follows: $('nb-transcript-pane').autoScroll,
      width: l.clientWidth,
    };
  }

  // Where the probe is (told with each progress report).
  let step = 'start';
  let tell = () => {};
  const at = (name) => {
    step = name;
    tell();
  };

  // Until nothing moves for 15 frames: no finite animation, the list's position and size as before.
  // What still moves after FRAME_CAP frames fails the run (a page that never rests is a fault).
  async function still() {
    let same = 0;
    let last = '';
    const moves = [];
    for (let n = 0; same < 15; n++) {
      if (n >= FRAME_CAP) throw new Error(`still moving after ${FRAME_CAP} frames at "${step}": ${JSON.stringify(moves.slice(-8))}`);
      await frame();
      const l = list();
      const sliding = document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
      const now = `${l.scrollTop}|${l.scrollHeight}|${l.clientHeight}|${l.clientWidth}`;
      same = sliding.length === 0 && now === last ? same + 1 : 0;
      if (same === 0) {
        moves.push({ n, now, animations: sliding.map((a) => `${a.animationName ?? a.transitionProperty ?? 'script'} on ${a.effect?.target?.className ?? '?'}`) });
        if (moves.length > 16) moves.shift();
      }
      // A page that takes long to rest tells what moves (the test then waits on up to the cap).
      if (n > 0 && n % 300 === 0) {
        step = `${step.replace(/ \(moving.*$/, '')} (moving: ${JSON.stringify(moves.slice(-3))})`;
        tell();
      }
      last = now;
    }
  }

  let serial = 0;
  // Today's next line through the shell's event path (not stored: a load forgets it).
  function line(words) {
    const lines = store.transcript.lines;
    const last = Date.parse(lines.at(-1).t.replace(/(\.\d{3})\d+/, '$1'));
    const t = new Date(Math.max(Date.now(), last + 1000)).toISOString();
    serial++;
    window.__nimbrel_event('transcript:line', { t, d: 800, text: `New line ${serial}: ${words}` });
  }
  const LONG = 'the release goes out on Thursday unless the last migration test fails again on the staging machines, in which case we wait for the fix and tell support before the weekend; the numbers for the third quarter came in lower than the forecast.';
  const lengths = (i) => (i % 3 === 0 ? LONG : i % 3 === 1 ? 'fine.' : `${LONG} ${LONG}`);

  // The panel closed, the day as on disk, every run expanded, the list at its end and following.
  async function reset() {
    if (store.ui.openSpanId !== null) store.ui.closePanel();
    await until(() => store.ui.panelSpanId === null, 60000);
    at('reset: day loading');
    await store.loadDay();
    at('reset: rows expanding');
    for (let n = 0; n < 60; n++) {
      const row = list().querySelector('.nb-chatter:not(.is-expanded)');
      if (!row) break;
      row.click();
      await frame();
    }
    at('reset: the list to its end');
    await still();
    const l = list();
    for (let i = 0; i < 20 && l.scrollHeight - l.scrollTop - l.clientHeight >= 1; i++) {
      l.scrollTop = l.scrollHeight;
      await still();
    }
    at('reset: the pill');
    if (!pill().hidden) await clickAt(pill());
    at('reset: holding still after the pill');
    await still();
  }

  // Scrolls up until the span's box sits just above the view's bottom (the live edge out of view).
  async function above(id) {
    const l = list();
    for (let i = 0; i < 10; i++) {
      const off = spanBox(id).getBoundingClientRect().bottom - (listView().bottom - 8);
      if (Math.abs(off) < 1) break;
      l.scrollTop += off;
      await still();
    }
  }

  // Clicks the "Open" of span `id`, and runs `during(k)` in each of the first frames after the
  // click (k from 1) until it answers true; traces every frame from the click until all holds still.
  // Whether the wheel was turned in the case under way (the page had its first wheel event).
  let turned = false;
  async function openWith(id, during, other = null) {
    turned = false;
    let clicked = false;
    let acted = null;
    const onClick = () => {
      if (clicked) return;
      clicked = true;
      acted = (async () => {
        for (let k = 1; k <= 30; k++) {
          await frame();
          if (await during(k)) return k;
        }
        return null;
      })();
    };
    window.addEventListener('click', onClick, { capture: true });
    const stop = traceFrames(() => ({ clicked, turned, ...state(), box: boxAt(id), ...(other ? { other: boxAt(other) } : {}) }));
    await clickAt(spanBox(id).querySelector('[data-act="open-span"]'));
    const k = await acted;
    window.removeEventListener('click', onClick, { capture: true });
    await still();
    const frames = stop()
      .filter((s) => s.clicked)
      .map(({ clicked: _, ...s }) => s);
    return { k, frames, end: { ...state(), box: boxAt(id), ...(other ? { other: boxAt(other) } : {}), open: store.ui.openSpanId } };
  }

  const spanId = (title) => store.spans.daySpans.find((s) => s.title === title).id;

  async function cases(progress) {
    const out = {};
    tell = () => progress({ cases: Object.keys(out), at: step });
    const told = (name) => at(`${name} after ${Object.keys(out).at(-1) ?? 'none'}`);
    const review = spanId('Review');
    const sync = spanId('Sync');
    const early = spanId('Early');

    told('reset');
    await reset();
    out.close = await openWith(review, async (k) => {
      if (k < 2) return false;
      $('.nb-panel-close').click();
      return true;
    });
    out.close.panel = $('.nb-main-view.is-panel-open') !== null;

    told('reset');
    await reset();
    out.second = await openWith(review, async (k) => {
      if (k < 2) return false;
      // The other span's Open (a click of the page's: the list moves under the pointer in the
      // slide, where a click of the mouse could land on another row).
      spanBox(sync).querySelector('[data-act="open-span"]').click();
      return true;
    }, sync);
    out.second.sync = sync;

    // The wheel in each of the slide's first four frames.
    for (let at = 1; at <= 4; at++) {
      told('reset');
      await reset();
      let wheeled = null;
      out[`wheel${at}`] = await openWith(review, async (k) => {
        if (k < at) return false;
        await wheelAt(list(), -1);
        turned = true;
        wheeled = state();
        return true;
      });
      out[`wheel${at}`].wheeled = wheeled;
    }

    told('reset');
    await reset();
    out.burst = await openWith(review, async (k) => {
      line(lengths(k));
      return k >= 10;
    });

    told('reset');
    await reset();
    await above(review);
    out.awayLine = await openWith(review, async (k) => {
      if (k < 2) return false;
      line(LONG);
      return true;
    });
    out.awayLine.before = true;

    told('reset');
    await reset();
    await above(review);
    out.awayPill = await openWith(review, async (k) => {
      if (k < 2) return false;
      if (pill().hidden) return k > 10;
      // A click of the page's: the pill moves with the narrowing list, and what the slide moves
      // takes no click of the pointer until it rests.
      pill().click();
      return true;
    });

    told('reset');
    await reset();
    const [w0, h0] = [window.innerWidth, window.innerHeight];
    const [w1, h1] = w0 < 1000 ? [1100, 720] : [800, 500];
    out.resize = await openWith(review, async (k) => {
      if (k < 2) return false;
      await call('test_resize', { width: w1, height: h1 });
      return true;
    });
    out.resize.resized = await until(() => window.innerWidth === w1, 60000);
    await call('test_resize', { width: w0, height: h0 });
    out.resize.back = await until(() => window.innerWidth === w0 && window.innerHeight === h0, 60000);

    // A line of the live tail selected with a click, then "Follow live" in the slide.
    told('reset');
    await reset();
    const last = list().querySelector(`.nb-line[data-idx="${store.transcript.lines.length - 1}"]`);
    await clickAt(last);
    const unending = () => $('.nb-transcript-actionbar:not([hidden]) [data-act="unending"]:not([disabled])');
    const canFollow = await until(() => unending() !== null, 60000);
    out.followLive = await openWith(review, async (k) => {
      if (k < 2 || !canFollow) return !canFollow;
      // The bar is centred in the narrowing pane: a click of the page's, as for the second span.
      unending().click();
      return true;
    });
    out.followLive.canFollow = canFollow;
    out.followLive.unending = store.transcript.selection.unending;
    const live = $('.nb-listening-line')?.getBoundingClientRect();
    const v = listView();
    out.followLive.liveInView = live ? live.top >= v.top - 0.5 && live.bottom <= v.bottom + 0.5 : false;
    store.transcript.selection.clear();

    told('reset');
    await reset();
    const stop = traceFrames(() => ({ ...state(), box: boxAt(early) }));
    at('top: opening');
    store.spans.openDetail(early);
    await until(() => $('.nb-main-view.is-panel-open') !== null, 60000);
    at('top: opened');
    await still();
    out.top = { frames: stop(), end: { ...state(), box: boxAt(early) } };
    return out;
  }

  // The pill with its longest count, the panel open on the last span, the list scrolled away.
  async function longPill() {
    await reset();
    store.spans.openDetail(spanId('Review'));
    await until(() => $('.nb-main-view.is-panel-open') !== null, 60000);
    await still();
    list().scrollTop = 0;
    await still();
    $('nb-transcript-pane').newCount = 1233;
    line('one more.');
    await until(() => pill().textContent.includes('1,234 new'), 60000);
    await still();
    const p = pill().getBoundingClientRect();
    const l = list().getBoundingClientRect();
    const strip = $('.nb-consent-strip').getBoundingClientRect();
    const label = [...pill().childNodes].map((n) => n.textContent).join('');
    const r = {
      text: pill().textContent.replace(/\s+/g, ' ').trim(),
      label,
      pill: { left: round(p.left), right: round(p.right), top: round(p.top), bottom: round(p.bottom), height: round(p.height) },
      list: { left: round(l.left), right: round(l.left + list().clientWidth) },
      strip: { top: round(strip.top), height: round(strip.height), lineHeight: parseFloat(getComputedStyle($('.nb-consent-strip')).lineHeight) || null },
      clipped: pill().scrollWidth > pill().clientWidth + 0.5,
      lineHeight: parseFloat(getComputedStyle(pill()).lineHeight) || null,
    };
    await call('test_report', { name: 'shot-pill', results: {} });
    await call('test_wait_file', { name: 'shot-pill-taken' });

    // A meeting under way over the lines after the last span: its action bar shows with the
    // pill, raised above it.
    const lines = store.transcript.lines;
    const bar = () => $('.nb-transcript-actionbar');
    window.__nimbrel_event('calendar:pending', [
      { event_id: 'google:m1', title: 'Weekly planning', ts_start: lines[58].t, scheduled_end: new Date(Date.now() + 1_800_000).toISOString() },
    ]);
    r.raised = await until(() => !bar().hidden && bar().classList.contains('is-raised') && !pill().hidden, 60000);
    await still();
    const b = bar().getBoundingClientRect();
    const q = pill().getBoundingClientRect();
    r.bar = { left: round(b.left), right: round(b.right), top: round(b.top), bottom: round(b.bottom), pillTop: round(q.top), pillBottom: round(q.bottom) };
    await call('test_report', { name: 'shot-raised', results: {} });
    await call('test_wait_file', { name: 'shot-raised-taken' });
    window.__nimbrel_event('calendar:pending', []);
    await until(() => bar().hidden, 60000);
    return r;
  }

  // The pill from the keyboard: Tab from the list's last control reaches it, Return takes the list
  // to its end and leaves the focus on the list's last row.
  async function pillKeys() {
    await reset();
    list().scrollTop = 0;
    await still();
    const shown = !pill().hidden;
    // From the live edge's Pause, the list's last control.
    $('.nb-listening-line [data-act="pause-menu"]').focus({ preventScroll: true });
    const path = [];
    while (path.length < 6 && document.activeElement !== pill()) {
      await press('Tab');
      const a = document.activeElement;
      path.push(`${a?.tagName ?? ''}.${a?.className ?? ''}`);
    }
    const r = { shown, path, focused: document.activeElement === pill(), ring: pill().matches(':focus-visible') };
    await press('Return');
    await still();
    const a = document.activeElement;
    r.after = { ...state(), focus: a?.className ?? null, focusAtEnd: a === [...list().querySelectorAll('.nb-line[data-idx], .nb-listening-line')].at(-1) };
    return r;
  }

  // Lines in every frame for 200 frames while the list follows.
  async function everyFrame() {
    await reset();
    const before = layoutNotices();
    for (let i = 0; i < 200; i++) {
      line(lengths(i));
      await frame();
    }
    await still();
    for (let i = 0; layoutNotices().counting && i < FRAME_CAP; i++) await frame();
    const after = layoutNotices();
    return { noticed: after.noticed - before.noticed, loops: after.loops - before.loops, end: state() };
  }

  async function run(progress) {
    store = await dayShown(3);
    if (store === null) return { ready: false, errors };
    const r = { ready: true, size: [window.innerWidth, window.innerHeight] };
    await pretendRecording(store);
    r.listening = await until(() => $('.nb-listening-line') !== null);
    r.cases = await cases(progress);
    tell = () => progress({ cases: Object.keys(r.cases), at: step });
    at('the longest pill');
    r.pill = await longPill();
    at('the pill from the keyboard');
    r.pillKeys = await pillKeys();
    at('lines in every frame');
    r.everyFrame = await everyFrame();
    r.errors = errors.filter((e) => !e.startsWith('layout loop:'));
    r.loopErrors = errors.filter((e) => e.startsWith('layout loop:'));
    return r;
  }

  report('slide', run);
})();
