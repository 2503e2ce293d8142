// Run by the test build inside the product page, in the real web view (after kit.js): waits for
// the day's lines, reports what the views show, streams live lines through the shell's events
// (with the frame intervals they cost) and selects lines with clicks. The report goes out with
// "test_report" {name: "page", results}.
(() => {
  const { errors, call, sleep, until, report, recordFrames } = window.probeKit;
  const box = (sel) => {
    const r = document.querySelector(sel)?.getBoundingClientRect();
    return r ? [Math.round(r.left), Math.round(r.width)] : null;
  };

  async function run() {
    const r = {};
    r.ready = await until(() => {
      const app = document.querySelector('nb-app');
      return app.hasStore && app.store.transcript.lines.length > 0 && document.querySelector('.nb-transcript-list .nb-span-box');
    });
    if (!r.ready) {
      const app = document.querySelector('nb-app');
      r.state = {
        app: app !== null,
        defined: customElements.get('nb-app') !== undefined,
        hasStore: app?.hasStore ?? null,
        lines: app?.hasStore ? app.store.transcript.lines.length : null,
        blocks: [...(document.querySelector('.nb-transcript-list')?.children ?? [])].map((c) => c.className),
        head: [...document.head.children].map((c) => c.getAttribute('href') ?? c.getAttribute('src') ?? c.tagName),
      };
      r.errors = errors;
      return r;
    }
    const store = document.querySelector('nb-app').store;
    const list = document.querySelector('.nb-transcript-list');
    await sleep(500);
    r.lines = store.transcript.lines.length;
    r.blocks = [...list.children].map((c) => c.classList[0]);
    r.spanTitle = list.querySelector('.nb-span-box .nb-title-pill')?.textContent ?? null;
    r.recording = store.status.status?.recording ?? null;
    r.live = list.querySelector('.nb-listening-line') !== null;
    r.rail = box('.nb-rail');
    r.minimap = box('.nb-minimap-pane');
    const canvas = document.querySelector('.nb-minimap-canvas');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let painted = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) painted++;
    r.minimapPainted = painted;
    r.today = store.ui.today;
    r.calendarSelected = document.querySelector('.nb-cal-day.is-selected')?.dataset.day ?? null;
    r.calendarHasData = [...document.querySelectorAll('.nb-cal-day.has-data')].map((d) => d.dataset.day);

    // Live lines at five a second through the shell's event path, each after the day's last
    // line.
    const stopFrames = recordFrames();
    const before = store.transcript.lines.length;
    const lastLine = Date.parse(store.transcript.lines.at(-1).t.replace(/(\.\d{3})\d+/, '$1'));
    const liveFrom = Math.max(Date.now(), lastLine + 1000);
    for (let i = 0; i < 15; i++) {
      const t = new Date(Math.max(Date.now(), liveFrom + i * 200)).toISOString();
      await call('test_emit_event', { name: 'transcript:line', payload: { t, d: 800, text: `live line ${i}` } });
      await sleep(200);
    }
    r.appended = (await until(() => store.transcript.lines.length === before + 15, 5000)) ? 15 : store.transcript.lines.length - before;
    await sleep(300);
    r.frames = stopFrames();

    // The last run opens with clicks (into its clock hours, then their lines); two clicks on its
    // lines select a stretch, and the action bar offers to save it.
    for (let depth = 0; depth < 2; depth++) {
      const closed = [...list.querySelectorAll('.nb-chatter:not(.is-expanded)')].at(-1);
      if (!closed) break;
      closed.click();
      await sleep(200);
    }
    const rows = () => [...list.querySelectorAll('.nb-line[data-idx]')];
    r.lastShown = rows().at(-1)?.querySelector('.nb-text').textContent ?? null;
    rows().at(-5).click();
    await sleep(200);
    rows().at(-1).click();
    await sleep(200);
    r.selected = store.transcript.selection.count;
    r.actionBar = !document.querySelector('.nb-transcript-actionbar').hidden;
    r.errors = errors;
    return r;
  }

  report('page', run);
})();
