// Run by the test build inside the product page, in the real web view (after kit.js): seeded
// random sequences of a person's acts on today's transcript (tests/shell/page_follow_session_test.cpp
// writes the day: spans at its start, in its middle with a right-to-left title, and at its end,
// the last one with a line after it), with new lines landing in random frames, each checked in
// every frame just before it is painted against a model of what the list must show. The model is
// written from what the person did (the events the probe gave and what each click reached), not
// from the pane's code:
// - following: a load, "Jump to live" (the pill), "Follow live" (the action bar) and a click on
//   the listening line that starts a selection make the list follow; opening a span and a jump
//   on the minimap end it; a scroll the person makes (wheel, keys, Tab to a row the web view
//   scrolls into view) decides by where it comes to rest (within 10 px of the bottom:
//   following; End, or a turn of the wheel down whose notches reach the end, that rests at the
//   end follows also where the list got shorter under it on the way); a fold of a row leaves it
//   unknown until the next act that decides; every other act (a click on a line or on nothing,
//   the panel's close, a resize, Escape, Tab to what is in view) and every line leave it as it
//   was. In every frame the pane's `autoScroll` is what the model says (whenever the model knows);
// - while the list follows and the person has done nothing since the act that made it follow but
//   click lines, the live edge (the listening line) is wholly in view above the list's bottom
//   padding (where the action bar floats) and the pill hidden, in every frame;
// - after a span is opened, its box is never wholly out of view, in every frame, until the person
//   scrolls, asks for the live end, folds a row, jumps on the minimap or opens another span; and
//   once nothing moves with no act since the opening but a resize, the panel's close, a key that
//   scrolls nothing (Escape) or a click outside the list, the box is centred as far as the list
//   allows; on the way, from one frame to the next with no act between, the box never jumps
//   away from the view's middle;
// - no press while the span panel slides reaches what the slide moves (the list's rows and scroll
//   bar, the panel, the minimap, the action bar).
// Acts (chosen at random; each one that needs a target in view picks one that is): a span opened
// with the mouse on its "Open" or on its box, or from the keyboard (Tab from its Edit button, then
// Return), "Open" clicked twice 80 to 300 ms apart (a double click), the wheel turned up or down,
// the wheel then "Jump to live" or "Follow live" a few frames later while its scroll goes on, the
// pill, "Follow live", a click on a line (the day's last line, which can then follow live, or any),
// a click on the listening line, the panel's close, Page Up, Page Down or End on a focused row,
// Escape, a jump on the minimap, a fold of a row, and the window resized between 800 × 500 and
// 1100 × 720; also the wheel turned and a span opened a few frames into its scroll, the way to the
// live end taken and the wheel turned as soon as it is, a span opened and a few frames into its
// slide a second one opened from the keyboard, the panel closed from the keyboard, a key that
// scrolls (End and Page Down also where the list is at its bottom), Escape, a notch of the wheel,
// the window resized or a line in every frame; End, Page Down or the wheel down where the list is
// at its bottom; the scroll bar's thumb dragged; a line in every frame for a while; a line far
// higher than the view; a line's text rewritten much longer or shorter. Lines come in random
// frames, from a task posted in that frame (as the shell delivers events), some long; in some runs
// a long line comes in the slide's last frame and in the frame after it. After the seeded
// sequences, one more does each act that none of them did. On a long day (thousands
// of lines) there are fewer and shorter sequences, only its last runs are expanded and the scroll
// bar is not dragged.
// After the random sequences, directed ones (not on a long day): a line selected (the list's
// bottom padding grows), the list scrolled until a span's box lies wholly below the view, in
// that padding beside the action bar, and the box's "Open" clicked there; then the same with the
// window resized to the other size 1, 2 or 3 frames into the panel's slide; and a span's box
// centred at the list's end with a long last line below it, the line rewritten short (the list
// clamped) and a new line coming once the clamped frame is painted: the box stays where that
// frame showed it. A clamp's own move of the box (as far as the list got shorter than its
// position) is no jump. Then turns of the wheel up from the live end with a line in their first
// steps: the turn goes on. Last, a turn of the wheel up from the live end whose first step the
// span panel's closing clamps back to the end in the same frame: the list no longer follows.
// And End, then a turn of the wheel down of three notches, from a little above the end, whose
// first step the panel's closing clamps to the end in the same frame: the list follows.
// Where a person's scroll took the list is seen in every frame and at the list's scroll events.
// The report goes out with "test_report" {name: "follow", results}.
(() => {
  const { errors, call, until, report, pretendRecording, dayShown, rng, listView, spanBox, round, still, traceFrames } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const FRAME_CAP = 3000;
  // Fewer and shorter sequences on a long day (each rebuild of its list takes long).
  const LONG_DAY = 5000;
  let SEEDS = 12;
  let ACTS = 14;
  const COVER_ACTS = 40;
  let longDay = false;
  const list = () => $('.nb-transcript-list');
  const pane = () => $('nb-transcript-pane');
  const pill = () => $('.nb-jump-live');
  let store = null;

  // ---- what is on screen ----------------------------------------------------------------------

  // Where an element is against the view: "in" (wholly), "part", "out" (wholly above or below), "gone".
  function place(el) {
    const b = el?.getBoundingClientRect();
    if (!b) return { at: 'gone' };
    const v = listView();
    const at = b.bottom <= v.top || b.top >= v.bottom ? 'out' : b.top >= v.top - 1 && b.bottom <= v.bottom + 1 ? 'in' : 'part';
    return { at, top: round(b.top - v.top), bottom: round(v.bottom - b.bottom) };
  }

  // Whether a click on the element's middle reaches it: in the list's view (unless `floating`: the
  // pill, the action bar) and not under anything else.
  function reachable(el, floating = false) {
    const b = el.getBoundingClientRect();
    const v = listView();
    const x = b.left + b.width / 2;
    const y = b.top + b.height / 2;
    if (b.width === 0 || b.height === 0) return false;
    if (!floating && (y < v.top + 2 || y > v.bottom - 2 || x < v.left || x > v.right)) return false;
    const hit = document.elementFromPoint(x, y);
    return hit !== null && (hit === el || el.contains(hit));
  }

  function geometry() {
    const l = list();
    return { scroll: round(l.scrollTop), height: round(l.scrollHeight), client: l.clientHeight, fromEnd: round(l.scrollHeight - l.clientHeight - l.scrollTop) };
  }

  // How far the box is from the middle of the list's view above its bottom padding, as far as
  // the list allows (0: centred).
  function offCentre(el) {
    const l = list();
    const r = el.getBoundingClientRect();
    const v = listView();
    const inContent = r.top - v.top + l.scrollTop;
    const want = inContent - (v.bottom - v.top - r.height) / 2;
    const best = Math.min(Math.max(0, want), Math.max(0, l.scrollHeight - l.clientHeight));
    return round(l.scrollTop - best);
  }

  // ---- lines ----------------------------------------------------------------------------------

  let serial = 0;
  const LONG = 'the release goes out on Thursday unless the last migration test fails again on the staging machines, in which case we wait for the fix and tell support before the weekend; the numbers for the third quarter came in lower than the forecast.';
  const texts = [LONG, 'fine.', `${LONG} ${LONG}`, 'who takes the follow-up with the design team?'];
  // Today's next line through the shell's event path (not stored: a load forgets it).
  function line(text) {
    const lines = store.transcript.lines;
    const last = Date.parse(lines.at(-1).t.replace(/(\.\d{3})\d+/, '$1'));
    const t = new Date(Math.max(Date.now(), last + 1000)).toISOString();
    serial++;
    window.__nimbrel_event('transcript:line', { t, d: 800, text: `New line ${serial}: ${text}` });
  }
  // A line delivered from a task posted now (in a frame's callback: as the shell delivers events).
  const postLine = (text) => setTimeout(() => line(text), 0);
  // The line `at` ({t, d}, one of the day's) with its text rewritten through the shell's event
  // path, as the recogniser's second pass does.
  const rewrite = ({ t, d }, text) => window.__nimbrel_event('transcript:line_updated', { t, d, text });

  // ---- the model and the frames ----------------------------------------------------------------

  // What the model expects: `follows` (true, false, or null when it cannot tell), `untouched`
  // (the list was made to follow and the person has done nothing since), `box` (the span whose
  // box must stay in view, or null), `centre` (the box must be centred once all holds still).
  let model = null;
  let seq = null;
  // Frames with a finding, at most a few per kind and sequence.
  const findings = [];
  const KEEP = 6;
  function finding(kind, what) {
    const n = findings.filter((f) => f.kind === kind && f.seed === seq.seed).length;
    seq.counts[kind] = (seq.counts[kind] ?? 0) + 1;
    if (n < KEEP) findings.push({ kind, seed: seq.seed, size: seq.size, act: seq.acts.length, lastAct: seq.acts.at(-1) ?? null, frame: seq.frames, ...what });
  }

  // The checks of the frame about to be painted: the findings it would make.
  function check() {
    if (!seq || !model) return [];
    const out = [];
    const follows = pane().autoScroll;
    if (!model.inFlight && model.follows !== null && follows !== model.follows) {
      out.push(['following', { want: model.follows, follows, ...geometry(), changes: seq.changes.slice(-3) }]);
    }
    if (!model.inFlight && model.follows === true && model.untouched) {
      const edge = place($('.nb-listening-line'));
      if (edge.at !== 'in') out.push(['liveEdge', { edge, ...geometry() }]);
      if (!pill().hidden) out.push(['pill', { ...geometry() }]);
    }
    if (model.box) {
      const box = place(spanBox(model.box));
      if (box.at === 'out' || box.at === 'gone') out.push(['box', { box, follows, ...geometry() }]);
      // While the box is centred, how far its middle is from the view's on screen.
      const b = spanBox(model.box)?.getBoundingClientRect();
      const v = listView();
      const size = `${window.innerWidth}x${window.innerHeight}`;
      if (model.centre && b && b.height < v.bottom - v.top) {
        const l = list();
        const at = { ...geometry(), inContent: round(b.top - v.top + l.scrollTop), boxHeight: round(b.height), view: [round(v.top), round(v.bottom)], pad: parseFloat(getComputedStyle(l).paddingBottom), width: l.clientWidth };
        out.centring = { model, size, away: Math.abs(b.top + b.height / 2 - (v.top + v.bottom) / 2), box, at };
      }
    }
    return out;
  }

  // The box being centred approaches the view's middle: on screen it moves only with the scroll
  // that centres it (a change of layout moves the list by as much), so with no act of the
  // person's since one frame and the next and the window's size the same, it never moves away
  // from the middle by more than the layout's own small moves (the box growing as the list
  // narrows, the action bar raising the view's bottom).
  const JUMP = 40;
  let centring = null;
  // The last jump found, with the list's geometry in its two frames and (distance from the middle,
  // position, the box's place in the content, the list's height) in the 8 frames after it.
  let jump = null;
  function centringFrame(now) {
    const was = centring;
    centring = now ?? null;
    if (jump && jump.next.length < 8) jump.next.push(now ? [round(now.away), now.at.scroll, now.at.inContent, now.at.height] : null);
    if (!was || !now || was.model !== now.model || was.size !== now.size) return;
    // A clamp (the list got shorter than the position it was at, which now is its last) moves the
    // box down as far as the list forces: that share is no jump.
    const forced = was.at.scroll > now.at.height - now.at.client + 0.5 && now.at.fromEnd < 1 ? was.at.scroll - now.at.scroll : 0;
    if (now.away - was.away - forced <= JUMP) return;
    jump = { from: round(was.away), to: round(now.away), box: now.box, ...geometry(), was: was.at, now: now.at, next: [] };
    finding('centring', jump);
  }

  // Checks every frame as it is painted (the kit's tracer: the frame's last look, after the page's
  // own resize callbacks), and posts the lines of the run's random frames from
  // requestAnimationFrame.
  function startFrames(random, lineChance) {
    let quiet = false;
    // Frames left in which a line comes in every frame.
    let burst = 0;
    const stop = traceFrames(check, {
      frame: (last) => {
        if (!seq) return;
        seq.frames++;
        for (const [kind, what] of last) finding(kind, what);
        centringFrame(last.centring);
      },
      tick: () => {
        if (!quiet && burst > 0) {
          burst--;
          postLine(texts[Math.floor(random() * texts.length)]);
        } else if (!quiet && random() < lineChance) postLine(texts[Math.floor(random() * texts.length)]);
      },
    });
    return {
      quiet: (q) => (quiet = q),
      burst: (n) => (burst = n),
      stop,
    };
  }

  // Once all holds still: a box the model wants centred is centred as far as the list allows.
  async function centredAtRest() {
    await still();
    if (!model.centre || !model.box || !spanBox(model.box)) return;
    const off = offCentre(spanBox(model.box));
    if (Math.abs(off) > 2) finding('centre', { off, box: place(spanBox(model.box)), ...geometry() });
  }

  // Whether the span panel's slide runs: an animation of the main area or the panel.
  const sliding = () =>
    [$('.nb-main'), $('.nb-panel-host')].some((el) =>
      el?.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity),
    );

  // ---- what the person's input reached ---------------------------------------------------------

  // The parts the slide moves: a press or a click there during it that reaches them (is not
  // dropped before anything inside the main area hears of it) is a finding.
  const MOVED = '.nb-transcript-list, .nb-panel-host, nb-minimap, .nb-transcript-actionbar';
  // The presses and clicks that got into the main area (told by a listener of its own there).
  const gotIn = new WeakSet();
  function onGotIn(e) {
    gotIn.add(e);
  }
  function watchSlideInput(e) {
    // A click from the keyboard (Enter, Space) has no count: keys work during the slide.
    if (!e.isTrusted || !seq || (e.type === 'click' && e.detail === 0)) return;
    const hit = e.target.closest?.(MOVED);
    if (!sliding() || !hit) return;
    const what = e.target.closest('[data-act]')?.dataset.act ?? String(e.target.getAttribute?.('class') || e.target.tagName);
    setTimeout(() => {
      if (!gotIn.has(e) || !seq) return;
      seq.counts.slidePress = (seq.counts.slidePress ?? 0) + 1;
      findings.push({ kind: 'slidePress', seed: seq.seed, size: seq.size, act: seq.acts.length, lastAct: seq.acts.at(-1) ?? null, type: e.type, detail: e.detail, at: [e.clientX, e.clientY], reached: what, in: String(hit.getAttribute('class') || hit.tagName) });
    }, 0);
  }

  // What a click's target is.
  function reach(t) {
    return {
      pill: t.closest('.nb-jump-live') !== null,
      followLive: t.closest('.nb-transcript-actionbar [data-act="unending"]') !== null,
      listening: t.closest('.nb-listening-line') !== null,
      minimap: t.closest('nb-minimap') !== null,
      fold: t.closest('[data-act="toggle-chatter"], [data-act="toggle-span"]') !== null,
      line: t.closest('.nb-line[data-idx]') !== null && list().contains(t),
      close: t.closest('.nb-panel-close') !== null,
      remove: t.closest('[data-act="delete"], [data-act="delete-with-transcript"]') !== null,
      inList: list().contains(t),
      on: t.closest('[data-act]')?.dataset.act ?? String(t.getAttribute?.('class') || t.tagName),
    };
  }

  // After a trusted click's handlers ran: what it did, by what it reached and what changed.
  function clicked(f, before) {
    const sel = store.transcript.selection;
    const opened = store.ui.openSpanId;
    if (opened !== null && opened !== before.open) return { kind: 'open', span: opened };
    if (f.pill) return { kind: 'live' };
    if (f.followLive && sel.unending && !before.unending) return { kind: 'live' };
    if (f.listening && !before.selected && sel.unending) return { kind: 'live' };
    if (f.minimap) return { kind: 'time' };
    if (f.fold) return { kind: 'fold' };
    if (f.line) return { kind: 'line' };
    if (f.close) return { kind: 'close' };
    if (f.remove) return { kind: 'delete' };
    return { kind: 'nothing', on: f.on, inList: f.inList };
  }

  // Resolves the wait of the act under way once its input has been told to the model, as many
  // times as it gives input (`tells`).
  let told = null;
  let tells = 0;
  // The model after what the person did.
  function apply(effect) {
    seq.acts.at(-1).did = [...(seq.acts.at(-1).did ?? []), effect];
    // The input under way stays so until its last tell (a turn's later notches), whatever model
    // its first one made.
    const inFlight = model.inFlight;
    const keepsCentre = ['resize', 'close', 'delete', 'dropped', 'lost', 'key'].includes(effect.kind) || (effect.kind === 'nothing' && !effect.inList);
    switch (effect.kind) {
      case 'open':
        model = { follows: false, untouched: false, box: effect.span, centre: true };
        break;
      case 'live':
        model = { follows: true, untouched: true, box: null, centre: false };
        break;
      case 'time':
        model = { follows: false, untouched: false, box: null, centre: false };
        break;
      case 'fold':
      case 'scroll':
        model = { follows: null, untouched: false, box: null, centre: false };
        break;
      case 'tab': {
        // An opened span's box that is in view (wholly or in part) stays so.
        const kept = model.box !== null && spanBox(model.box) && place(spanBox(model.box)).at !== 'out';
        model = { ...model, untouched: false, centre: false, box: kept ? model.box : null };
        break;
      }
      default:
        // A click on a line or on nothing, the panel's close, a key, a resize: as it was. A row
        // being centred is held where it is by a click in the list; a key that scrolls nothing
        // (Escape) leaves it being centred. A click on a line leaves the live edge in view where
        // the list followed untouched (the selection's action bar and padding come above it).
        model = { ...model, untouched: effect.kind === 'line' && model.untouched, centre: model.centre && keepsCentre };
    }
    if (--tells <= 0) {
      model.inFlight = false;
      const t = told;
      told = null;
      t?.();
    } else {
      model.inFlight = inFlight;
    }
  }

  // Gives the person's input with `send` and waits until the page has taken it and it is told to
  // the model (a click once its handlers ran); the model's following and live-edge checks wait
  // meanwhile.
  // Ends the wait for an input that was not given.
  function endInput() {
    tells = 0;
    model = { ...model, inFlight: false };
    const t = told;
    told = null;
    t?.();
  }

  async function input(send, count = 1) {
    model = { ...model, inFlight: true };
    tells = count;
    const got = new Promise((r) => (told = r));
    await send();
    for (let n = 0; n < 600 && model.inFlight; n++) await Promise.race([got, frame()]);
    if (model.inFlight) {
      seq.acts.at(-1).untold = true;
      model = { ...model, inFlight: false };
      told = null;
    }
  }

  // A trusted click: what it reached, taken before its handlers run (they may rebuild what it
  // reached), and what it did, once they ran (the window's own listener in the bubbling phase
  // comes last; in the same task, so no frame goes by before the model knows).
  // A click dropped before anything heard of it (the slide's guard) does nothing: it is told once
  // its task is over.
  let pendingClick = null;
  let reached = null;
  function onClickCapture(e) {
    if (!e.isTrusted || !seq) return;
    clicks++;
    watchSlideInput(e);
    // A click from the keyboard (Return, Space: no press) is taken against the state as it comes.
    const mine = { before: (e.detail > 0 ? pendingClick : null) ?? state0(), facts: reach(e.target), detail: e.detail };
    reached = mine;
    pendingClick = null;
    setTimeout(() => {
      if (reached !== mine) return;
      reached = null;
      apply({ kind: 'dropped', detail: mine.detail, on: mine.facts.on });
    }, 0);
  }
  function onClick(e) {
    if (!e.isTrusted || !seq || !reached) return;
    const { before, facts } = reached;
    reached = null;
    apply({ ...clicked(facts, before), detail: e.detail });
  }
  const state0 = () => {
    const sel = store.transcript.selection;
    return { open: store.ui.openSpanId, unending: sel.unending, selected: sel.hasSelection };
  };
  function onPressCapture(e) {
    if (e.isTrusted && seq) pendingClick = state0();
    watchSlideInput(e);
  }
  // A release with no click after it (the web view makes none when the pressed row was rebuilt
  // meanwhile) is told as a click lost once its task is over.
  let clicks = 0;
  function onRelease(e) {
    if (!e.isTrusted || !seq) return;
    const before = clicks;
    setTimeout(() => {
      if (clicks !== before) return;
      // The press is over: a later click is not its.
      pendingClick = null;
      if (seq && model.inFlight) apply({ kind: 'lost' });
    }, 0);
  }
  // A wheel or a scrolling key: the person scrolls; the model learns where it ends once it rests.
  // A move in a frame whose layout changed (rows taking their heights, the panel's slide, a line)
  // may be the page's (it keeps the rows in view in place), not the person's: where the person's
  // scroll ended is then told only when the moves before and the place at rest agree.
  let scrollSerial = 0;
  // How far down the person's scroll under way asked the list to go: `to` (a turn of the wheel
  // down: its notches' pixels from where the list was at the first), and whether that reached the
  // list's end as it was when asked, or End asked for it (`end`); till the list rests after the
  // scroll, or the person scrolls up.
  let askedDown = null;
  // `ask`: 'up' (the wheel up, Page Up, Home, Up), 'end' (End), the pixels of a notch of the wheel
  // down, or null (what asks for no place: Page Down, Down, Space, a drag, Tab).
  function personScrolls(ask = null) {
    apply({ kind: 'scroll' });
    const mine = ++scrollSerial;
    {
      const l = list();
      if (ask === 'up') askedDown = null;
      else if (ask === 'end') askedDown = { to: Infinity, end: true };
      else if (typeof ask === 'number') {
        const to = (askedDown?.to ?? l.scrollTop) + ask;
        askedDown = { to, end: askedDown?.end === true || to >= l.scrollHeight - l.clientHeight - 0.5 };
      }
    }
    void (async () => {
      const l = list();
      let last = l.scrollTop;
      let lastMax = l.scrollHeight - l.clientHeight;
      let lastFromEnd = lastMax - last;
      let mixed = false;
      let same = 0;
      // Where the list is against where it was last seen; whether it moved.
      const look = () => {
        const p = l.scrollTop;
        const max = l.scrollHeight - l.clientHeight;
        const moved = p !== last;
        if (moved) {
          // A clamp (the list got shorter than where it was) is not where the scroll ended.
          const clamp = p < last && last > max + 0.5 && p >= max - 1;
          if (Math.abs(max - lastMax) >= 0.5 && !clamp) mixed = true;
          else if (!clamp) lastFromEnd = max - p;
        }
        last = p;
        lastMax = max;
        return moved;
      };
      // Also at the list's scroll events: the layout of the frame a step of the scroll comes in
      // may clamp the list back before anything is painted (the list got shorter under it), and
      // where the person's scroll took it shows only there.
      let movedInFrame = false;
      const onScroll = () => {
        if (mine === scrollSerial && look()) movedInFrame = true;
      };
      l.addEventListener('scroll', onScroll, { passive: true });
      try {
        for (let n = 0; n < FRAME_CAP && same < 12; n++) {
          await frame();
          if (mine !== scrollSerial) return;
          same = look() || movedInFrame ? 0 : same + 1;
          movedInFrame = false;
        }
      } finally {
        l.removeEventListener('scroll', onScroll);
      }
      // Came to rest with no other act since: following is where the scroll ended. A scroll that
      // asked for the end and rests there follows, also where the list got shorter under it on
      // the way (the moves that took it there were clamps).
      const askedEnd = askedDown?.end === true;
      if (mine === scrollSerial) askedDown = null;
      if (mine === scrollSerial && model.follows === null && seq.acts.at(-1)?.scrolls === mine) {
        const atRest = lastMax - last;
        const told = !mixed || lastFromEnd < 10 === atRest < 10;
        if (askedEnd && atRest < 1) model = { ...model, follows: true };
        else if (told) model = { ...model, follows: lastFromEnd < 10 };
        seq.acts.at(-1).rested = { fromEnd: round(lastFromEnd), ...(mixed ? { atRest: round(atRest), told } : {}), ...(askedEnd ? { askedEnd } : {}) };
      }
    })();
  }
  // The pixels a notch of the wheel down asks for (an event in lines counts 40 pixels a line, one
  // in pages the list's height a page; the web view gives pixels).
  function wheelDown(e) {
    const n = e.deltaMode === WheelEvent.DOM_DELTA_LINE ? 40 : e.deltaMode === WheelEvent.DOM_DELTA_PAGE ? list().clientHeight : 1;
    return e.deltaY * n;
  }
  function onWheel(e) {
    if (e.isTrusted && seq) {
      personScrolls(e.deltaY < 0 ? 'up' : e.deltaY > 0 ? wheelDown(e) : null);
      seq.acts.at(-1).scrolls = scrollSerial;
    }
  }
  const SCROLL_KEYS = new Set(['PageUp', 'PageDown', 'End', 'Home', 'ArrowUp', 'ArrowDown', ' ']);
  // A key: one that scrolls (wherever the focus is, outside a text field: the web view may scroll
  // the list with it) is the person's scroll; Tab is told apart below; Escape in the list is a key
  // that scrolls nothing.
  function onKey(e) {
    if (!e.isTrusted || !seq) return;
    const field = e.target.matches?.('input, textarea, [contenteditable]');
    if (e.key === 'Tab') {
      tabbed(list().contains(e.target));
    } else if (SCROLL_KEYS.has(e.key) && !field) {
      personScrolls(e.key === 'End' ? 'end' : ['PageUp', 'Home', 'ArrowUp'].includes(e.key) ? 'up' : null);
      seq.acts.at(-1).scrolls = scrollSerial;
    } else if (e.key === 'Escape' && list().contains(e.target)) {
      apply({ kind: 'key', key: e.key });
    }
  }
  // Tab pressed in the list ends a row's centring, the row kept where it is (elsewhere it is a key
  // like any other). The focus it moves is the person's scroll when the web view scrolls the list
  // to show it: when it lands on an element of the list not wholly in the list's box (seen as the
  // focus arrives, before the web view shows it). Otherwise nothing moves, and following stays.
  function tabbed(inList) {
    apply(inList ? { kind: 'tab' } : { kind: 'key', key: 'Tab' });
    const arrived = (f) => {
      const l = list();
      if (!(f.target instanceof Element) || !l.contains(f.target)) return;
      const r = f.target.getBoundingClientRect();
      const top = l.getBoundingClientRect().top + l.clientTop;
      if (r.top < top - 0.5 || r.bottom > top + l.clientHeight + 0.5) {
        personScrolls();
        seq.acts.at(-1).scrolls = scrollSerial;
      }
    };
    // Heard for this key only: until the focus it moves arrives or the key is released (a task
    // posted now could come after the next input's focus).
    const done = () => {
      window.removeEventListener('focusin', heard, { capture: true });
      window.removeEventListener('keyup', done, { capture: true });
    };
    const heard = (f) => {
      done();
      arrived(f);
    };
    window.addEventListener('focusin', heard, { capture: true });
    window.addEventListener('keyup', done, { capture: true });
  }

  // Every change of the pane's `autoScroll` in a sequence, with where it was made (for the
  // findings' sake).
  function watchFollowing() {
    const p = pane();
    let v = p.autoScroll;
    Object.defineProperty(p, 'autoScroll', {
      configurable: true,
      get: () => v,
      set: (x) => {
        if (x !== v && seq) {
          seq.changes.push({ frame: seq.frames, act: seq.acts.length, to: x, at: (new Error().stack ?? '').split('\n').slice(1, 6).map((l) => l.trim().slice(0, 80)).join(' | ') });
          if (seq.changes.length > 60) seq.changes.shift();
        }
        v = x;
      },
    });
  }

  // ---- acts -----------------------------------------------------------------------------------

  const clickXY = (x, y) => input(() => call('test_click', { x, y }));
  const middle = (el) => {
    const r = el.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  };
  // The first in `els` (in a random order) that a click on its middle reaches in the list's view,
  // or null (the directed case below opens a box from the bottom padding).
  function pick(random, els) {
    const all = [...els];
    for (let i = all.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [all[i], all[j]] = [all[j], all[i]];
    }
    return all.find((el) => reachable(el)) ?? null;
  }
  const openButtons = () => list().querySelectorAll('.nb-span-box:not(.nb-span-box--open) [data-act="open-span"]');
  const followButton = () => {
    const b = $('.nb-transcript-actionbar:not([hidden]) [data-act="unending"]:not([disabled])');
    return b && reachable(b, true) ? b : null;
  };
  // The way to the live end on screen: the pill, else "Follow live".
  const liveWay = () => (!pill().hidden && reachable(pill(), true) ? pill() : followButton());
  // A turn of `ticks` notches, each a wheel event the model is told of: the act goes on once the
  // page has taken them all, so that none comes in the next act.
  const wheel = (ticks) => {
    const v = listView();
    return input(() => call('test_wheel', { x: (v.left + v.right) / 2, y: (v.top + v.bottom) / 2, ticks }), Math.abs(ticks));
  };

  // Each act answers false when it found nothing to act on (another is drawn).
  function acts(random, sizes, frames) {
    return {
      openMouse: async () => {
        const b = pick(random, openButtons());
        if (!b) return false;
        await clickXY(...middle(b));
        return true;
      },
      openBox: async () => {
        const heads = [...list().querySelectorAll('.nb-span-box:not(.nb-span-box--open) .nb-title-pill')];
        const h = pick(random, heads);
        if (!h || store.transcript.selection.selStart !== null) return false;
        await clickXY(...middle(h));
        return true;
      },
      openKeys: async () => {
        const b = pick(random, openButtons());
        if (!b) return false;
        const edit = b.closest('.nb-span-box').querySelector('[data-act="toggle-span"]');
        if (!edit) return false;
        edit.focus({ preventScroll: true });
        await input(() => call('test_keys', { keys: ['Tab'] }));
        if (document.activeElement !== b) return true;
        await input(() => call('test_keys', { keys: ['Return'] }));
        return true;
      },
      double: async () => {
        const b = pick(random, openButtons());
        if (!b) return false;
        const [x, y] = middle(b);
        const gap = 80 + Math.floor(random() * 220);
        seq.acts.at(-1).gap = gap;
        // The test build's double click where it has one, else two clicks `gap` apart.
        let twice = true;
        await input(
          () =>
            call('test_double_click', { x, y, gap }).catch(() => {
              twice = false;
              endInput();
            }),
          2,
        );
        if (!twice) {
          await clickXY(x, y);
          await new Promise((r) => setTimeout(r, gap));
          await clickXY(x, y);
        }
        return true;
      },
      wheel: async () => {
        const ticks = random() < 0.6 ? -1 - Math.floor(random() * 3) : 1 + Math.floor(random() * 3);
        seq.acts.at(-1).ticks = ticks;
        await wheel(ticks);
        return true;
      },
      wheelThenLive: async () => {
        await wheel(-1 - Math.floor(random() * 2));
        // A few frames into the turn's scroll, once there is a way to the live end.
        const k = 1 + Math.floor(random() * 5);
        let target = null;
        for (let n = 0; n < k + 8 && (n < k || !target); n++) {
          await frame();
          target = liveWay();
        }
        if (target) {
          seq.acts.at(-1).then = target === pill() ? 'pill' : 'followLive';
          seq.acts.at(-1).moving = geometry();
          await clickXY(...middle(target));
        }
        return true;
      },
      pill: async () => {
        if (pill().hidden || !reachable(pill(), true)) return false;
        await clickXY(...middle(pill()));
        return true;
      },
      followLive: async () => {
        const b = followButton();
        if (!b) return false;
        await clickXY(...middle(b));
        return true;
      },
      selectLast: async () => {
        const n = store.transcript.lines.length;
        const row = list().querySelector(`.nb-line[data-idx="${n - 1}"]`);
        if (!row || !reachable(row) || store.transcript.selection.hasSelection) return false;
        await clickXY(...middle(row));
        return true;
      },
      clickLine: async () => {
        const row = pick(random, list().querySelectorAll('.nb-line[data-idx]'));
        if (!row) return false;
        await clickXY(...middle(row));
        return true;
      },
      listening: async () => {
        const row = $('.nb-listening-line');
        if (!row || place(row).at !== 'in') return false;
        const r = row.getBoundingClientRect();
        const [x, y] = [r.left + r.width * 0.3, r.top + r.height / 2];
        if (!row.contains(document.elementFromPoint(x, y))) return false;
        await clickXY(x, y);
        return true;
      },
      close: async () => {
        const b = $('.nb-panel-close');
        if (!b || store.ui.openSpanId === null) return false;
        await clickXY(...middle(b));
        return true;
      },
      keyScroll: async () => {
        const row = pick(random, list().querySelectorAll('.nb-line[data-idx]'));
        if (!row) return false;
        row.focus({ preventScroll: true });
        const key = ['Page_Up', 'Page_Down', 'End'][Math.floor(random() * 3)];
        seq.acts.at(-1).key = key;
        await input(() => call('test_keys', { keys: [key] }));
        return true;
      },
      escape: async () => {
        const row = pick(random, list().querySelectorAll('.nb-line[data-idx]'));
        if (!row) return false;
        row.focus({ preventScroll: true });
        await input(() => call('test_keys', { keys: ['Escape'] }));
        return true;
      },
      minimap: async () => {
        const m = $('nb-minimap');
        if (!m) return false;
        const r = m.getBoundingClientRect();
        const [x, y] = [r.left + r.width / 2, r.top + r.height * (0.2 + 0.75 * random())];
        if (!m.contains(document.elementFromPoint(x, y))) return false;
        await clickXY(x, y);
        return true;
      },
      fold: async () => {
        const row = pick(random, list().querySelectorAll('.nb-chatter'));
        if (!row) return false;
        await clickXY(...middle(row));
        return true;
      },
      resize: async () => {
        const [w, h] = window.innerWidth === sizes[0][0] ? sizes[1] : sizes[0];
        seq.acts.at(-1).to = [w, h];
        apply({ kind: 'resize' });
        await call('test_resize', { width: w, height: h });
        return true;
      },
      // The wheel turned, then a span opened with the mouse a few frames into the turn's scroll.
      wheelThenOpen: async () => {
        const ticks = random() < 0.7 ? -1 - Math.floor(random() * 3) : 1 + Math.floor(random() * 2);
        seq.acts.at(-1).ticks = ticks;
        await wheel(ticks);
        const k = Math.floor(random() * 6);
        for (let n = 0; n < k; n++) await frame();
        const b = pick(random, openButtons());
        if (!b) return true;
        seq.acts.at(-1).then = 'open';
        const open = store.ui.openSpanId;
        await clickXY(...middle(b));
        // A click that opened nothing (it reached a line that a new line moved there, say) may
        // move the list before the turn rests: where the turn ended is not known.
        if (store.ui.openSpanId === open) seq.acts.at(-1).scrolls = null;
        return true;
      },
      // The way to the live end clicked and a notch of the wheel turned as soon as it is taken.
      liveThenWheel: async () => {
        const target = liveWay();
        if (!target) return false;
        const ticks = random() < 0.6 ? -1 : 1;
        seq.acts.at(-1).ticks = ticks;
        seq.acts.at(-1).then = 'wheel';
        await clickXY(...middle(target));
        await wheel(ticks);
        return true;
      },
      // A span opened with the mouse, and a few frames into its slide a second one opened from
      // the keyboard, the panel closed from the keyboard, a key that scrolls, Escape, a notch of
      // the wheel, the window resized or a line in every frame.
      openThenInSlide: async () => {
        const b = pick(random, openButtons());
        if (!b) return false;
        const first = b.closest('.nb-span-box').dataset.span;
        await clickXY(...middle(b));
        seq.acts.at(-1).slidingAtClick = sliding();
        const k = Math.floor(random() * 5);
        for (let n = 0; n < k; n++) await frame();
        const what = ['open', 'close', 'key', 'escape', 'resize', 'burst', 'wheel'][Math.floor(random() * 7)];
        seq.acts.at(-1).then = what;
        seq.acts.at(-1).after = k;
        seq.acts.at(-1).sliding = sliding();
        const rows = () => [...list().querySelectorAll('.nb-line[data-idx]')].filter((r) => place(r).at === 'in');
        if (what === 'open') {
          const others = [...openButtons()].filter((o) => o.closest('.nb-span-box').dataset.span !== first && place(o).at === 'in');
          const o = others[Math.floor(random() * others.length)];
          const edit = o?.closest('.nb-span-box').querySelector('[data-act="toggle-span"]');
          if (!edit) return true;
          edit.focus({ preventScroll: true });
          await input(() => call('test_keys', { keys: ['Tab'] }));
          if (document.activeElement === o) await input(() => call('test_keys', { keys: ['Return'] }));
        } else if (what === 'close') {
          const c = $('.nb-panel-close');
          if (!c) return true;
          c.focus({ preventScroll: true });
          await input(() => call('test_keys', { keys: ['Return'] }));
        } else if (what === 'key' || what === 'escape') {
          const all = rows();
          const row = all[Math.floor(random() * all.length)];
          if (!row) return true;
          row.focus({ preventScroll: true });
          const key = what === 'escape' ? 'Escape' : ['Page_Up', 'Page_Down', 'End'][Math.floor(random() * 3)];
          seq.acts.at(-1).key = key;
          await input(() => call('test_keys', { keys: [key] }));
        } else if (what === 'wheel') {
          const ticks = random() < 0.5 ? -1 : 1;
          seq.acts.at(-1).ticks = ticks;
          await wheel(ticks);
        } else if (what === 'resize') {
          const [w, h] = window.innerWidth === sizes[0][0] ? sizes[1] : sizes[0];
          seq.acts.at(-1).to = [w, h];
          apply({ kind: 'resize' });
          await call('test_resize', { width: w, height: h });
        } else {
          frames.burst(20 + Math.floor(random() * 40));
        }
        return true;
      },
      // At the bottom: End, Page Down or the wheel down, where the list cannot move.
      atBottomKey: async () => {
        const l = list();
        if (l.scrollHeight - l.clientHeight - l.scrollTop >= 10) return false;
        const key = ['End', 'Page_Down', 'wheel'][Math.floor(random() * 3)];
        seq.acts.at(-1).key = key;
        if (key === 'wheel') {
          await wheel(1);
          return true;
        }
        const row = [...l.querySelectorAll('.nb-line[data-idx]')].filter((r) => place(r).at === 'in').at(-1);
        if (!row) return false;
        row.focus({ preventScroll: true });
        await input(() => call('test_keys', { keys: [key] }));
        return true;
      },
      // The scroll bar's thumb dragged up or down, in a few moves a frame apart.
      dragBar: async () => {
        const l = list();
        const r = l.getBoundingClientRect();
        if (l.scrollHeight <= l.clientHeight) return false;
        // The web view's scroll bar lies over the list's right edge.
        const x = r.right - l.clientLeft - 3;
        const thumb = Math.max(20, (l.clientHeight * l.clientHeight) / l.scrollHeight);
        const y = r.top + l.clientTop + (l.scrollTop / l.scrollHeight) * l.clientHeight + thumb / 2;
        const dy = (random() < 0.6 ? -1 : 1) * (10 + Math.floor(random() * 120));
        const steps = 3 + Math.floor(random() * 10);
        seq.acts.at(-1).dy = dy;
        personScrolls();
        seq.acts.at(-1).scrolls = scrollSerial;
        await input(() => call('test_drag', { x0: x, y0: y, x1: x, y1: y + dy, steps, step_ms: 16 }));
        return true;
      },
      // A line in every frame for a while.
      burst: async () => {
        const n = 20 + Math.floor(random() * 60);
        seq.acts.at(-1).lines = n;
        frames.burst(n);
        return true;
      },
      // A line's text rewritten (as the recogniser's second pass does), much longer or much
      // shorter: one of the last lines, or one in view.
      update: async () => {
        const lines = store.transcript.lines;
        const inView = [...list().querySelectorAll('.nb-line[data-idx]')].filter((r) => place(r).at !== 'out').map((r) => Number(r.dataset.idx));
        const pool = [lines.length - 1, lines.length - 2, lines.length - 3, ...inView].filter((i) => i >= 0 && lines[i]);
        const i = pool[Math.floor(random() * pool.length)];
        if (i === undefined) return false;
        const text = random() < 0.5 ? `${LONG} ${LONG} ${LONG}` : 'ok.';
        seq.acts.at(-1).line = i;
        seq.acts.at(-1).to = text.length;
        const at = lines[i];
        setTimeout(() => rewrite(at, text), 0);
        return true;
      },
      // A line far higher than the list's view.
      huge: async () => {
        postLine(Array.from({ length: 12 }, () => LONG).join(' '));
        return true;
      },
    };
  }

  // Weights of the acts: spans opened (by every way) and lines during the slide most often.
  const WEIGHTS = {
    openMouse: 5,
    openBox: 1,
    openKeys: 2,
    double: 2,
    wheel: 3,
    wheelThenLive: 3,
    pill: 2,
    followLive: 1,
    selectLast: 1,
    clickLine: 1,
    listening: 1,
    close: 2,
    keyScroll: 1,
    escape: 1,
    minimap: 1,
    fold: 1,
    resize: 1,
    wheelThenOpen: 1,
    liveThenWheel: 1,
    openThenInSlide: 2,
    atBottomKey: 1,
    burst: 1,
    huge: 1,
    dragBar: 1,
    update: 1,
  };
  // On a long day the scroll bar is not dragged: rows laid out late there shorten the list under a
  // drag, and where the drag rests against the page's clamp is not told apart.
  function draw(random, only = null) {
    const weights = Object.entries(WEIGHTS).filter(([name]) => !(name === 'dragBar' && longDay) && (only === null || only.has(name)));
    const total = weights.reduce((a, [, b]) => a + b, 0);
    let x = random() * total;
    for (const [name, w] of weights) {
      if ((x -= w) < 0) return name;
    }
    return 'openMouse';
  }

  // ---- a sequence -----------------------------------------------------------------------------

  // The panel closed, no selection and no dialog, the window at its size, the day loaded with
  // every run expanded and the list at its end, following.
  async function reset(size) {
    if ($('dialog[open]')) await call('test_keys', { keys: ['Escape'] });
    if (window.innerWidth !== size[0] || window.innerHeight !== size[1]) {
      await call('test_resize', { width: size[0], height: size[1] });
      await until(() => window.innerWidth === size[0] && window.innerHeight === size[1], 60000);
    }
    if (store.ui.openSpanId !== null) store.ui.closePanel();
    await until(() => store.ui.panelSpanId === null, 60000);
    store.transcript.selection.clear();
    await store.loadDay();
    // On a long day only the last few runs (the day's last hour or so: a thousand lines and more).
    const long = store.transcript.lines.length >= LONG_DAY;
    for (let n = 0; n < (long ? 3 : 80); n++) {
      const row = long ? [...list().querySelectorAll('.nb-chatter:not(.is-expanded)')].at(-1) : list().querySelector('.nb-chatter:not(.is-expanded)');
      if (!row) break;
      row.click();
      await frame();
    }
    await still();
    if (!pill().hidden) pill().click();
    await still();
  }

  // The acts a sequence did, each once; "wheelThenLive" only where the live end was taken during the
  // turn's scroll.
  const actsDone = (sq) => new Set(sq.acts.filter((a) => a.act !== 'wheelThenLive' || a.then).map((a) => a.act));

  // A sequence named `seed` begun at `size` from a page reset to follow the live end: a fresh
  // record (with `extra`'s fields) and model.
  async function begin(seed, size, extra = {}) {
    await reset(size);
    seq = { seed, size: [window.innerWidth, window.innerHeight], acts: [], frames: 0, counts: {}, changes: [], ...extra };
    model = { follows: true, untouched: true, box: null, centre: false };
  }
  // The sequence's record, once its frame checks (`frames`) have stopped.
  function end(frames) {
    frames.stop();
    const out = seq;
    seq = null;
    return out;
  }

  // `cover`: the acts still to be done; the sequence draws from them first (any that can be done
  // now), else from all (which changes what can be), and runs until each is done or at most
  // COVER_ACTS acts.
  async function sequence(seed, size, sizes, cover = null) {
    const random = rng(seed * 7919 + size[0]);
    await begin(seed, size);
    const lineChance = 0.05 + random() * 0.15;
    const frames = startFrames(random, lineChance);
    const act = acts(random, sizes, frames);
    const slideLines = random() < 0.6;
    let open = store.ui.openSpanId;
    const left = cover === null ? null : new Set(cover);
    for (let i = 0; left === null ? i < ACTS : left.size > 0 && i < COVER_ACTS; i++) {
      // Frames before the act, some with lines; now and then all at rest first, with no lines.
      if (random() < 0.3) {
        frames.quiet(true);
        await centredAtRest();
        frames.quiet(false);
      } else {
        const k = Math.floor(random() * 12);
        for (let n = 0; n < k; n++) await frame();
      }
      // A dialog a click brought up (Delete, without the slide's guard) is cancelled first.
      if ($('dialog[open]')) {
        await call('test_keys', { keys: ['Escape'] });
        await until(() => !$('dialog[open]'), 10000);
      }
      let name = draw(random, left);
      seq.acts.push({ act: name, frame: seq.frames });
      let done = await act[name]();
      for (let tries = 0; !done && tries < 6 + (left?.size ?? 0); tries++) {
        name = draw(random, left !== null && tries < left.size ? left : null);
        seq.acts.at(-1).act = name;
        done = await act[name]();
      }
      if (!done) seq.acts.at(-1).act = 'none';
      if (left !== null && (name !== 'wheelThenLive' || seq.acts.at(-1).then)) left.delete(name);
      // A long line in the slide's last frame and in the frame after it.
      if (slideLines && store.ui.openSpanId !== open) {
        const anims = [$('.nb-main'), $('.nb-panel-host')].flatMap((el) => el?.getAnimations() ?? []);
        if (anims.length > 0) {
          void Promise.all(anims.map((a) => a.finished.catch(() => null))).then(() => {
            postLine(LONG);
            requestAnimationFrame(() => postLine(`${LONG} ${LONG}`));
          });
        }
      }
      open = store.ui.openSpanId;
    }
    frames.quiet(true);
    await centredAtRest();
    return end(frames);
  }

  async function run(progress) {
    store = await dayShown(4);
    if (store === null) return { ready: false, errors };
    const base = [window.innerWidth, window.innerHeight];
    const sizes = base[0] < 1000 ? [base, [1100, 720]] : [base, [800, 500]];
    const r = { ready: true, size: base, lines: store.transcript.lines.length };
    if (r.lines >= LONG_DAY) {
      longDay = true;
      SEEDS = 3;
      ACTS = 8;
    }
    await pretendRecording(store);
    r.listening = await until(() => $('.nb-listening-line') !== null);
    window.addEventListener('pointerdown', onPressCapture, { capture: true });
    window.addEventListener('pointerup', onRelease, { capture: true });
    window.addEventListener('click', onClickCapture, { capture: true });
    window.addEventListener('click', onClick);
    for (const type of ['pointerdown', 'mousedown', 'click']) $('.nb-content').addEventListener(type, onGotIn, { capture: true });
    // The minimap jumps at the press (its click comes with the release, frames later maybe).
    $('nb-minimap').addEventListener('pointerdown', (e) => {
      if (e.isTrusted && seq && model) model = { ...model, follows: false, untouched: false, box: null, centre: false };
    });
    watchFollowing();
    window.addEventListener('wheel', onWheel, { capture: true, passive: true });
    window.addEventListener('keydown', onKey, { capture: true });
    r.sequences = [];
    for (let seed = 1; seed <= SEEDS; seed++) {
      r.sequences.push(await sequence(seed, base, sizes));
      progress({ done: seed, findings: findings.length });
    }
    // Which acts the seeded draws reach depends on what the page shows when each is drawn, and so on
    // timing: one more sequence does each act no sequence did (not on a long day, whose sequences
    // are few).
    if (!longDay) {
      const done = new Set(r.sequences.flatMap((sq) => [...actsDone(sq)]));
      const cover = Object.keys(WEIGHTS).filter((name) => !done.has(name));
      if (cover.length > 0) {
        r.sequences.push(await sequence(SEEDS + 1, base, sizes, cover));
        progress({ done: SEEDS + 1, findings: findings.length });
      }
    }
    await reset(base);
    r.findings = findings;
    r.errors = errors.filter((e) => !e.startsWith('layout loop:'));
    return r;
  }

  // ---- a directed case ------------------------------------------------------------------------

  // The slide the next click starts, held (its animations paused) `frames` frames' way in, so
  // that what is done next lands there however long frames take. `taken()` gives its animations
  // ([] when no click came or it started none) once the click's task is over (the act's wait ends
  // in a microtask between the click's listeners, before this one's) and stops listening.
  function holdNextSlide(frames) {
    let slide = [];
    const hold = () => {
      slide = [$('.nb-main'), $('.nb-panel-host')].flatMap((el) => el?.getAnimations() ?? []).filter((a) => a.playState === 'running');
      for (const a of slide) {
        a.pause();
        a.currentTime = Math.min(frames * (1000 / 60), a.effect.getComputedTiming().duration);
      }
    };
    window.addEventListener('click', hold, { once: true });
    return {
      taken: async () => {
        await new Promise((r) => setTimeout(r, 0));
        window.removeEventListener('click', hold);
        return slide;
      },
    };
  }

  // A span opened with the mouse on its "Open" where its box lies wholly below the view, in the
  // list's bottom padding that a selection raises (beside the action bar floating there, where
  // the box shows), checked in every frame as a sequence of its own ("openBelowView") with no
  // lines coming in, and centred once all holds still; `met` tells that the box lay there at the
  // click and that the click opened it. With `resize` ({to: [w, h], after: frames}) the window is
  // resized with the panel's slide held that many frames into its way ("openBelowViewResized"),
  // then the slide goes on: the box centred on its way must not jump away from the middle when
  // the slide ends in the new size.
  async function openBelowView(size, resize = null) {
    await begin(resize ? 'openBelowViewResized' : 'openBelowView', size, { met: false });
    const frames = startFrames(() => 1, 0);
    const l = list();
    // The last line outside the boxes in view selected with a click: the list's bottom padding grows.
    seq.acts.push({ act: 'clickLine', frame: seq.frames });
    const row = [...l.querySelectorAll(':scope > .nb-line[data-idx]')].filter((r) => place(r).at === 'in').at(-1);
    if (row) await clickXY(...middle(row));
    await still();
    const pad = parseFloat(getComputedStyle(l).paddingBottom);
    let target = null;
    for (const b of [...openButtons()].reverse()) {
      const box = b.closest('.nb-span-box');
      if (pad < box.getBoundingClientRect().height + 12) break;
      // The person's scroll that leaves the box a little below the view (put back until the rows
      // near it have taken their heights).
      seq.acts.push({ act: 'scroll', frame: seq.frames });
      apply({ kind: 'scroll' });
      for (let i = 0; i < 10; i++) {
        const off = box.getBoundingClientRect().top - (listView().bottom + 6);
        if (Math.abs(off) < 1) break;
        l.scrollTop += off;
        await still();
      }
      if (place(box).at === 'out' && box.getBoundingClientRect().top > listView().bottom && reachable(b, true)) {
        target = b;
        break;
      }
    }
    if (target) {
      const span = target.closest('.nb-span-box').dataset.span;
      seq.acts.push({ act: 'openMouse', frame: seq.frames, box: place(target.closest('.nb-span-box')) });
      const held = resize ? holdNextSlide(resize.after) : null;
      await clickXY(...middle(target));
      seq.met = store.ui.openSpanId === span && model.box === span;
      if (resize) {
        const slide = await held.taken();
        seq.met = seq.met && slide.length > 0;
        seq.acts.push({ act: 'resize', frame: seq.frames, to: resize.to });
        apply({ kind: 'resize' });
        await call('test_resize', { width: resize.to[0], height: resize.to[1] });
        await until(() => window.innerWidth === resize.to[0] && window.innerHeight === resize.to[1], 60000);
        await frame();
        for (const a of slide) a.play();
      }
      frames.quiet(true);
      await centredAtRest();
    }
    const out = end(frames);
    store.transcript.selection.clear();
    return out;
  }

  // A span's box centred at the list's end with a long last line below it; the last line
  // rewritten short in a task (the list gets shorter than its position: the clamp moves the box
  // down in the next frame, as far as the list forces) and a line arriving in a task queued from
  // that frame's callbacks, so that it comes once the frame is painted: the box stays where that
  // frame showed it (the smooth scroll then centres it) and does not jump back in one go. Checked
  // in every frame as a sequence of its own ("clampThenLine"); `met` tells that the clamp moved
  // the box.
  async function clampThenLine(size) {
    await begin('clampThenLine', size, { met: false });
    const frames = startFrames(() => 1, 0);
    const last = store.transcript.lines.length - 1;
    const b = [...openButtons()].reverse().find((o) => reachable(o));
    if (b) {
      const span = b.closest('.nb-span-box').dataset.span;
      seq.acts.push({ act: 'openMouse', frame: seq.frames });
      await clickXY(...middle(b));
      frames.quiet(true);
      await centredAtRest();
      seq.acts.push({ act: 'update', frame: seq.frames, line: last });
      rewrite(store.transcript.lines[last], `${LONG} ${LONG} ${LONG}`);
      await centredAtRest();
      const top = () => spanBox(span)?.getBoundingClientRect().top ?? NaN;
      const at = top();
      const done = new Promise((resolve) =>
        setTimeout(() => {
          seq.acts.push({ act: 'update', frame: seq.frames, line: last, then: 'line' });
          requestAnimationFrame(() =>
            setTimeout(() => {
              const shown = top();
              line('fine.');
              const after = top();
              seq.met = model.box === span && shown - at > 10;
              if (Math.abs(after - shown) >= 1) finding('clampBack', { at: round(at), shown: round(shown), after: round(after), ...geometry() });
              resolve();
            }, 0),
          );
          rewrite(store.transcript.lines[last], 'ok.');
        }, 0),
      );
      await done;
      await centredAtRest();
    }
    return end(frames);
  }

  // A turn of the wheel up by one notch from the live end while the list follows, with a line
  // arriving from a task posted in a frame of the turn's first steps: once the list has moved
  // (still within 10 px of the end, where the list still follows), or `after` frames after the
  // wheel event. The line does not put the end back over the turn, which goes on; at rest the
  // list is where the turn took it ("turnLost" when it is back at the end). Checked in every frame
  // as a sequence of its own ("lineInTurn"); `met` tells that a line came while the list still
  // followed, moved by the turn but within reach of the end.
  async function lineInTurn(size) {
    await begin('lineInTurn', size, { met: false });
    const frames = startFrames(() => 1, 0);
    const l = list();
    const fromEnd = () => l.scrollHeight - l.clientHeight - l.scrollTop;
    for (const after of [1, 2, 3, 4]) {
      // From the live end, following (the last turn left the list free).
      frames.quiet(true);
      await centredAtRest();
      frames.quiet(false);
      const way = liveWay();
      if (way) {
        seq.acts.push({ act: 'live', frame: seq.frames });
        await clickXY(...middle(way));
        frames.quiet(true);
        await centredAtRest();
        frames.quiet(false);
      }
      let came = null;
      const onTurn = (e) => {
        if (!e.isTrusted) return;
        window.removeEventListener('wheel', onTurn, true);
        let n = 0;
        const tick = () => {
          const d = fromEnd();
          if (!(d >= 0.5 && d < 10) && n++ < after) return void requestAnimationFrame(tick);
          setTimeout(() => {
            came = { fromEnd: round(fromEnd()), follows: pane().autoScroll };
            line('fine.');
          }, 0);
        };
        requestAnimationFrame(tick);
      };
      window.addEventListener('wheel', onTurn, { capture: true, passive: true });
      seq.acts.push({ act: 'wheel', frame: seq.frames, after });
      await wheel(-1);
      frames.quiet(true);
      await centredAtRest();
      window.removeEventListener('wheel', onTurn, true);
      const rest = round(fromEnd());
      const a = seq.acts.at(-1);
      a.came = came;
      a.rest = rest;
      if (came && came.follows && came.fromEnd >= 0.5 && came.fromEnd < 10) {
        seq.met = true;
        if (rest < 10) finding('turnLost', { after, came, ...geometry() });
      }
    }
    return end(frames);
  }

  // The last span in view opened with the mouse, then the way to the live end taken, each till all
  // holds still: the panel is open and the list follows. False where no span could be opened.
  async function openLastThenLive() {
    const b = [...openButtons()].reverse().find((o) => reachable(o));
    if (!b) return false;
    seq.acts.push({ act: 'openMouse', frame: seq.frames });
    await clickXY(...middle(b));
    await centredAtRest();
    const way = liveWay();
    if (way) {
      seq.acts.push({ act: 'live', frame: seq.frames });
      await clickXY(...middle(way));
      await centredAtRest();
    }
    return true;
  }

  // A turn of the wheel up by one notch from the live end while the list follows, in the frame
  // the span panel's close widens the list so far that it gets shorter than where the turn's
  // first step took it: that step moves the list away from the end (its scroll event comes with
  // the list at that place), and the layout of the same frame clamps it back to the end before
  // the frame is painted. The turn ended away from the end and the clamp is the page's: the list
  // no longer follows. The close's slide is held at its start and ends in the task of the step's
  // scroll event, once every listener the list had then has heard of it. Checked in every frame
  // as a sequence of its own ("wheelInClose"); `met` tells that the step was away from the end
  // and the frame after it painted the list at its end.
  async function wheelInClose(size) {
    await begin('wheelInClose', size, { met: false });
    const frames = startFrames(() => 1, 0);
    frames.quiet(true);
    const l = list();
    const fromEnd = () => l.scrollHeight - l.clientHeight - l.scrollTop;
    if (await openLastThenLive()) {
      const close = $('.nb-panel-close');
      if (close && store.ui.openSpanId !== null && pane().autoScroll) {
        seq.acts.push({ act: 'close', frame: seq.frames });
        const held = holdNextSlide(0);
        await clickXY(...middle(close));
        const slide = await held.taken();
        let step = null;
        const onStep = () => {
          if (step !== null || fromEnd() < 10) return;
          step = { fromEnd: round(fromEnd()), follows: pane().autoScroll };
          for (const a of slide) a.finish();
          requestAnimationFrame(() => (step.painted = round(fromEnd())));
        };
        // Listened to from the wheel event on, after every listener the list had by then.
        const onTurn = (e) => e.isTrusted && l.addEventListener('scroll', onStep, { passive: true });
        window.addEventListener('wheel', onTurn, { capture: true, passive: true, once: true });
        seq.acts.push({ act: 'wheel', frame: seq.frames });
        await wheel(-1);
        await centredAtRest();
        window.removeEventListener('wheel', onTurn, true);
        l.removeEventListener('scroll', onStep);
        for (const a of slide) a.finish();
        seq.acts.at(-1).step = step;
        seq.acts.at(-1).rest = geometry();
        seq.met = slide.length > 0 && step !== null && step.painted < 1;
      }
    }
    return end(frames);
  }

  // From the live end, the wheel turned up two notches (the list free, a little above the end),
  // then the span panel closed with its slide held at its start, and End pressed on a row in
  // view, then (the same again) three notches of the wheel turned down, which reach the end: the
  // first step of each moves the list towards the end, and the close's slide, finished after
  // every listener of that step's scroll event has heard of it (in the frame's animation
  // callbacks), widens the list in the same frame so far that its layout clamps the list to its
  // end before the frame is painted. The scroll asked for the end and rests there: the list
  // follows. Checked in every frame as a sequence of its own ("downInClose"); `met` tells that
  // for both the step stopped short of the end and the frame after it painted the list at its
  // end.
  async function downInClose(size) {
    await begin('downInClose', size, { met: false });
    const frames = startFrames(() => 1, 0);
    frames.quiet(true);
    const l = list();
    const fromEnd = () => l.scrollHeight - l.clientHeight - l.scrollTop;
    let met = 0;
    for (const how of ['End', 'wheel']) {
      if (!(await openLastThenLive())) break;
      seq.acts.push({ act: 'wheel', frame: seq.frames, ticks: -2 });
      await wheel(-2);
      await centredAtRest();
      const close = $('.nb-panel-close');
      if (!close || store.ui.openSpanId === null) break;
      seq.acts.push({ act: 'close', frame: seq.frames });
      const held = holdNextSlide(0);
      await clickXY(...middle(close));
      const slide = await held.taken();
      let step = null;
      const onStep = () => {
        if (step !== null) return;
        step = { fromEnd: round(fromEnd()), follows: pane().autoScroll };
        requestAnimationFrame(() => {
          for (const a of slide) a.finish();
          requestAnimationFrame(() => (step.painted = round(fromEnd())));
        });
      };
      // Listened to from the input on, after every listener the list had by then.
      const type = how === 'End' ? 'keydown' : 'wheel';
      const onInput = (e) => e.isTrusted && l.addEventListener('scroll', onStep, { passive: true });
      window.addEventListener(type, onInput, { capture: true, passive: true, once: true });
      if (how === 'End') {
        const row = [...l.querySelectorAll('.nb-line[data-idx]')].filter((r) => place(r).at === 'in').at(-1);
        row?.focus({ preventScroll: true });
        seq.acts.push({ act: 'keyScroll', frame: seq.frames, key: 'End', before: geometry() });
        await input(() => call('test_keys', { keys: ['End'] }));
      } else {
        seq.acts.push({ act: 'wheel', frame: seq.frames, ticks: 3, before: geometry() });
        await wheel(3);
      }
      await centredAtRest();
      window.removeEventListener(type, onInput, true);
      l.removeEventListener('scroll', onStep);
      for (const a of slide) a.finish();
      await centredAtRest();
      seq.acts.at(-1).step = step;
      seq.acts.at(-1).rest = geometry();
      if (slide.length > 0 && step !== null && step.fromEnd >= 10 && step.painted < 1) met++;
    }
    seq.met = met === 2;
    return end(frames);
  }

  report('follow', async (progress) => {
    const r = await run(progress);
    // The directed cases after the random sequences, at the size they began at (not on a long
    // day); the window resized to the other size 1, 2 and 3 frames into the slide.
    if (r.ready && !longDay) {
      r.sequences.push(await openBelowView(r.size));
      const other = r.size[0] < 1000 ? [1100, 720] : [800, 500];
      for (const after of [1, 2, 3]) r.sequences.push(await openBelowView(r.size, { to: other, after }));
      r.sequences.push(await clampThenLine(r.size));
      r.sequences.push(await lineInTurn(r.size));
      r.sequences.push(await wheelInClose(r.size));
      r.sequences.push(await downInClose(r.size));
      await reset(r.size);
    }
    return r;
  });
})();
