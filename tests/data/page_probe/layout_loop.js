// Run by the test build inside the product page, in the real web view (after kit.js): what the
// probes' layout-loop check makes of the browser's notice that resize notifications were put off
// to the next frame. First the transcript's own moves from its resize callbacks, over today's
// lines with a span: new lines while the list follows, then the span panel opened and closed
// (its slide); then a box whose own ResizeObserver changes its size again in one drawn frame of
// every `period` (a layout loop that repeats, every frame or every few) for a number of frames,
// one case after another, each once the check has stopped counting the one before. For each part
// it reports the frames that had the notice and the layout loops the check told. The report goes
// out with "test_report" {name: "layout-loop", results}; the loops told are left out of its
// `errors`.
(() => {
  const { errors, call, until, report, pretendRecording, dayShown, layoutNotices } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const FRAME_CAP = 3000;

  // The notices and loops that `part` brings, counted once the check has stopped counting.
  async function counted(part) {
    const before = layoutNotices();
    const out = (await part()) ?? {};
    for (let i = 0; layoutNotices().counting && i < FRAME_CAP; i++) await frame();
    const after = layoutNotices();
    return { ...out, noticed: after.noticed - before.noticed, loops: after.loops - before.loops };
  }

  // A box whose ResizeObserver widens it by 1 px whenever it is heard of at an even width: in
  // each drawn frame of every `period`, the box is set to a new even width before layout, so its
  // observer changes its size again after the notifications of that frame were delivered.
  async function loop(period, frames) {
    const el = document.createElement('div');
    el.style.cssText = 'position: fixed; left: 0; top: 0; width: 9px; height: 10px; pointer-events: none';
    document.body.append(el);
    const observer = new ResizeObserver(() => {
      const width = parseFloat(el.style.width);
      if (width % 2 === 0) el.style.width = `${width + 1}px`;
    });
    observer.observe(el);
    await frame();
    let width = 10;
    for (let i = 0; i < frames; i++) {
      await frame();
      if (i % period === 0) el.style.width = `${(width += 2)}px`;
    }
    await frame();
    observer.disconnect();
    el.remove();
  }

  // Writes today's next line to the day file and broadcasts it, as the recorder does; waits until
  // the page has it.
  async function storedLine(store, text) {
    const want = store.transcript.lines.length + 1;
    await call('test_append_line', { text });
    return until(() => store.transcript.lines.length === want, 60000);
  }

  async function run() {
    const store = await dayShown();
    if (store === null) return { ready: false, errors };
    const r = { ready: true };
    await pretendRecording(store);
    r.listening = await until(() => $('.nb-listening-line [data-act="pause-menu"]') !== null);

    // The transcript's own moves: new lines at the live end while the list follows, the panel's
    // slide in and out.
    r.pane = await counted(async () => {
      let arrived = 0;
      for (let i = 0; i < 8; i++) {
        if (await storedLine(store, `Line ${i} said while the list follows the live end, long enough to wrap in the narrow list.`)) arrived++;
      }
      store.spans.openDetail(store.spans.spans[0].id);
      const opened = await until(() => $('.nb-main-view.is-panel-open') !== null && store.ui.panelSpanId !== null, 60000);
      await Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => {})));
      store.ui.closePanel();
      const closed = await until(() => store.ui.panelSpanId === null, 60000);
      return { arrived, opened, closed };
    });

    // The box's loop, one drawn frame of every `period`, for `frames` frames.
    r.loops = [];
    for (const [period, frames] of [
      [1, 150],
      [2, 150],
      [3, 150],
      [1, 15],
      [6, 240],
    ]) {
      r.loops.push({ period, frames, ...(await counted(() => loop(period, frames))) });
    }
    r.errors = errors.filter((e) => !e.startsWith('layout loop:'));
    return r;
  }

  report('layout-loop', run);
})();
