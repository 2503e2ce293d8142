// Run by the test build inside the product page (after kit.js) for bench/webkit_page.sh: what a
// long day and a streaming agent cost in the real web view. Each long day of LONG_DAYS (written
// by the bench) is opened from a day without lines, from
// `gotoDate` to the list drawn, twice, beside the same number of plain rows drawn in the same page;
// then the agent stream on the day's span gets 2,000 chunks through the shell's event path, all at
// once and paced at 10 every 16 ms, with the stream's blocks as they are (content-visibility) and
// with every block laid out (as before it), interleaved; the frame intervals while it streams.
// On the 20,000-line day one clock hour's row (about 1,700 lines) is expanded by a click, from the
// click to the list drawn, and a new line is appended to the day with the hour open, from the
// append to the list drawn; each several times. Then the longest frame while that day loads
// beside the longest while a span on it is opened (the panel sliding in), each several times.
// The report goes out with "test_report" {name: "webkit_costs", results}.
(() => {
  const { errors, call, sleep, until, report, recordFrames, dayShown } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const LAID_OUT_ALL = '.nb-stream > * { content-visibility: visible !important; contain-intrinsic-size: none !important; }';
  const EMPTY_DAY = '2020-01-01';
  // The days bench/webkit_page.sh writes, with their number of lines.
  const LONG_DAYS = [['2025-03-03', 5000], ['2025-03-04', 20000]];
  const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));

  async function gotoDay(store, day) {
    store.ui.gotoDate(day);
    await until(() => store.transcript.day === day && !store.transcript.loading, 60000);
    await painted();
  }

  // From gotoDate to the day's list drawn (its lines loaded and the list holding rows, then a frame).
  function measureDay(store, day, count) {
    const t0 = performance.now();
    store.ui.gotoDate(day);
    return new Promise((done) => {
      const check = () => {
        const t = store.transcript;
        const list = $('.nb-transcript-list');
        if (t.day === day && t.lines.length === count && list && list.children.length > 0) {
          requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
        } else {
          requestAnimationFrame(check);
        }
      };
      check();
    });
  }

  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return Math.round(sorted[Math.floor(sorted.length / 2)]);
  };

  // The 20,000-line day on view: its busiest clock hour's row expanded by a click (and folded
  // again) `times` times, then, with it open, `times` new lines appended; the milliseconds from
  // the click or the append to the list drawn.
  async function hourRow(store, times) {
    const list = $('.nb-transcript-list');
    const hours = () => [...list.querySelectorAll('.nb-chatter[data-depth="1"]')];
    if (hours().length === 0) {
      list.querySelector('.nb-chatter[data-depth="0"]').click();
      await painted();
    }
    const widest = () => hours().reduce((a, b) => (Number(b.dataset.hi) - Number(b.dataset.lo) > Number(a.dataset.hi) - Number(a.dataset.lo) ? b : a));
    const key = widest().dataset.key;
    const row = () => hours().find((h) => h.dataset.key === key);
    const rows = Number(row().dataset.hi) - Number(row().dataset.lo) + 1;
    const expand = [];
    for (let i = 0; i < times; i++) {
      row().scrollIntoView({ block: 'start' });
      await painted();
      const t0 = performance.now();
      row().click();
      await painted();
      expand.push(performance.now() - t0);
      row().click();
      await painted();
    }
    row().click();
    await painted();
    const append = [];
    const t = store.transcript;
    for (let i = 0; i < times; i++) {
      await painted();
      const last = Date.parse(t.lines.at(-1).t.replace(/(\.\d{3})\d+/, '$1'));
      const t0 = performance.now();
      t.appendLine({ t: new Date(last + 1000).toISOString(), d: 900, text: `Line appended ${i} with the hour open.` });
      await painted();
      append.push(performance.now() - t0);
    }
    return { rows, expand: median(expand), append: median(append), expandAll: expand.map(Math.round), appendAll: append.map(Math.round) };
  }

  // The 20,000-line day on view at 1100 × 720: the longest frame while the day loads (from a day
  // without lines, gotoDate to the list drawn and at rest) beside the longest frame while a span
  // is opened on it (its "Open" clicked, the panel slid in and the list at rest), `times` times
  // each, with the busiest hour expanded or not (the span in view).
  async function openSpan(store, day, count, times) {
    const still = async () => {
      const l = $('.nb-transcript-list');
      let same = 0;
      let last = '';
      for (let n = 0; n < 3000 && same < 15; n++) {
        await new Promise((r) => requestAnimationFrame(r));
        const moving = document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
        const now = `${l.scrollTop}|${l.scrollHeight}|${l.clientWidth}`;
        same = !moving && now === last ? same + 1 : 0;
        last = now;
      }
    };
    await call('test_resize', { width: 1100, height: 720 });
    await until(() => window.innerWidth === 1100 && window.innerHeight === 720);
    const load = [];
    const open = [];
    for (let i = 0; i < times; i++) {
      await gotoDay(store, EMPTY_DAY);
      await still();
      const loading = recordFrames();
      await measureDay(store, day, count);
      await still();
      load.push(loading().max);
      const spans = store.spans.daySpans;
      const span = spans[i % spans.length];
      const box = [...document.querySelectorAll('.nb-span-box[data-span]')].find((b) => b.dataset.span === span.id);
      box.scrollIntoView({ block: 'center' });
      await still();
      const opening = recordFrames();
      box.querySelector('[data-act="open-span"]').click();
      await until(() => document.querySelector('.nb-main-view.is-panel-open') !== null);
      await still();
      open.push(opening().max);
      store.ui.closePanel();
      await until(() => store.ui.panelSpanId === null);
      await still();
    }
    return { load: median(load), open: median(open), loadAll: load.map(Math.round), openAll: open.map(Math.round) };
  }

  async function plainRows(texts) {
    const box = document.createElement('div');
    document.body.appendChild(box);
    const t0 = performance.now();
    box.innerHTML = texts.map((t) => `<div class="row"><span>${t}</span></div>`).join('');
    await painted();
    const took = performance.now() - t0;
    box.remove();
    return took;
  }

  function streamEvents() {
    const events = [];
    for (let i = 0; i < 2000; i++) {
      if (i % 20 === 0) events.push({ type: 'tool_call', id: `c${i}`, title: `step ${i}`, kind: 'execute', status: 'in_progress', raw_input: { command: `echo ${i}` } });
      else if (i % 20 === 1) events.push({ type: 'tool_call_update', id: `c${i - 1}`, status: 'completed', raw_output: `out ${i}` });
      else if (i % 50 === 2) events.push({ type: 'thought_chunk', text: `thinking ${i} ` });
      else events.push({ type: 'message_chunk', text: i % 7 === 0 ? `**w${i}**\n\n` : `w${i} ` });
    }
    return events;
  }

  // One stream into a new session on the span, shown in its panel.
  async function stream(store, spanId, n, { paced, style }) {
    const sessionId = `bench-${n}`;
    const update = (event) => ({ span_id: spanId, session_id: sessionId, at: '2026-12-12T10:30:00+01:00', event });
    store.spans.openDetail(spanId);
    await until(() => store.agents.viewSpanId === spanId && store.agents.session === null && store.spans.detail?.span.id === spanId);
    // The panel's own loading settles before the session starts.
    await sleep(500);
    await call('test_emit_events', { name: 'agent:update', payloads: [update({ type: 'status', state: 'running' }), update({ type: 'user_message', text: 'Summarise' })] });
    await until(() => $('nb-agent-stream .nb-stream-cursor-row') !== null);
    const sheet = style ? document.head.appendChild(Object.assign(document.createElement('style'), { textContent: style })) : null;
    await painted();
    const payloads = streamEvents().map(update);
    const stop = recordFrames();
    const t0 = performance.now();
    if (!paced) {
      void call('test_emit_events', { name: 'agent:update', payloads });
    } else {
      // Each batch goes out once the one before it is emitted, so the events keep their order.
      let sent = Promise.resolve();
      for (let i = 0; i < payloads.length; i += paced) {
        const batch = payloads.slice(i, i + paced);
        sent = sent.then(() => call('test_emit_events', { name: 'agent:update', payloads: batch }));
        await sleep(16);
      }
    }
    const done = await until(() => $('.nb-stream-cursor-row')?.previousElementSibling?.textContent.includes('w1999'), 120000);
    const ms = performance.now() - t0;
    const frames = stop();
    const blocks = $('.nb-stream')?.children.length ?? 0;
    sheet?.remove();
    return { paced, before: !!style, done, ms: Math.round(ms), frames, blocks };
  }

  async function run(progress) {
    const r = { days: [], streams: [] };
    const store = await dayShown();
    r.ready = store !== null;
    if (!r.ready) {
      r.errors = errors;
      return r;
    }
    const today = store.ui.today;
    const spanId = store.spans.spans[0]?.id;
    await sleep(1000);
    for (const [day, count] of LONG_DAYS) {
      await gotoDay(store, EMPTY_DAY);
      const first = await measureDay(store, day, count);
      await gotoDay(store, EMPTY_DAY);
      const second = await measureDay(store, day, count);
      const texts = store.transcript.lines.map((l) => l.text);
      const reference = await plainRows(texts);
      r.days.push({ day, lines: count, drawn: [Math.round(first), Math.round(second)], plainRows: Math.round(reference) });
      progress(r);
    }
    r.hour = await hourRow(store, 9);
    progress(r);
    r.openSpan = await openSpan(store, ...LONG_DAYS[1], 7);
    progress(r);
    await gotoDay(store, today);
    let n = 0;
    for (const run of [{ paced: 0, style: LAID_OUT_ALL }, { paced: 0 }, { paced: 10, style: LAID_OUT_ALL }, { paced: 10 }, { paced: 10, style: LAID_OUT_ALL }, { paced: 10 }]) {
      r.streams.push(await stream(store, spanId, ++n, run));
      progress(r);
    }
    r.errors = errors;
    return r;
  }

  report('webkit_costs', run);
})();
