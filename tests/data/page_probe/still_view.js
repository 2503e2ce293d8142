// Run by the test build inside the product page, in the real web view (after kit.js): how still
// the transcript list holds while it is rebuilt and while its rows take their heights, traced
// frame by frame (requestAnimationFrame samples of the rows' and the live edge's places) at the
// window's size, the span panel closed and open. Today's lines (a span over some of them) and a
// past day of lines with two spans are on disk (tests/shell/page_view_session_test.cpp):
// - start-up at the live end, and the chips of agent sessions arriving on a span while the list
//   follows (today's lines, folded, fit the larger window until they arrive);
// - new lines while the list follows;
// - "Jump to live" from the top of the list;
// - rebuilds in the middle of today's list ("spans:changed");
// - the past day scrolled down by a step in every frame (standing in for the wheel), with a
//   rebuild on the way;
// - the first click of a selection;
// - lines 5-8 of an expanded run saved as a span (today's, the panel closed; the past day's, the
//   panel open on another span);
// - the page moving under today's live end while the list follows, with a person's clicks (the
//   panel opened and closed, a click on the last line, "Follow live"), then new lines, traced
//   in every frame just before it is painted;
// - "Follow live" from a list that does not follow (after one notch of the wheel up, and with
//   the middle of the day in view), then new lines, traced the same way;
// - a span saved on the day's last line with none, one long and two lines after it, opened with
//   its "Open" while the list follows: its box's place in every frame before it is painted and
//   once the panel has slid in, then the first new line after the slide;
// - the first of these opened again with a long line arriving in each of the slide's first frames
//   (counted with requestAnimationFrame from the click): the box's place in every frame;
// - a span in the middle of the day opened from the bottom of the view: the box's place in every
//   frame while the panel slides in and the list centres it.
// Before each view worth a look it sends the report "shot-NAME" and waits for the file
// "shot-NAME-taken". The report goes out with "test_report" {name: "view", results}.
(() => {
  const { errors, call, until, report, press, clickAt, wheelAt, pretendRecording, round, traceFrames } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const list = () => $('.nb-transcript-list');
  // Frames go on at any load; a wait that never ends is cut here so that the report still goes out.
  const FRAME_CAP = 3000;

  // The list's visible box: its top and the bottom of its content edge (inside the padding).
  function visible() {
    const l = list();
    const r = l.getBoundingClientRect();
    return { top: r.top + l.clientTop, bottom: r.top + l.clientTop + l.clientHeight - parseFloat(getComputedStyle(l).paddingBottom) };
  }

  // The rows in view with their tops on screen, by a key that finds them again after a rebuild:
  // line rows by index, chatter rows by key, the live edge as "live".
  function rowsInView() {
    const l = list();
    const top = l.getBoundingClientRect().top + l.clientTop;
    const bottom = top + l.clientHeight;
    const out = {};
    for (const row of l.querySelectorAll('.nb-line[data-idx], .nb-chatter, .nb-listening-line')) {
      const r = row.getBoundingClientRect();
      if (r.bottom <= top || r.top >= bottom || r.height === 0) continue;
      const key = row.classList.contains('nb-chatter') ? `c${row.dataset.key}` : row.dataset.idx !== undefined ? `i${row.dataset.idx}` : 'live';
      out[key] = round(r.top);
    }
    return out;
  }

  // The live edge's place against the list's visible bottom, whether the list overflows and
  // whether the pill shows.
  function liveEdge() {
    const live = $('.nb-listening-line')?.getBoundingClientRect();
    const v = visible();
    const l = list();
    return {
      overflows: l.scrollHeight > l.clientHeight,
      gap: live ? round(v.bottom - live.bottom) : null,
      inView: live ? live.top >= v.top - 0.5 && live.bottom <= v.bottom + 0.5 : false,
      pill: !$('.nb-jump-live').hidden,
    };
  }

  // Waits until the list has held still for `quiet` frames in a row: its scroll position and
  // sizes unchanged, no finite animation (the panel's slide) running; `each` runs in every frame.
  async function settled(quiet = 10, each = () => {}) {
    let same = 0;
    let last = '';
    for (let n = 0; n < FRAME_CAP && same < quiet; n++) {
      await frame();
      each();
      const l = list();
      const finite = document
        .getAnimations()
        .some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
      const now = `${l.scrollTop}|${l.scrollHeight}|${l.clientHeight}|${l.clientWidth}`;
      same = !finite && now === last ? same + 1 : 0;
      last = now;
    }
  }

  // Runs `act` while it samples `what()` in every frame, until `after` frames have passed since
  // the list was last rebuilt (at least one rebuild; a first sample is taken before `act`). Each
  // sample says whether the list was rebuilt since the one before.
  async function traceRebuild(act, what, after = 10) {
    const samples = [{ rebuilt: false, ...what() }];
    let rebuilt = false;
    let lastRebuild = -1;
    const observer = new MutationObserver(() => {
      rebuilt = true;
    });
    observer.observe(list(), { childList: true });
    // The frames are sampled from now on, whenever what `act` waits for comes back.
    const acted = Promise.resolve().then(act);
    for (let n = 0; n < FRAME_CAP; n++) {
      await frame();
      if (rebuilt) lastRebuild = n;
      samples.push({ rebuilt, ...what() });
      rebuilt = false;
      if (lastRebuild >= 0 && n - lastRebuild >= after) break;
    }
    await acted;
    observer.disconnect();
    return samples;
  }

  // The rows of the first sample that a later sample still shows, and how far each moved in the
  // worst frame (the largest move of any such row against the first sample).
  function worstMove(samples) {
    const first = samples[0].rows;
    let worst = 0;
    let at = null;
    samples.slice(1).forEach((s, i) => {
      for (const [key, top] of Object.entries(first)) {
        if (!(key in s.rows)) continue;
        const moved = Math.abs(s.rows[key] - top);
        if (moved > worst) [worst, at] = [moved, { frame: i + 1, key, from: top, to: s.rows[key] }];
      }
    });
    return { worst: round(worst), at, kept: Object.keys(first).filter((k) => k in samples.at(-1).rows).length };
  }

  async function shot(name) {
    await call('test_report', { name: `shot-${name}`, results: {} });
    await call('test_wait_file', { name: `shot-${name}-taken` });
  }

  const store = () => $('nb-app').store;

  // Opens a span's panel (or closes it) and waits until the slide and the scroll to it are over.
  async function panel(spanId) {
    if (spanId) store().spans.openDetail(spanId);
    else store().ui.closePanel();
    await until(() => ($('.nb-main-view.is-panel-open') !== null) === !!spanId, 60000);
    await settled();
  }

  // Expands every folded run of the day, outer rows first.
  async function expandAll() {
    for (let n = 0; n < 50; n++) {
      const row = list().querySelector('.nb-chatter:not(.is-expanded)');
      if (!row) break;
      row.click();
      await frame();
    }
    await settled();
  }

  // Scrolls the list to its end, again while the rows coming into view take their own heights.
  async function toEnd() {
    const l = list();
    for (let i = 0; i < 20; i++) {
      l.scrollTop = l.scrollHeight;
      await settled();
      if (l.scrollHeight - l.scrollTop - l.clientHeight < 1) return;
    }
  }

  // Emits today's next line through the shell's event path.
  async function liveLine(text) {
    const lines = store().transcript.lines;
    const last = Date.parse(lines.at(-1).t.replace(/(\.\d{3})\d+/, '$1'));
    const t = new Date(Math.max(Date.now(), last + 1000)).toISOString();
    await call('test_emit_event', { name: 'transcript:line', payload: { t, d: 800, text } });
  }

  // Start-up: the list follows the end. Then agent sessions start on a span one after the other
  // (each first running, then named, then writing a file): their chips make the list grow while
  // it follows, from fitting the window (the larger one) to overflowing it; the live edge stays
  // in view in every frame after each rebuild.
  async function startUp(r, startTrace) {
    await settled();
    r.startUp = { end: liveEdge(), trace: startTrace() };
    await shot('startup');
    const l = list();
    const before = { fits: l.scrollHeight <= l.clientHeight, scrollHeight: l.scrollHeight, clientHeight: l.clientHeight };
    const span = store().spans.daySpans.find((s) => s.title === 'Design review');
    const update = (session, event) => ({ span_id: span.id, session_id: session, at: new Date().toISOString(), event });
    const frames = [];
    for (const s of ['s1', 's2', 's3', 's4', 's5', 's6', 's7', 's8']) {
      for (const event of [
        { type: 'status', state: 'running' },
        { type: 'session_info', name: `Notes ${s}` },
        { type: 'write_file', path: `/home/user/notes/${s}.md` },
      ]) {
        frames.push(...(await traceRebuild(() => call('test_emit_event', { name: 'agent:update', payload: update(s, event) }), liveEdge)));
      }
    }
    await settled();
    r.chips = {
      before,
      after: { fits: l.scrollHeight <= l.clientHeight, scrollHeight: l.scrollHeight },
      chips: list().querySelectorAll('.nb-session-chip').length,
      frames,
      end: liveEdge(),
    };
  }

  // New lines while the list follows: the live edge's bottom against the list's in every frame.
  async function following(n, tag) {
    await settled();
    const out = [];
    for (let i = 0; i < n; i++) {
      const want = store().transcript.lines.length + 1;
      const text = `${tag} line ${i}: a new line arrives while the list follows the live end of the day.`;
      out.push(...(await traceRebuild(() => liveLine(text), liveEdge)));
      await until(() => store().transcript.lines.length === want, 60000);
    }
    await settled();
    return { frames: out, end: liveEdge() };
  }

  // "Jump to live" clicked with the list at its top and a new line waiting. The list goes to its
  // top as a person takes it there (Home on a row of it): a move of the position that no input
  // of the person's made is the page's, which leaves the list following.
  async function jumpToLive(tag) {
    const last = [...list().querySelectorAll('.nb-line[data-idx]')].at(-1);
    last?.focus({ preventScroll: true });
    await press('Home');
    await settled();
    await liveLine(`${tag}: a line that arrives while the user reads the top of the day.`);
    await until(() => $('.nb-jump-count')?.hidden === false, 60000);
    const pillBefore = liveEdge().pill;
    $('.nb-jump-live').click();
    const frames = [];
    await settled(10, () => frames.push(liveEdge()));
    return { pillBefore, frames, end: liveEdge() };
  }

  // Rebuilds of the list ("spans:changed") with a stretch of today's rows in view.
  async function rebuildsMidList(times) {
    const l = list();
    l.scrollTop = (l.scrollHeight - l.clientHeight) / 2;
    await settled();
    const out = [];
    for (let i = 0; i < times; i++) {
      const samples = await traceRebuild(() => call('test_emit_event', { name: 'spans:changed', payload: null }), () => ({ rows: rowsInView() }));
      out.push(worstMove(samples));
      await settled();
    }
    return out;
  }

  // The past day scrolled down by `step` px in every frame for `count` frames; a rebuild
  // ("spans:changed") on the way. In each frame no row may move down (against the scroll).
  async function scrollDown(step, count) {
    const l = list();
    l.scrollTop = 0;
    await settled();
    let prev = rowsInView();
    let worst = 0;
    let at = null;
    let rebuilds = 0;
    const observer = new MutationObserver(() => rebuilds++);
    observer.observe(l, { childList: true });
    for (let n = 0; n < count; n++) {
      if (n === Math.floor(count / 3)) void call('test_emit_event', { name: 'spans:changed', payload: null });
      await frame();
      const rows = rowsInView();
      for (const [key, top] of Object.entries(rows)) {
        if (!(key in prev)) continue;
        const back = top - prev[key];
        if (back > worst) [worst, at] = [back, { frame: n, key, from: prev[key], to: top }];
      }
      prev = rows;
      l.scrollBy(0, step);
    }
    observer.disconnect();
    await settled();
    return { worst: round(worst), at, rebuilds, moved: l.scrollTop > 0 };
  }

  // A click on a line in the middle of the view starts a selection: how far the line moved in
  // the worst frame after it; whether the list followed the live end before it, and then whether
  // the live edge was in view above the list's bottom padding in every frame after it (the
  // selection's action bar grows the padding, and the end stays in view).
  async function firstClick() {
    const l = list();
    const v = visible();
    const whole = () =>
      [...l.querySelectorAll('.nb-transcript-list > .nb-line[data-idx]')].filter((row) => {
        const r = row.getBoundingClientRect();
        return r.top >= v.top && r.bottom <= v.bottom;
      });
    // Where the view shows no whole line row (a long line and a box fill it in the narrow list),
    // it moves down by a third of its height until it does.
    let rows = whole();
    for (let n = 0; rows.length === 0 && n < 6; n++) {
      l.scrollTop += l.clientHeight / 3;
      await settled();
      rows = whole();
    }
    const row = rows[Math.floor(rows.length / 2)];
    if (!row) return { row: null, inView: rowsInView(), scroll: [l.scrollTop, l.scrollHeight, l.clientHeight] };
    const key = `i${row.dataset.idx}`;
    const follows = $('nb-transcript-pane').autoScroll && store().transcript.live;
    const samples = await traceRebuild(async () => row.click(), () => ({ rows: rowsInView(), live: liveEdge().inView }));
    const before = samples[0].rows[key];
    const moves = samples.slice(1).map((s) => (key in s.rows ? round(Math.abs(s.rows[key] - before)) : null));
    const selected = store().transcript.selection.count;
    store().transcript.selection.clear();
    await settled();
    const edgeOut = samples.slice(1).filter((s) => !s.live).length;
    return { row: key, selected, follows, ...(follows ? { edgeOut } : { worst: Math.max(...moves.map((m) => m ?? Infinity)), moves }) };
  }

  // Lines 5-8 of the run after one of the day's spans (its first or last), expanded, selected
  // with clicks and saved, with that span's panel open or the panel closed: where the new span's
  // box sits once the list settles.
  async function saveSelection(which, open) {
    const spans = () => store().spans.daySpans;
    const first = which === 'first' ? spans()[0] : spans().at(-1);
    await panel(open ? first.id : null);
    const lines = store().transcript.lines;
    const lo = store().transcript.spanMap.findIndex((s, i) => i > 0 && s === null && store().transcript.spanMap[i - 1] === first);
    const run = list().querySelector(`.nb-chatter[data-lo="${lo}"]`);
    if (!run) return { run: null };
    if (!run.classList.contains('is-expanded')) run.click();
    await until(() => list().querySelector(`.nb-line[data-idx="${lo + 7}"]`) !== null, 60000);
    const row = (i) => list().querySelector(`.nb-line[data-idx="${i}"]`);
    row(lo + 4).scrollIntoView({ block: 'center' });
    await settled();
    row(lo + 4).click();
    await until(() => store().transcript.selection.count === 1, 60000);
    row(lo + 7).click();
    await until(() => store().transcript.selection.count === 4, 60000);
    const count = spans().length;
    const r = { selected: store().transcript.selection.count };
    $('.nb-transcript-actionbar [data-act="save"]').click();
    r.opened = await until(() => spans().length === count + 1 && store().ui.openSpanId !== null && store().ui.openSpanId !== first.id, 60000);
    const id = store().ui.openSpanId;
    await settled(20);
    const l = list();
    const box = [...l.querySelectorAll('.nb-span-box[data-span]')].find((b) => b.dataset.span === id);
    const v = visible();
    const b = box?.getBoundingClientRect();
    const max = l.scrollHeight - l.clientHeight;
    return {
      ...r,
      saved: lines[lo + 4].t === spans().find((s) => s.id === id)?.ts_start,
      box: b ? { top: round(b.top - v.top), bottom: round(v.bottom - b.bottom) } : null,
      inView: b ? b.top >= v.top - 0.5 && b.bottom <= v.bottom + 0.5 : false,
      offCentre: b ? round((b.top + b.bottom) / 2 - (v.top + v.bottom) / 2) : null,
      atLimit: l.scrollTop <= 0.5 ? 'top' : l.scrollTop >= max - 0.5 ? 'bottom' : null,
    };
  }

  // The list's distance from its end (scroll height − position − visible height) and the live
  // edge's place, in one frame.
  function endPlace() {
    const l = list();
    return { end: round(l.scrollHeight - l.scrollTop - l.clientHeight), ...liveEdge() };
  }

  // `n` new lines, each followed by 10 frames: the place of the end in every frame before it is
  // painted, from the first frame that shows the first of them (the frames before it show what
  // the act before left).
  async function linesArriving(n, tag, what = endPlace) {
    let rebuilt = false;
    const observer = new MutationObserver(() => {
      rebuilt = true;
    });
    observer.observe(list(), { childList: true });
    const stop = traceFrames(() => ({ rebuilt, ...what() }));
    for (let i = 0; i < n; i++) {
      const want = store().transcript.lines.length + 1;
      await liveLine(`${tag} line ${i}: a new line arrives after the page moved under the live end.`);
      await until(() => store().transcript.lines.length === want, 60000);
      for (let f = 0; f < 10; f++) await frame();
    }
    await settled();
    observer.disconnect();
    const samples = stop();
    const from = samples.findIndex((s) => s.rebuilt);
    return samples.slice(Math.max(from, 0)).map(({ rebuilt: _, ...f }) => f);
  }

  // A person's act (a click, and what it waits for) until the list holds still again: the place
  // of the end (or what `what` gives) in every frame before it is painted, after the first that
  // follows the click.
  async function actTraced(act, what = endPlace) {
    let clicked = false;
    const onClick = () => {
      clicked = true;
    };
    window.addEventListener('click', onClick, { capture: true });
    const stop = traceFrames(() => ({ clicked, ...what() }));
    await act();
    await settled();
    window.removeEventListener('click', onClick, { capture: true });
    const samples = stop();
    return samples
      .filter((s) => s.clicked)
      .slice(1)
      .map(({ clicked: _, ...f }) => f);
  }

  // Back to following the end the way a person does when the list does not follow: "Jump to
  // live". Whether it was needed.
  async function follow() {
    await settled();
    if ($('.nb-jump-live').hidden) return false;
    await clickAt($('.nb-jump-live'));
    await settled();
    return true;
  }

  // The live end kept while the page moves under it, with today's list following its end, each
  // with a person's clicks:
  // - a span's "Open" (the span's box at the list's end) opens the panel: following ends, the box
  //   stays in view and the new lines count on the pill;
  // - the panel's close button (the list made to follow first);
  // - a click on the last line (a selection starts, and the list's bottom padding grows for the
  //   action bar);
  // - a click on a line of the live tail, then "Follow live".
  // After each, 8 new lines: every frame from the act or the first new line on (act: the frames
  // of the act itself, after the first; lines: those of the new lines), with the place of the
  // live edge when the list rests at its end (rest). `told` gets what there is after each step.
  async function liveEnd(n, told) {
    const out = {};
    const sel = () => store().transcript.selection;
    const rows = () => [...list().querySelectorAll('.nb-transcript-list > .nb-line[data-idx]')];
    // The day as it is on disk (the lines the probe sent are gone), its last line saved as a span
    // with clicks, every run expanded (so that the list overflows); the list at its end with the
    // span's box just above the live edge.
    await panel(null);
    await store().loadDay();
    await toEnd();
    await clickAt(rows().at(-1));
    await until(() => sel().count === 1, 60000);
    const spans = store().spans.spans.length;
    await clickAt($('.nb-transcript-actionbar [data-act="save"]'));
    await until(() => store().spans.spans.length === spans + 1 && store().ui.openSpanId !== null, 60000);
    const id = store().ui.openSpanId;
    await panel(null);
    await expandAll();
    await toEnd();
    out.startFollowing = !(await follow());
    told(out);

    // Opening the span ends following: its box stays in view and the new lines count on the pill.
    const o = { jumped: await follow() };
    const spanBox = () => list().querySelector(`.nb-span-box[data-span="${CSS.escape(id)}"]`);
    o.act = await actTraced(() => clickAt(spanBox().querySelector('[data-act="open-span"]')), () => boxPlace(spanBox));
    o.opened = store().ui.openSpanId === id && $('.nb-main-view.is-panel-open') !== null;
    o.follows = $('nb-transcript-pane').autoScroll;
    o.lines = await linesArriving(n, 'opened', () => boxPlace(spanBox));
    o.count = $('.nb-jump-live').hidden ? null : $('.nb-jump-count').textContent;
    await shot('live-opened');
    out.open = o;
    told(out);

    const c = { jumped: await follow() };
    c.act = await actTraced(() => clickAt($('nb-span-panel [data-act="close"]')));
    c.closed = $('.nb-main-view.is-panel-open') === null;
    c.lines = await linesArriving(n, 'closed');
    c.rest = liveEdge().gap;
    await shot('live-closed');
    out.close = c;
    told(out);

    const k = { jumped: await follow() };
    const last = rows().at(-1);
    k.lastLine = Number(last.dataset.idx) === store().transcript.lines.length - 1;
    k.act = await actTraced(() => clickAt(last));
    k.selected = sel().count;
    k.lines = await linesArriving(n, 'clicked');
    k.rest = liveEdge().gap;
    out.lastClick = k;
    told(out);

    await clickAt($('.nb-transcript-actionbar [data-act="discard"]'));
    await until(() => sel().selStart === null, 60000);
    const f = { jumped: await follow() };
    await clickAt(rows().at(-3));
    await until(() => sel().count === 1, 60000);
    f.act = await actTraced(() => clickAt($('.nb-transcript-actionbar [data-act="unending"]')));
    f.unending = sel().unending;
    const count = sel().count;
    f.lines = await linesArriving(n, 'followed');
    f.rest = liveEdge().gap;
    f.grew = sel().count - count;
    f.liveInBox = $('.nb-sel-box .nb-listening-line') !== null;
    await shot('follow-live');
    out.followLive = f;
    await clickAt($('.nb-transcript-actionbar [data-act="discard"]'));
    await until(() => sel().selStart === null, 60000);
    return out;
  }

  // The top-level line rows wholly in view whose middle, where a click goes, nothing covers (the
  // "Jump to live" pill floats over the list's bottom).
  function linesInView() {
    const v = visible();
    return [...list().querySelectorAll('.nb-transcript-list > .nb-line[data-idx]')].filter((row) => {
      const r = row.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.top >= v.top - 0.5 && r.bottom <= v.bottom + 0.5 && hit !== null && row.contains(hit);
    });
  }

  // Writes today's next line to the day file and broadcasts it, as the recorder does (so that a
  // span can be saved on it); waits until the page has it.
  async function storedLine(text) {
    const want = store().transcript.lines.length + 1;
    await call('test_append_line', { text });
    return until(() => store().transcript.lines.length === want, 60000);
  }

  // "Follow live" from a list that does not follow, clicked as a person does, then 8 new lines:
  // the live edge's place in every frame before it is painted. `how` moves the view away first:
  // "wheel" turns the wheel one notch up and then selects a line of the live tail in view;
  // "middle" selects the last line and then scrolls to the middle of the day.
  async function followFromAway(how, n) {
    const sel = () => store().transcript.selection;
    const l = list();
    const f = { jumped: await follow() };
    if (how === 'wheel') {
      await wheelAt(l, -1);
      await settled();
      f.away = !$('.nb-jump-live').hidden;
      const rows = linesInView();
      f.tail = rows.length > 0 && Number(rows.at(-1).dataset.idx) >= store().transcript.lines.length - 5;
      if (rows.length > 0) await clickAt(rows.at(-1));
    } else {
      await clickAt(linesInView().at(-1));
      await until(() => sel().count === 1, 60000);
      f.tail = sel().selStart === store().transcript.lines.length - 1;
      l.scrollTop = (l.scrollHeight - l.clientHeight) / 2;
      await settled();
      f.away = !liveEdge().inView;
    }
    await until(() => sel().count === 1, 60000);
    const button = $('.nb-transcript-actionbar [data-act="unending"]');
    f.canFollow = button !== null && !button.disabled;
    f.act = await actTraced(() => clickAt(button));
    f.unending = sel().unending;
    const count = sel().count;
    f.lines = await linesArriving(n, `followed from ${how}`);
    f.grew = sel().count - count;
    await clickAt($('.nb-transcript-actionbar [data-act="discard"]'));
    await until(() => sel().selStart === null, 60000);
    return f;
  }

  // What `after` lines follow the span saved on the last line: none; one long one (five rows at
  // the list's width at 800 × 500 with the panel closed, three times as many with it open); two.
  const AFTER_SPAN = [
    [],
    [
      'after the span, a long one: the release goes out on Thursday unless the last migration test fails again on the ' +
        'staging machines, in which case we wait.',
    ],
    ['after the span, line 0: who takes the follow-up with the design team?', 'after the span, line 1: we agreed on the plan for the quarter.'],
  ];

  // A span saved with clicks on the day's last line, `after` lines arriving after it, then its
  // "Open" clicked while the list follows: the box's place against the list's visible stretch in
  // every frame before it is painted (the panel's slide and the scroll to the span), and once the
  // list holds still.
  async function spanOpened(after) {
    const sel = () => store().transcript.selection;
    // The day as it is on disk (the lines only sent are gone), every run expanded, at its end.
    await panel(null);
    await store().loadDay();
    await expandAll();
    await toEnd();
    const r = { after };
    r.arrived = await storedLine(`the last line, saved as a span with ${after} after it.`);
    await follow();
    const last = linesInView().at(-1);
    r.lastLine = last !== undefined && Number(last.dataset.idx) === store().transcript.lines.length - 1;
    if (!r.lastLine) return r;
    await clickAt(last);
    await until(() => sel().count === 1, 60000);
    const spans = store().spans.spans.length;
    await clickAt($('.nb-transcript-actionbar [data-act="save"]'));
    r.saved = await until(() => store().spans.spans.length === spans + 1 && store().ui.openSpanId !== null, 60000);
    const id = store().ui.openSpanId;
    r.id = id;
    await panel(null);
    for (const text of AFTER_SPAN[after]) await storedLine(text);
    await follow();
    r.following = endPlace().end <= 1 && $('.nb-jump-live').hidden;
    const box = () => list().querySelector(`.nb-span-box[data-span="${CSS.escape(id)}"]`);
    const place = () => boxPlace(box);
    r.frames = await actTraced(() => clickAt(box().querySelector('[data-act="open-span"]')), place);
    r.opened = store().ui.openSpanId === id && $('.nb-main-view.is-panel-open') !== null;
    await settled(20);
    const l = list();
    const b = box()?.getBoundingClientRect();
    const v = visible();
    const max = l.scrollHeight - l.clientHeight;
    Object.assign(r, {
      box: place(),
      height: b ? round(b.height) : null,
      inView: b ? b.top >= v.top - 0.5 && b.bottom <= v.bottom + 0.5 : false,
      offCentre: b ? round((b.top + b.bottom) / 2 - (v.top + v.bottom) / 2) : null,
      atLimit: l.scrollTop <= 0.5 ? 'top' : l.scrollTop >= max - 0.5 ? 'bottom' : null,
    });
    // The first line after the slide: the pill as it was before it (shown or not) in every frame
    // from the one that shows the line on. Where the list kept its end, the list is first made
    // just so much lower (the consent strip grows) that the end still centres the box as near as
    // it goes by less than a new row takes before it is laid out.
    r.pillBefore = liveEdge().pill;
    const strip = $('.nb-consent-strip');
    if (!r.pillBefore && b) {
      const middle = b.top + b.height / 2 - l.getBoundingClientRect().top - l.clientTop + l.scrollTop;
      r.slack = round(l.clientHeight / 2 - (l.scrollHeight - middle));
      if (r.slack > 16) {
        strip.style.paddingBottom = `${Math.floor(2 * (r.slack - 16))}px`;
        await settled();
      }
      r.pillLower = liveEdge().pill;
    }
    r.firstLine = await linesArriving(1, 'after the slide');
    strip.style.paddingBottom = '';
    await panel(null);
    return r;
  }

  // Where the box `box()` sits against the list's visible stretch, and whether it is wholly out
  // of it (above or below).
  function boxPlace(box) {
    const b = box()?.getBoundingClientRect();
    const v = visible();
    if (!b) return { top: null, bottom: null, out: true };
    return { top: round(b.top - v.top), bottom: round(v.bottom - b.bottom), out: b.bottom <= v.top || b.top >= v.bottom };
  }

  // A span saved on the day's last line with no line after it, its "Open" clicked while the
  // list follows, and a long line delivered through the page's bridge (as the shell delivers
  // events) `k` frames after the click, counted with requestAnimationFrame, while the panel
  // slides in: the box's place in every frame before it is painted, and once the list holds
  // still.
  async function lineInSlide(k, id) {
    const box = () => list().querySelector(`.nb-span-box[data-span="${CSS.escape(id)}"]`);
    // The day as it is on disk (the lines only sent are gone), every run expanded, at its end.
    await panel(null);
    await store().loadDay();
    await expandAll();
    await toEnd();
    await follow();
    const r = { k, following: endPlace().end <= 1 && $('.nb-jump-live').hidden };
    const want = store().transcript.lines.length + 1;
    const last = Date.parse(store().transcript.lines.at(-1).t.replace(/(\.\d{3})\d+/, '$1'));
    // A long line: laid out at first at a row's estimated height, it takes its own a frame later.
    const text = `a line ${k} frames into the slide: ${AFTER_SPAN[1][0]} ${AFTER_SPAN[1][0]}`;
    const payload = { t: new Date(Math.max(Date.now(), last + 1000)).toISOString(), d: 800, text };
    let clicked = false;
    const deliver = async () => {
      for (let n = 0; n < k; n++) await frame();
      window.__nimbrel_event('transcript:line', payload);
    };
    let delivered = null;
    const onClick = () => {
      if (clicked) return;
      clicked = true;
      delivered = deliver();
    };
    window.addEventListener('click', onClick, { capture: true });
    const stop = traceFrames(() => ({ clicked, ...boxPlace(box) }));
    await clickAt(box().querySelector('[data-act="open-span"]'));
    await delivered;
    r.arrived = await until(() => store().transcript.lines.length === want, 60000);
    await settled(20);
    window.removeEventListener('click', onClick, { capture: true });
    r.frames = stop()
      .filter((s) => s.clicked)
      .map(({ clicked: _, ...f }) => f);
    r.opened = store().ui.openSpanId === id && $('.nb-main-view.is-panel-open') !== null;
    r.box = boxPlace(box);
    const b = box()?.getBoundingClientRect();
    const v = visible();
    r.inView = b ? b.top >= v.top - 0.5 && b.bottom <= v.bottom + 0.5 : false;
    await panel(null);
    return r;
  }

  // A span of today's expanded list opened with its "Open" while its box sits at the bottom of
  // the view (the list does not follow): its place in every frame before it is painted while the
  // panel slides in and the list centres it.
  async function openNearBottom(title) {
    await panel(null);
    const span = store().spans.daySpans.find((s) => s.title === title);
    const box = () => list().querySelector(`.nb-span-box[data-span="${CSS.escape(span.id)}"]`);
    // Its bottom 4 px above the view's, again while the rows coming into view take their heights.
    const l = list();
    for (let i = 0; i < 10; i++) {
      const off = box().getBoundingClientRect().bottom - (visible().bottom - 4);
      if (Math.abs(off) < 1) break;
      l.scrollTop += off;
      await settled();
    }
    const r = { before: boxPlace(box) };
    r.frames = await actTraced(() => clickAt(box().querySelector('[data-act="open-span"]')), () => boxPlace(box));
    r.opened = store().ui.openSpanId === span.id;
    r.box = boxPlace(box);
    await panel(null);
    return r;
  }

  async function run(progress) {
    const r = { size: [innerWidth, innerHeight] };
    // Start-up is traced from the probe's first frame: the live edge's place in every frame.
    const startFrames = [];
    let tracing = true;
    const sample = () => {
      if ($('nb-app')?.hasStore && list() && store().transcript.lines.length > 0) startFrames.push(liveEdge());
      if (tracing) requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
    r.ready = await until(() => {
      const app = $('nb-app');
      return app.hasStore && app.store.transcript.lines.length > 0 && list().querySelector('.nb-span-box') !== null;
    }, 60000);
    if (!r.ready) {
      r.errors = errors;
      return r;
    }
    progress(r);
    if (store().onboarding.active) await store().onboarding.finish();
    await startUp(r, () => {
      tracing = false;
      return startFrames;
    });
    progress(r);

    await pretendRecording(store());
    r.listening = await until(() => $('.nb-listening-line [data-act="pause-menu"]') !== null, 60000);

    const today = store().ui.today;
    const todaySpan = store().spans.daySpans.find((s) => s.title === 'Design review').id;
    r.closed = {};
    r.open = {};
    for (const [where, spanId] of [['closed', null], ['open', todaySpan]]) {
      const o = r[where];
      await panel(spanId);
      await expandAll();
      await toEnd();
      o.following = await following(3, where);
      o.jump = await jumpToLive(where);
      if (spanId) await shot('jump-panel');
      progress(r);
      o.rebuilds = await rebuildsMidList(3);
      o.firstClick = await firstClick();
      progress(r);
    }
    r.closed.save = await saveSelection('first', false);
    progress(r);
    r.liveEnd = await liveEnd(8, (out) => {
      r.liveEnd = out;
      progress(r);
    });
    progress(r);
    r.followFromAway = {};
    for (const how of ['wheel', 'middle']) {
      r.followFromAway[how] = await followFromAway(how, 8);
      progress(r);
    }
    // The span with no line after it is opened again with a long line arriving in each of the
    // slide's first six frames (before the next spans put lines after it); then a span in the
    // middle of the day is opened from the bottom of the view.
    r.spanOpened = [];
    r.lineInSlide = [];
    for (const after of [0, 1, 2]) {
      r.spanOpened.push(await spanOpened(after));
      progress(r);
      for (let k = 1; k <= 6 && after === 0; k++) {
        r.lineInSlide.push(await lineInSlide(k, r.spanOpened[0].id));
        progress(r);
      }
    }
    r.nearBottom = await openNearBottom('Hiring');
    progress(r);

    // The past day.
    await panel(null);
    const past = store().ui.activeDays.find((d) => d !== today);
    store().ui.gotoDate(past);
    r.pastDay = await until(() => store().transcript.day === past && store().transcript.lines.length > 0 && list().querySelector('.nb-span-box'), 60000);
    for (const [where, open] of [['closed', false], ['open', true]]) {
      const o = r[where];
      await panel(open ? store().spans.daySpans.at(-1).id : null);
      await expandAll();
      o.scroll = await scrollDown(open ? 9 : 13, 90);
      o.pastClick = await firstClick();
      progress(r);
    }
    r.open.save = await saveSelection('last', true);
    r.errors = errors;
    return r;
  }

  report('view', run);
})();
