// The transcript list's blocks from given lines, spans, selection and meetings under way: the
// folding of chatter, the live tail, quiet rows, and the meeting under way beside a selection.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';
import { rfc } from './support/lines.ts';

let page;
useHarness(async (h) => {
  page = await h.open();
});

/** Lines at the given offsets from 10:00 on 12 December 2026, local time (milliseconds). */
function linesAt(offsets) {
  return offsets.map((ms, i) => {
    const t = new Date(new Date(2026, 11, 12, 10).getTime() + ms);
    return { t: rfc(t, `.${String(t.getMilliseconds()).padStart(3, '0')}`), d: 1000, text: `line ${i}` };
  });
}

const MIN = 60_000;

/**
 * Renders the list in the page and describes its blocks, one text per block: "chatter:LABEL"
 * (with its rows when expanded), "line:i", "quiet:LABEL", "live", "pending:TITLE[...]",
 * "selection[...]", "empty".
 */
async function blocks(input) {
  return page.evaluate((o) => {
    const { renderList } = window.nb.transcriptList;
    const { html, setHtml } = window.nb.html;
    const host = document.createElement('div');
    const sel = o.sel ?? { hasSelection: false, selStart: null, hiEff: -1, unending: false };
    setHtml(
      host,
      renderList({
        lines: o.lines,
        spanMap: o.spanMap ?? o.lines.map(() => null),
        sel,
        pending: o.pending ?? [],
        liveEdge: o.liveEdge ?? false,
        suspended: null,
        expandedSpans: new Set(),
        expandedChatter: new Set(o.expanded ?? []),
        openSpanId: null,
        sessions: () => undefined,
        pauseMenuOpen: false,
        inert: () => false,
        selectionBox: (body) => html`<div class="nb-sel-box">${body}</div>`,
      }),
    );
    const describe = (el) => {
      if (el.classList.contains('nb-chatter')) return `chatter:${el.querySelector('.nb-chatter-label').textContent}`;
      if (el.classList.contains('nb-quiet')) return `quiet:${el.textContent}`;
      if (el.classList.contains('nb-listening-line')) return 'live';
      if (el.classList.contains('nb-line')) return `line:${el.dataset.idx}`;
      if (el.classList.contains('nb-empty-day')) return 'empty';
      const inner = [...el.children].filter((c) => !c.classList.contains('nb-span-head')).map(describe);
      if (el.classList.contains('nb-span-box--pending')) return `pending:${el.querySelector('.nb-title-pill').textContent}[${inner}]`;
      if (el.classList.contains('nb-sel-box')) return `selection[${inner}]`;
      return el.className;
    };
    return [...host.children].map(describe);
  }, input);
}

/** The key of a run's row (its first line's start and depth). */
const keyOf = (lines, i, depth = 0) => `${lines[i].t}@${depth}`;

test('chatter folds by count and length; long busy runs fold per clock hour', async () => {
  // 49 lines over three hours: one row, its lines without hour rows.
  const sparse = linesAt(Array.from({ length: 49 }, (_, i) => i * 3.75 * MIN));
  assert.deepEqual(await blocks({ lines: sparse }), ['chatter:49 lines · 10:00:00 AM – 01:00:00 PM']);
  const open = await blocks({ lines: sparse, expanded: [keyOf(sparse, 0)] });
  assert.equal(open.length, 1 + 49 + 0);
  assert.deepEqual(open.slice(0, 3), ['chatter:49 lines · 10:00:00 AM – 01:00:00 PM', 'line:0', 'line:1']);

  // 50 lines over 61 minutes: one row with an hour row per clock hour inside.
  const busy = linesAt(Array.from({ length: 50 }, (_, i) => (i * 61 * MIN) / 49));
  assert.deepEqual(await blocks({ lines: busy }), ['chatter:50 lines · 10:00:00 AM – 11:01:00 AM']);
  const hours = await blocks({ lines: busy, expanded: [keyOf(busy, 0)] });
  assert.deepEqual(hours, [
    'chatter:50 lines · 10:00:00 AM – 11:01:00 AM',
    'chatter:49 lines · 10:00:00 AM – 10:59:45 AM',
    'chatter:1 line · 11:01:00 AM',
  ]);

  // 50 lines within exactly one hour: one row, no hour rows.
  const hour = linesAt(Array.from({ length: 50 }, (_, i) => (i * 60 * MIN) / 49));
  const flat = await blocks({ lines: hour, expanded: [keyOf(hour, 0)] });
  assert.equal(flat[0], 'chatter:50 lines · 10:00:00 AM – 11:00:00 AM');
  assert.deepEqual(flat.slice(1, 3), ['line:0', 'line:1']);
  assert.equal(flat.length, 51);
});

test('at the live edge the last five lines stay unfolded', async () => {
  const seven = linesAt(Array.from({ length: 7 }, (_, i) => i * MIN));
  assert.deepEqual(await blocks({ lines: seven, liveEdge: true }), [
    'chatter:2 earlier lines', 'line:2', 'line:3', 'line:4', 'line:5', 'line:6', 'live',
  ]);
  const five = seven.slice(0, 5);
  assert.deepEqual(await blocks({ lines: five, liveEdge: true }), ['line:0', 'line:1', 'line:2', 'line:3', 'line:4', 'live']);
  // A past day: no live edge, one folded row.
  assert.deepEqual(await blocks({ lines: five }), ['chatter:5 lines · 10:00:00 AM – 10:04:00 AM']);
  assert.deepEqual(await blocks({ lines: [] }), ['empty']);
  assert.deepEqual(await blocks({ lines: [], liveEdge: true }), ['live']);
});

test('a gap longer than five minutes between shown lines gets a quiet row, rounded to minutes', async () => {
  const lines = linesAt([0, 5 * MIN, 10 * MIN + 1, 17 * MIN + 40_000 + 1]);
  assert.deepEqual(await blocks({ lines, liveEdge: true }), [
    'line:0', 'line:1', 'quiet:5 min quiet', 'line:2', 'quiet:8 min quiet', 'line:3', 'live',
  ]);
});

test('the meeting under way stops before a selection that starts after its lines', async () => {
  const lines = linesAt(Array.from({ length: 10 }, (_, i) => i * MIN));
  const pending = [{ event_id: 'google:m', title: 'Weekly', ts_start: lines[3].t, scheduled_end: lines[9].t }];
  const bounded = { hasSelection: true, selStart: 6, hiEff: 7, unending: false };
  assert.deepEqual(await blocks({ lines, pending, sel: bounded, liveEdge: true }), [
    'chatter:3 lines · 10:00:00 AM – 10:02:00 AM',
    'pending:Weekly[line:3,line:4,line:5]',
    'selection[line:6,line:7]',
    'pending:Weekly[line:8,line:9,live]',
  ]);
  // An open-ended selection still waiting for its first line comes after the meeting's lines,
  // with the live edge.
  const waiting = { hasSelection: true, selStart: 10, hiEff: 9, unending: true };
  assert.deepEqual(await blocks({ lines, pending, sel: waiting, liveEdge: true }), [
    'chatter:3 lines · 10:00:00 AM – 10:02:00 AM',
    'pending:Weekly[line:3,line:4,line:5,line:6,line:7,line:8,line:9]',
    'selection[live]',
  ]);
  // Nothing selected: the meeting holds every line from its start, and the live edge.
  assert.deepEqual(await blocks({ lines, pending, liveEdge: true }), [
    'chatter:3 lines · 10:00:00 AM – 10:02:00 AM',
    'pending:Weekly[line:3,line:4,line:5,line:6,line:7,line:8,line:9,live]',
  ]);
});
