// Helpers for the probe scripts the test build runs inside the product page (named before them
// in NIMBREL_TEST_PROBE): `window.probeKit` collects the page's failures from the start, calls
// commands through the bridge, waits for conditions, records frame intervals, samples every drawn
// frame before it is painted, waits until the transcript holds still, presses keys, clicks and
// turns the wheel as a person does (through the test build's GTK events), tells the page that
// the back end records, and sends a probe's report with "test_report" {name, results}.
(() => {
  if (window.probeKit) return;
  const errors = [];
  // The browser's notice that a ResizeObserver callback changed sizes that the observers then
  // hear of in the next frame, as the ResizeObserver standard has it. The transcript moves its
  // list from such callbacks on purpose (to keep the rows in view still, or its end while it
  // follows), and a scroll there can lay out rows that were skipped, so a notice, or a short run
  // of them while the layout changes (the span panel's slide, a new line), is no failure; whether
  // any frame shows rows out of place is what the still-list probe measures. A layout loop (sizes
  // that change again whenever they are heard of) brings the notice back and back, in every frame
  // or every few: the notice in `loopNotices` of any `loopWindow` drawn frames in a row is a
  // failure, and `report` waits for a frame without it (or that failure) first.
  const deferredResizes = 'ResizeObserver loop completed with undelivered notifications.';
  const loopWindow = 120;
  const loopNotices = 30;
  // `frame` counts drawn frames while notices come, `frames` holds those of the last `loopWindow`
  // (this one included) that had the notice, `quiet` tells whether the frame before had none;
  // `loop` marks a layout loop told until the window holds no notice again; `noticed` and `loops`
  // count all of them.
  const resizeNotices = { frame: 0, frames: [], watching: false, quiet: true, loop: false, noticed: 0, loops: 0 };
  // Runs at the start of each drawn frame while the window holds notices.
  const nextFrameOfNotices = () => {
    const n = resizeNotices;
    n.quiet = n.frames.at(-1) !== n.frame;
    n.frame++;
    while (n.frames.length > 0 && n.frames[0] <= n.frame - loopWindow) n.frames.shift();
    if (n.frames.length === 0) {
      n.watching = false;
      n.loop = false;
      return;
    }
    requestAnimationFrame(nextFrameOfNotices);
  };
  const deferredResizesNoticed = () => {
    const n = resizeNotices;
    if (n.frames.at(-1) === n.frame) return;
    n.frames.push(n.frame);
    n.noticed++;
    n.quiet = false;
    if (!n.loop && n.frames.length >= loopNotices) {
      n.loop = true;
      n.loops++;
      errors.push(`layout loop: "${deferredResizes}" in ${loopNotices} of ${loopWindow} drawn frames`);
    }
    if (!n.watching) {
      n.watching = true;
      requestAnimationFrame(nextFrameOfNotices);
    }
  };
  // How many drawn frames had the notice and how many layout loops were told so far, and whether
  // notices are still being counted (a window of frames since the last one has not gone by).
  const layoutNotices = () => ({ noticed: resizeNotices.noticed, loops: resizeNotices.loops, counting: resizeNotices.watching });
  // Resolves once a drawn frame has gone by without the notice, or the notices make a layout
  // loop (at once in a hidden page, which draws no frames).
  async function resizesSettled() {
    const n = resizeNotices;
    while (n.watching && !n.quiet && !n.loop && document.visibilityState !== 'hidden') {
      await new Promise((r) => requestAnimationFrame(r));
    }
  }
  window.addEventListener('error', (e) => {
    if (e.message === deferredResizes) deferredResizesNoticed();
    else errors.push(String(e.message));
  });
  window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason)));
  // Failures the page only logs (a view's reaction that threw, a failed command).
  for (const level of ['error', 'warn']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      errors.push(`${level}: ${args.map((a) => (a instanceof Error ? `${a.message} ${a.stack}` : String(a))).join(' ')}`);
      original(...args);
    };
  }
  const call = (cmd, args = {}) => window.webkit.messageHandlers.nimbrel.postMessage({ cmd, args });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(cond, ms = 30000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try {
        if (cond()) return true;
      } catch {
        // not yet
      }
      await sleep(50);
    }
    return false;
  }
  // Runs the probe once per page (the shell runs the scripts again after each load) and sends
  // what it returned, or how it failed, as the report `name`. The probe may send what it has
  // so far with `progress(results)` as the report "NAME-so-far", for a test that gives up.
  function report(name, run) {
    const flag = `__probe_${name}`;
    if (window[flag]) return;
    window[flag] = true;
    const progress = (results) => call('test_report', { name: `${name}-so-far`, results: { ...results, errors } });
    run(progress).then(
      async (results) => {
        await resizesSettled();
        call('test_report', { name, results });
      },
      async (e) => {
        await resizesSettled();
        call('test_report', { name, results: { failed: `${e} ${e?.stack ?? ''}`, errors } });
      },
    );
  }
  // Records the intervals between drawn frames until the returned function is called, which
  // answers their count, median, 95th and 99th percentile, longest and how many took over 50 ms.
  function recordFrames() {
    const frames = [];
    let on = true;
    let last = performance.now();
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (on) requestAnimationFrame(tick);
    };
    requestAnimationFrame((now) => {
      last = now;
      requestAnimationFrame(tick);
    });
    return () => {
      on = false;
      const sorted = [...frames].sort((a, b) => a - b);
      const at = (q) => Math.round((sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0) * 10) / 10;
      return { frames: frames.length, p50: at(0.5), p95: at(0.95), p99: at(0.99), max: at(1), over50: frames.filter((f) => f > 50).length };
    };
  }
  // Resolves once the page has had the event `type` (from anything: only the probe gives input)
  // and every handler of it, with its default action, has run.
  const next = (type) =>
    new Promise((resolve) =>
      window.addEventListener(type, (e) => setTimeout(() => resolve(e), 0), { capture: true, once: true }),
    );
  // Presses and releases each key (GDK key names: "Return", "space", "Down", "Escape", "u") in
  // turn, as the keyboard does, each once the page has taken the one before.
  async function press(...keys) {
    for (const key of keys) {
      const up = next('keyup');
      await call('test_keys', { keys: [key] });
      await up;
    }
  }
  // Clicks the middle of the element with the mouse's first button, as a person does (the
  // pointer moves there first), once the element holds still on screen for two frames; resolves
  // with the click event once the page has handled it.
  async function clickAt(el) {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const place = () => JSON.stringify(el.getBoundingClientRect());
    for (let was = null; place() !== was; ) {
      was = place();
      await frame();
      await frame();
    }
    const r = el.getBoundingClientRect();
    const clicked = next('click');
    await call('test_click', { x: r.left + r.width / 2, y: r.top + r.height / 2 });
    return clicked;
  }
  // Turns the mouse's wheel by `ticks` notches (negative: up) with the pointer over the middle of
  // the element, as a person does; resolves once the page has had the first wheel event.
  async function wheelAt(el, ticks) {
    const r = el.getBoundingClientRect();
    const wheeled = next('wheel');
    await call('test_wheel', { x: r.left + r.width / 2, y: r.top + r.height / 2, ticks });
    return wheeled;
  }
  // Resolves with the page's root store once it shows a day's lines with at least `spans` span
  // boxes, the onboarding finished (a first run's); with null when that takes over a minute.
  async function dayShown(spans = 1) {
    const app = () => document.querySelector('nb-app');
    const shown = await until(
      () => app().hasStore && app().store.transcript.lines.length > 0 && document.querySelectorAll('.nb-span-box').length >= spans,
      60000,
    );
    if (!shown) return null;
    const store = app().store;
    if (store.onboarding.active) await store.onboarding.finish();
    return store;
  }
  // Nothing records in the test build (there is no sound server): tells the page's `store` that
  // the back end records, so that the live edge listens with its Pause button.
  async function pretendRecording(store) {
    const backend = store.status.backend;
    const getStatus = backend.getStatus;
    backend.getStatus = async () => {
      const { error, ...status } = await getStatus();
      return { ...status, recording: true };
    };
    await store.status.load();
  }
  // Seeded numbers in [0, 1) (mulberry32): the same inputs on every run.
  function rng(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  // To a tenth (of a pixel, of a millisecond).
  const round = (v) => Math.round(v * 10) / 10;
  const transcriptList = () => document.querySelector('.nb-transcript-list');
  // The transcript list's visible stretch, inside its bottom padding (which no row fills; the pill
  // and the action bar float there).
  function listView() {
    const l = transcriptList();
    const r = l.getBoundingClientRect();
    const top = r.top + l.clientTop;
    return { top, bottom: top + l.clientHeight - parseFloat(getComputedStyle(l).paddingBottom), left: r.left, right: r.left + l.clientWidth };
  }
  const spanBox = (id) => transcriptList().querySelector(`.nb-span-box[data-span="${CSS.escape(id)}"]`);
  // Where a span's box is against the list's view: "above", "below", "in" (wholly, to half a
  // pixel), "part", "gone"; its distances from the view's top and bottom.
  function boxAt(id) {
    const b = spanBox(id)?.getBoundingClientRect();
    if (!b) return { at: 'gone' };
    const v = listView();
    const at = b.bottom <= v.top ? 'above' : b.top >= v.bottom ? 'below' : b.top >= v.top - 0.5 && b.bottom <= v.bottom + 0.5 ? 'in' : 'part';
    return { at, top: round(b.top - v.top), bottom: round(v.bottom - b.bottom) };
  }
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  // Until nothing moves for 15 drawn frames (at most `cap`): no finite animation running (the span
  // panel's slide), the transcript list's position and size as before.
  async function still(cap = 3000) {
    let same = 0;
    let last = '';
    for (let n = 0; n < cap && same < 15; n++) {
      await frame();
      const l = transcriptList();
      const moving = document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
      const now = `${l.scrollTop}|${l.scrollHeight}|${l.clientHeight}|${l.clientWidth}`;
      same = !moving && now === last ? same + 1 : 0;
      last = now;
    }
  }
  // Scrolls the transcript list so that the middle of the element `el()` gives sits at height `y`
  // of the window, as near as the list goes.
  async function bringTo(el, y) {
    const l = transcriptList();
    for (let i = 0; i < 10; i++) {
      const r = el().getBoundingClientRect();
      const off = r.top + r.height / 2 - y;
      if (Math.abs(off) < 1) break;
      const was = l.scrollTop;
      l.scrollTop += off;
      await still();
      if (l.scrollTop === was) break;
    }
  }
  // Samples `what()` in every drawn frame once it is laid out and the page has put the transcript
  // list back, just before the frame is painted: a ResizeObserver of the probe's own, made after
  // the page's (observers are told in the order they were made, round after round while sizes
  // change), watches what the page watches (the list, its blocks and their line rows, again after
  // each rebuild) and a marker whose size changes in every frame, so that it is told in every
  // frame; a frame's last look is the one that counts. Each frame's sample goes to `frame` when
  // given (at the start of the next frame), else it is kept; `tick` runs in every frame's
  // animation callbacks after that. The returned function stops it and answers the samples kept,
  // one per drawn frame.
  function traceFrames(what, { frame: onFrame = null, tick: onTick = null } = {}) {
    const marker = document.createElement('div');
    marker.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;opacity:0;pointer-events:none';
    document.body.append(marker);
    const samples = [];
    let last = null;
    const seen = new ResizeObserver(() => (last = what()));
    const watch = () => {
      seen.disconnect();
      seen.observe(marker);
      const l = transcriptList();
      seen.observe(l);
      for (const child of l.children) {
        seen.observe(child);
        for (const row of child.querySelectorAll(':scope > .nb-line[data-idx]')) seen.observe(row);
      }
    };
    watch();
    const rebuilt = new MutationObserver(watch);
    rebuilt.observe(transcriptList(), { childList: true });
    const commit = () => {
      if (last === null) return;
      if (onFrame) onFrame(last);
      else samples.push(last);
      last = null;
    };
    let on = true;
    const tick = () => {
      if (!on) return;
      commit();
      marker.style.height = marker.style.height === '1px' ? '2px' : '1px';
      onTick?.();
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return () => {
      on = false;
      commit();
      seen.disconnect();
      rebuilt.disconnect();
      marker.remove();
      return samples;
    };
  }
  // What a press or a click reached: its control (`[data-act="…"]`), else the class of the named
  // part that holds it, else its tag.
  const describe = (el) => {
    if (!(el instanceof Element)) return String(el);
    const act = el.closest('[data-act]');
    if (act) return `[data-act="${act.dataset.act}"]`;
    const named = el.closest('canvas, .nb-span-box, .nb-line, .nb-chatter, .nb-transcript-list, .nb-panel, .nb-panel-host, nb-minimap, .nb-main-view, .nb-content');
    return named ? named.className || named.tagName.toLowerCase() : el.tagName.toLowerCase();
  };
  // Every press the page had: its count, its time, what the web view found under the pointer
  // (heard by the window before anything of the page).
  const presses = [];
  window.addEventListener('pointerdown', (e) => presses.push({ detail: e.detail, t: e.timeStamp, on: describe(e.target) }), { capture: true });
  // A click of the mouse at (x, y), as a person gives it (the pointer moves there first); resolves
  // once the page has had its release (and the click it makes, when it makes one) and handled it.
  async function clickPoint(x, y) {
    const released = next('pointerup');
    await call('test_click', { x, y });
    await released;
  }
  // The span panel closed, no question, nothing selected, the day loaded again (with `load`), every
  // run expanded, the list at its end and following.
  async function resetDay(store, load = true) {
    const dialog = document.querySelector('dialog.nb-confirm-dialog[open]');
    if (dialog) dialog.querySelector('[data-act="cancel"]').click();
    store.transcript.selection.clear();
    if (store.ui.openSpanId !== null) store.ui.closePanel();
    await until(() => store.ui.panelSpanId === null, 60000);
    if (load) await store.loadDay();
    const l = transcriptList();
    for (let n = 0; n < 80; n++) {
      const row = l.querySelector('.nb-chatter:not(.is-expanded)');
      if (!row) break;
      row.click();
      await frame();
    }
    await still();
    for (let i = 0; i < 20 && l.scrollHeight - l.scrollTop - l.clientHeight >= 1; i++) {
      l.scrollTop = l.scrollHeight;
      await still();
    }
    const pill = document.querySelector('.nb-jump-live');
    if (!pill.hidden) pill.click();
    await still();
  }
  window.probeKit = {
    rng,
    round,
    listView,
    spanBox,
    boxAt,
    still,
    bringTo,
    traceFrames,
    describe,
    presses,
    next,
    clickPoint,
    resetDay,
    errors,
    call,
    sleep,
    until,
    report,
    recordFrames,
    press,
    clickAt,
    wheelAt,
    pretendRecording,
    dayShown,
    layoutNotices,
  };
})();
