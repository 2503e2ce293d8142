// Run by the test build inside the product page, in the real web view (after kit.js): clicks land
// where the person aimed while lines come through the shell's event path every 0.5 to 5 s (seeded
// gaps). Today's lines are on disk with spans (tests/shell/page_click_session_test.cpp); every run
// is expanded. Each case starts with the panel closed, nothing selected and the list following its
// live end, and is traced in every drawn frame just before it is painted (the kit's tracer):
// - "double": "Open" clicked twice at one point, the second press 80 to 450 ms after the first (the
//   display counts one within its double-click time as the first's second, a later one as a click
//   of its own), the box placed first where the panel's Delete buttons come to rest (every other
//   case) or anywhere in the view; once all holds still a third click at that point. No press or
//   click of the pointer after the opening one reaches the panel, no frame shows a question (the
//   Delete buttons ask first), and the span stays open; then the panel's close button, clicked
//   where the pointer moves to, closes the panel;
// - "line": one of the last lines in view clicked (a selection starts: the action bar shows and
//   the list's bottom padding grows), another line clicked (the selection grows), then "Discard"
//   on the action bar (the padding shrinks), each followed by two new lines: in every frame from
//   the first click on the list follows and the live edge is wholly in view, above the action
//   bar;
// - "held": the first button pressed on "Open" (or on one of the last lines in view, or on the
//   action bar's "Discard" of a line's selection), a line sent while it is held and taken by the
//   page, then the button released: no frame while it is held shows the list or the action bar
//   rebuilt, the release clicks what was pressed (the span opens, its box in view in every frame
//   after; the line starts a selection; the selection goes) and a frame after it shows the new line;
//   the last time the window loses the focus while the button is held on a line: the list shows
//   the line then, without the release;
// - "again": the rest of a double click that the list moved under the pointer reaches nothing: a
//   line next to the live edge double-clicked 80 to 300 ms apart while the list follows (the first
//   click takes the end up over the action bar's room) selects that line alone in every frame,
//   with no text selected; "Open" of a span double-clicked with the panel open on another (the
//   list centres the span) opens it and starts no selection; "Jump to live" (which hides), the
//   listening line while the list follows (the action bar comes up under the pointer) and the
//   action bar's "Discard" (which hides the bar) double-clicked: the second press reaches
//   nothing (no selection started, no word of the bar or the strip below selected).
// The report goes out with "test_report" {name: "aimed", results}.
(() => {
  const { errors, call, until, sleep, report, pretendRecording, dayShown, rng, listView, spanBox, boxAt, round, still, bringTo, traceFrames, wheelAt } =
    window.probeKit;
  const { describe, presses, next, clickPoint, resetDay } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const SEED = 87;
  const list = () => $('.nb-transcript-list');
  const pane = () => $('nb-transcript-pane');
  let store = null;
  // Tells the test how far the probe got (the report "aimed-so-far").
  let tell = () => {};

  const centre = (r) => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
  const dialogOpen = () => $('dialog.nb-confirm-dialog[open]') !== null;

  // ---- lines ----------------------------------------------------------------------------------

  let serial = 0;
  // Today's next line through the shell's event path (not stored: a load forgets it); answers its
  // text once the shell has sent it.
  async function line() {
    const last = Date.parse(store.transcript.lines.at(-1).t.replace(/(\.\d{3})\d+/, '$1'));
    const t = new Date(Math.max(Date.now(), last + 1000)).toISOString();
    const text = `New line ${++serial}: ${serial % 3 === 0 ? 'fine.' : 'the numbers for the third quarter came in lower than the forecast, so we look again on Monday.'}`;
    await call('test_emit_event', { name: 'transcript:line', payload: { t, d: 800, text } });
    return text;
  }
  // Lines every 0.5 to 5 s for as long as the probe runs.
  async function feed(draw) {
    for (;;) {
      await sleep(500 + Math.floor(draw() * 4500));
      await line();
    }
  }
  // Resolves once the page has `n` lines more than now, and a frame has been drawn after.
  async function linesShown(n) {
    const want = store.transcript.lines.length + n;
    const ok = await until(() => store.transcript.lines.length >= want, 60000);
    await frame();
    await frame();
    return ok;
  }

  // ---- the pointer ----------------------------------------------------------------------------

  // Presses and clicks the panel heard (on itself or what it holds), each with the count of
  // presses so far (the press it belongs to).
  const heard = [];
  function listen() {
    for (const type of ['pointerdown', 'mousedown', 'click', 'dblclick']) {
      $('.nb-panel-host').addEventListener(type, (e) => heard.push({ press: presses.length, what: `${type} ${describe(e.target)}` }));
    }
  }
  // The clicks the page handled, each with what it reached.
  const clicks = [];
  window.addEventListener('click', (e) => e.isTrusted && clicks.push({ detail: e.detail, on: describe(e.target) }));
  // The presses the page handled (none dropped them on the way), each with its count and what it
  // reached.
  const downs = [];
  window.addEventListener('mousedown', (e) => e.isTrusted && downs.push(`${e.detail} ${describe(e.target)}`));

  // ---- the cases ------------------------------------------------------------------------------

  const reset = () => resetDay(store);

  const spanId = (title) => store.spans.daySpans.find((s) => s.title.startsWith(title)).id;
  const openOf = (id) => () => spanBox(id).querySelector('[data-act="open-span"]');
  // The line rows wholly in the list's view, outside the span boxes, last first.
  const linesInView = () => {
    const v = listView();
    return [...list().querySelectorAll(':scope > .nb-line[data-idx]')]
      .filter((row) => {
        const r = row.getBoundingClientRect();
        return r.top >= v.top && r.bottom <= v.bottom;
      })
      .reverse();
  };

  // The live edge against the list's view and the action bar: wholly in the view above the bottom
  // padding and clear of the bar.
  function liveEdge() {
    const edge = $('.nb-listening-line')?.getBoundingClientRect();
    if (!edge) return { at: 'gone' };
    const v = listView();
    const bar = $('.nb-transcript-actionbar');
    const b = bar.hidden ? null : bar.getBoundingClientRect();
    const inView = edge.top >= v.top - 0.5 && edge.bottom <= v.bottom + 0.5;
    const underBar = b !== null && edge.bottom > b.top + 0.5 && edge.top < b.bottom - 0.5 && edge.right > b.left && edge.left < b.right;
    return { at: inView && !underBar ? 'in' : underBar ? 'underBar' : 'out', top: round(edge.top - v.top), bottom: round(v.bottom - edge.bottom), bar: b ? round(b.top) : null };
  }

  // The point double-clicked `gap` ms apart; resolves once the page has had both presses, their
  // releases and what they make.
  async function doubleAt(at, gap) {
    const first = presses.length;
    const released = new Promise((r) => {
      const seen = () => {
        if (presses.length < first + 2) return;
        window.removeEventListener('pointerup', seen, { capture: true });
        setTimeout(r, 0);
      };
      window.addEventListener('pointerup', seen, { capture: true });
    });
    await call('test_double_click', { x: at.x, y: at.y, gap });
    await released;
    return presses.slice(first).map((p) => `${p.detail} ${p.on}`);
  }

  // "Open" of a span double-clicked `c.gap` ms apart at `c.y`, then a third click at that point
  // once all holds still; then the panel's close clicked.
  async function double(c) {
    await reset();
    const id = spanId(c.span);
    const open = openOf(id);
    await bringTo(open, c.y);
    const at = centre(open().getBoundingClientRect());
    const first = presses.length;
    const stop = traceFrames(() => ({ dialog: dialogOpen(), open: store.ui.openSpanId }));
    await doubleAt(at, c.gap);
    await still();
    // What the slide brought under the pointer (the question, when a click reached a Delete
    // button), and whether the pointer lies within the panel's place at rest.
    const under = describe(document.elementFromPoint(at.x, at.y));
    const rest = $('.nb-panel-host').getBoundingClientRect();
    const underPanel = at.x >= rest.left && at.x < rest.right && at.y >= rest.top && at.y < rest.bottom;
    await clickPoint(at.x, at.y);
    await still();
    const frames = stop();
    const out = {
      ...c,
      at: { x: round(at.x), y: round(at.y) },
      gap: round(presses[first + 1].t - presses[first].t),
      count: presses[first + 1].detail,
      third: presses[first + 2]?.detail ?? null,
      under,
      underPanel,
      opened: presses[first].on,
      heard: heard.filter((h) => h.press > first + 1).map((h) => h.what),
      frames: frames.length,
      asked: frames.filter((f) => f.dialog).length,
      closedInFrames: frames.filter((f, i) => i > 0 && frames[i - 1].open === id && f.open !== id).length,
      open: store.ui.openSpanId === id,
      dialog: dialogOpen(),
    };
    // The pointer moves to the close button: the panel takes its click.
    const close = $('.nb-panel-close');
    if (out.open && close && !out.dialog) {
      const p = centre(close.getBoundingClientRect());
      await clickPoint(p.x, p.y);
      await still();
      out.closed = store.ui.openSpanId === null;
    }
    return out;
  }

  // One of the last lines in view clicked while the list follows, another one, then "Discard",
  // each followed by two new lines.
  async function lineClick(k) {
    await reset();
    const follows = pane().autoScroll;
    const rows = linesInView();
    const target = rows[k % Math.min(rows.length, 3)];
    if (!target) return { follows, target: null };
    let clicked = false;
    const stop = traceFrames(() => ({ clicked, follows: pane().autoScroll, edge: liveEdge(), selecting: list().classList.contains('is-selecting') }));
    const onClick = (e) => {
      if (e.isTrusted) clicked = true;
    };
    window.addEventListener('click', onClick);
    const steps = [];
    const r = target.getBoundingClientRect();
    const idx = Number(target.dataset.idx);
    await clickPoint(r.left + 40, r.top + r.height / 2);
    const landed = presses.at(-1).on;
    steps.push({ clicked: idx, selected: store.transcript.selection.count, bar: !$('.nb-transcript-actionbar').hidden, lines: await linesShown(2) });
    // Another line: the last of those in view now (a new one, mostly), unless that is the one
    // clicked.
    const other = linesInView().find((row) => Number(row.dataset.idx) !== idx);
    if (other) {
      const o = other.getBoundingClientRect();
      await clickPoint(o.left + 40, o.top + o.height / 2);
      steps.push({ clicked: Number(other.dataset.idx), selected: store.transcript.selection.count, lines: await linesShown(2) });
    }
    const discard = $('.nb-transcript-actionbar:not([hidden]) [data-act="discard"]');
    if (discard) {
      const d = centre(discard.getBoundingClientRect());
      await clickPoint(d.x, d.y);
      steps.push({ discarded: !store.transcript.selection.hasSelection, lines: await linesShown(2) });
    }
    await still();
    window.removeEventListener('click', onClick);
    const frames = stop().filter((f) => f.clicked);
    return {
      follows,
      target: idx,
      landed,
      steps,
      frames: frames.length,
      selectingFrames: frames.filter((f) => f.selecting).length,
      off: frames.filter((f) => f.edge.at !== 'in' || !f.follows).slice(0, 6),
      offCount: frames.filter((f) => f.edge.at !== 'in' || !f.follows).length,
    };
  }

  // The first button pressed on `target()` (its middle, or 40 px into a line row), a line sent
  // and taken by the page while it is held, then (with `blur`, once the window lost the focus)
  // released.
  async function held(what, target, blur = false) {
    const el = target();
    if (!el) return { what, target: null };
    const r = el.getBoundingClientRect();
    const p = what === 'line' ? { x: r.left + 40, y: r.top + r.height / 2 } : centre(r);
    const span = what === 'open' ? el.closest('.nb-span-box').dataset.span : null;
    let phase = 'before';
    // The rebuilds of the list and the action bar while the button is held.
    let rebuiltHeld = 0;
    const observer = new MutationObserver(() => {
      if (phase === 'held') rebuiltHeld++;
    });
    observer.observe(list(), { childList: true });
    observer.observe($('.nb-transcript-actionbar'), { childList: true });
    let text = null;
    // What the press reached (a line that came since the target was found may have rebuilt it).
    let down = null;
    const stop = traceFrames(() => ({
      phase,
      box: span === null ? null : boxAt(span).at,
      pressed: down?.isConnected ?? false,
      shown: text !== null && [...list().querySelectorAll('.nb-line .nb-text')].some((t) => t.textContent === text),
    }));
    const clicksBefore = clicks.length;
    // The phase changes as the page hears of the press and of the release, before any handler
    // of the page's.
    const hear = (type, then) =>
      window.addEventListener(
        type,
        (e) => {
          phase = then;
          if (type === 'pointerdown') down = e.target;
        },
        { capture: true, once: true },
      );
    hear('pointerdown', 'held');
    const pressed = next('pointerdown');
    await call('test_press', p);
    await pressed;
    const linesBefore = store.transcript.lines.length;
    text = await line();
    const taken = await until(() => store.transcript.lines.length > linesBefore, 60000);
    // A few drawn frames with the line taken and the button held.
    for (let n = 0; n < 5; n++) await frame();
    // The window loses the focus (another window takes it): the release may never come, and the
    // list shows the line.
    let shownBlurred = null;
    if (blur) {
      phase = 'blurred';
      await call('test_focus_out', {});
      shownBlurred = await until(() => [...list().querySelectorAll('.nb-line .nb-text')].some((t) => t.textContent === text), 60000);
    }
    hear('pointerup', 'after');
    const released = next('pointerup');
    await call('test_release', {});
    await released;
    await until(() => [...list().querySelectorAll('.nb-line .nb-text')].some((t) => t.textContent === text), 60000);
    await still();
    observer.disconnect();
    const frames = stop();
    const sel = store.transcript.selection;
    return {
      what,
      blur,
      shownBlurred,
      at: { x: round(p.x), y: round(p.y) },
      pressed: describe(down),
      taken,
      rebuiltHeld,
      heldFrames: frames.filter((f) => f.phase === 'held').length,
      lostInFrames: frames.filter((f) => f.phase === 'held' && !f.pressed).length,
      shownAfter: frames.some((f) => f.phase === 'after' && f.shown),
      // The opened span's box out of the view in frames after the release (it was in view, and
      // stays so while the list centres it).
      boxOut: frames.filter((f) => f.phase === 'after' && f.box !== null && f.box !== 'in' && f.box !== 'part').length,
      clicks: clicks.slice(clicksBefore).map((c) => c.on),
      ...(what === 'open'
        ? { span, opened: store.ui.openSpanId }
        : what === 'discard'
          ? { discarded: !sel.hasSelection }
          : { line: Number(down?.closest?.('.nb-line[data-idx]')?.dataset.idx), selected: sel.hasSelection ? [sel.selStart, sel.hiEff] : null }),
    };
  }

  // The line above the last line row in view double-clicked `gap` ms apart while the list
  // follows: the selection in every frame after the first click.
  async function lineAgain(gap) {
    await reset();
    const row = linesInView()[1];
    if (!row) return { kind: 'line', row: null };
    const r = row.getBoundingClientRect();
    let clicked = false;
    const onClick = (e) => {
      if (e.isTrusted) clicked = true;
    };
    window.addEventListener('click', onClick);
    const sel = store.transcript.selection;
    const stop = traceFrames(() => (clicked ? (sel.hasSelection ? `${sel.selStart}-${sel.hiEff}` : 'none') : null));
    // The line each press reached (a line that came as the pointer did may have moved the one
    // found).
    const reached = [];
    const onPress = (e) => reached.push(Number(e.target.closest?.('.nb-line[data-idx]')?.dataset.idx ?? -1));
    window.addEventListener('pointerdown', onPress, { capture: true });
    const follows = pane().autoScroll;
    const got = await doubleAt({ x: r.left + 60, y: r.top + r.height / 2 }, gap);
    await still();
    window.removeEventListener('pointerdown', onPress, { capture: true });
    window.removeEventListener('click', onClick);
    const frames = stop().filter((f) => f !== null);
    const out = { kind: 'line', gap, follows, row: reached[0], presses: got, reached, selections: [...new Set(frames)], frames: frames.length, text: String(window.getSelection()).length };
    window.getSelection().removeAllRanges();
    return out;
  }

  // "Open" of `title`'s span double-clicked `gap` ms apart at `y` px below the list's top with the
  // panel open on the span "Review".
  async function openAgain(title, gap, y) {
    await reset();
    store.spans.openDetail(spanId('Review'));
    await until(() => $('.nb-panel-close') !== null, 60000);
    await still();
    const id = spanId(title);
    const open = openOf(id);
    await bringTo(open, listView().top + y);
    const got = await doubleAt(centre(open().getBoundingClientRect()), gap);
    await still();
    return { kind: 'open', gap, y, presses: got, open: store.ui.openSpanId === id, selection: store.transcript.selection.hasSelection, dialog: dialogOpen() };
  }

  // The pane's control `what` double-clicked `gap` ms apart once its first press went away or
  // moved: "pill" ("Jump to live" with the list scrolled away from its end, after a press on the
  // list's padding), "listening" (the listening line while the list follows: the selection's
  // action bar comes under the pointer) or "discard" (the action bar's "Discard" of a line's
  // selection). The presses the page handled, the selection and any text selected after.
  async function paneAgain(what, gap) {
    await reset();
    if (what === 'pill') {
      const v = list().getBoundingClientRect();
      await clickPoint(v.left + 6, v.top + 6);
      for (let i = 0; i < 5 && $('.nb-jump-live').hidden; i++) {
        await wheelAt(list(), -3);
        await still();
      }
    } else if (what === 'discard') {
      const row = linesInView()[2];
      const r = row.getBoundingClientRect();
      await clickPoint(r.left + 40, r.top + r.height / 2);
      await still();
    }
    const el = what === 'pill' ? $('.nb-jump-live:not([hidden])') : what === 'listening' ? $('.nb-listening-line') : $('.nb-transcript-actionbar:not([hidden]) [data-act="discard"]');
    if (!el) return { kind: what, el: null };
    const r = el.getBoundingClientRect();
    const d0 = downs.length;
    const got = await doubleAt({ x: what === 'listening' ? r.left + 60 : r.left + r.width / 2, y: r.top + r.height / 2 }, gap);
    await still();
    const sel = store.transcript.selection;
    const out = { kind: what, gap, presses: got, downs: downs.slice(d0), selStart: sel.selStart, unending: sel.unending, follows: pane().autoScroll, text: String(window.getSelection()) };
    window.getSelection().removeAllRanges();
    return out;
  }

  async function cases() {
    const out = {};
    const told = (what) => tell({ what, out: Object.fromEntries(Object.entries(out).map(([k, v]) => [k, Array.isArray(v) ? v.length : v])) });
    const draw = rng(SEED);
    const between = (lo, hi) => lo + Math.floor(draw() * (hi - lo + 1));

    // Where the panel's Delete buttons come to rest.
    await reset();
    store.spans.openDetail(spanId('Review'));
    await until(() => $('.nb-panel [data-act="delete"]') !== null, 60000);
    await still();
    const deletes = [...document.querySelectorAll('.nb-panel [data-act^="delete"]')].map((b) => {
      const r = b.getBoundingClientRect();
      return { act: b.dataset.act, left: round(r.left), right: round(r.right), top: round(r.top), bottom: round(r.bottom) };
    });
    out.rest = { deletes };
    const deleteRows = deletes.map((d) => (d.top + d.bottom) / 2);

    out.double = [];
    for (let i = 0; i < 8; i++) {
      const v = listView();
      const y = i % 2 === 0 ? deleteRows[(i / 2) % deleteRows.length] : between(Math.ceil(v.top) + 30, Math.floor(v.bottom) - 30);
      // Gaps from 80 ms up, the later ones past the display's double-click time.
      const gap = i < 4 ? between(80, 399) : between(400, 450);
      const c = { span: ['Mid', 'Sync', 'Long'][i % 3], y: round(y), gap };
      // A line that moved the list as the pointer came makes a first click that opens nothing
      // (it reached the box beside "Open", a line): the case is made again.
      let one = null;
      for (let tries = 0; tries < 5 && one?.opened !== '[data-act="open-span"]'; tries++) one = await double(c);
      out.double.push(one);
      told('double');
    }

    out.line = [];
    for (let k = 0; k < 3; k++) {
      let one = null;
      for (let tries = 0; tries < 5 && one?.landed !== 'nb-line'; tries++) one = await lineClick(k);
      out.line.push(one);
      told('line');
    }

    out.again = [];
    for (let k = 0; k < 6; k++) {
      const gap = between(80, 300);
      out.again.push(k < 4 ? await lineAgain(gap) : await openAgain(['Sync', 'Long'][k - 4], gap, [100, 160][k - 4]));
      told('again');
    }
    for (const what of ['pill', 'pill', 'listening', 'listening', 'discard']) {
      out.again.push(await paneAgain(what, between(80, 300)));
      told('again');
    }

    out.held = [];
    // Whether the element lies wholly in the list's view.
    const inView = (el) => {
      const v = listView();
      const r = el.getBoundingClientRect();
      return r.top >= v.top && r.bottom <= v.bottom;
    };
    const discard = () => $('.nb-transcript-actionbar:not([hidden]) [data-act="discard"]');
    for (let k = 0; k < 6; k++) {
      const what = k === 5 ? 'discard' : k >= 3 ? 'line' : 'open';
      const open = what === 'open' ? openOf(spanId(['Review', 'Sync', 'Mid'][k])) : null;
      // A line that moved the list as the pointer came makes a press that misses: made again.
      const aimed = { line: 'nb-line', open: '[data-act="open-span"]', discard: '[data-act="discard"]' }[what];
      let one = null;
      for (let tries = 0; tries < 5 && one?.pressed !== aimed; tries++) {
        await reset();
        if (open && !inView(open())) await bringTo(open, (listView().top + listView().bottom) / 2);
        if (what === 'discard') {
          // A line's selection: the action bar shows.
          const row = linesInView()[0];
          if (row) {
            const r = row.getBoundingClientRect();
            await clickPoint(r.left + 40, r.top + r.height / 2);
            await still();
          }
        }
        one = await held(what, what === 'discard' ? discard : (open ?? (() => linesInView()[0] ?? null)), k === 4);
      }
      out.held.push(one);
      told('held');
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
    listen();
    void feed(rng(SEED + 1));
    r.cases = await cases();
    r.errors = errors;
    return r;
  }

  report('aimed', run);
})();
