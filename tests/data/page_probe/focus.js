// Run by the test build inside the product page, in the real web view (after kit.js), at the
// first start (the onboarding shows) over today's lines with a span: the focus and its ring as a
// person meets them, with real key presses and clicks (probeKit.press, probeKit.clickAt).
// - The onboarding: "Get started" clicked; the test looks at the screen around its old place
//   two frames on, and again after the overlay was drawn anew ("grab-onboarding",
//   "grab-onboarding-fresh").
// - The live edge's pause menu: opened with a click and closed with Escape; from the keyboard
//   opened with Enter or Space, Up and Down between its choices (and no other key), Escape, a
//   choice taken (held until the probe lets the pause's reply through), Resume, a pause that
//   fails.
//   The test keeps a screenshot of the menu opened with Enter ("grab-menu").
// - A file chip of an agent session reached with Tab: the test looks at its ring ("grab-chip").
// Before each look it sends the report "grab-NAME" with what to look at and waits for the file
// "grab-NAME-taken". The report goes out with "test_report" {name: "focus", results}.
(() => {
  const { errors, call, until, report, press, clickAt, pretendRecording } = window.probeKit;
  const $ = (sel) => document.querySelector(sel);
  const frames = async (n) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
  };
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  };
  async function grab(name, info) {
    await call('test_report', { name: `grab-${name}`, results: info });
    await call('test_wait_file', { name: `grab-${name}-taken` });
  }
  // A focus ring drawn on the element: an outline, or the accent border of the theme's ring.
  const ringOn = (el) => {
    const cs = getComputedStyle(el);
    const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0 && !/rgba\(.*, 0\)$/.test(cs.outlineColor);
    return outline || cs.borderTopColor === 'rgb(74, 158, 255)';
  };
  // The pause menu and the focus: the choice by its minutes, a control by its action; the ring
  // as it ends, once the focus's transitions are over.
  async function menuState() {
    const a = document.activeElement;
    await Promise.all((a?.getAnimations() ?? []).map((t) => t.finished.catch(() => {})));
    return {
      open: $('.nb-pause-menu') !== null,
      focus: a?.dataset.act === 'pause' ? `item ${a.dataset.minutes}` : (a?.dataset.act ?? a?.tagName.toLowerCase() ?? null),
      ring: a ? ringOn(a) : false,
    };
  }
  const PAUSE = '.nb-listening-line [data-act="pause-menu"]';

  async function onboarding() {
    const o = {};
    const start = $('.nb-onboard [data-act="next"]');
    o.startFocused = document.activeElement === start;
    const old = rect(start);
    const click = await clickAt(start);
    o.click = { detail: click.detail, onButton: start.contains(click.target) };
    await until(() => $('.nb-ob-card[data-step="1"]') !== null);
    await frames(2);
    const dot = rect($('.nb-ob-dots .is-current'));
    const focused = document.activeElement;
    o.focused = focused?.dataset.act ?? null;
    const info = { box: old, dot, focused: focused && focused !== document.body ? rect(focused) : null, focusRing: focused ? ringOn(focused) : false };
    await grab('onboarding', info);
    // The same overlay drawn anew: hidden for two frames, then shown again.
    const host = $('.nb-onboard');
    host.hidden = true;
    await frames(2);
    host.hidden = false;
    await frames(2);
    await grab('onboarding-fresh', info);
    return o;
  }

  async function pauseMenu() {
    const m = {};
    const store = $('nb-app').store;
    const backend = store.capture.backend;
    const pause = () => $(PAUSE);

    // Opened with a click: the first choice has the focus, without a ring; Escape closes it onto
    // Pause, with the ring; Enter opens it again, the first choice with the ring.
    const button = pause();
    const click = await clickAt(button);
    m.click = { detail: click.detail, onPause: button.contains(click.target) };
    m.clicked = await menuState();
    await press('Escape');
    m.clickEscape = await menuState();
    await press('Return');
    m.enter = await menuState();
    await grab('menu', {});
    // Up and Down move between the four choices; Home, End and letters do not.
    m.keys = [];
    for (const key of ['Up', 'Down', 'Down', 'Down', 'Down', 'Home', 'Up', 'End', 'u', 'p', 'Up']) {
      await press(key);
      m.keys.push([key, await menuState()]);
    }
    await press('Escape');
    m.escape = await menuState();

    // Opened with Space; 30 minutes chosen with Enter: Pause has the focus until the pause shows.
    let release;
    const held = new Promise((r) => (release = r));
    const capturePause = backend.capturePause;
    backend.capturePause = async (ms) => {
      await held;
      return capturePause.call(backend, ms);
    };
    await press('space');
    m.space = await menuState();
    await press('Down', 'Return');
    m.chosen = await menuState();
    release();
    m.paused = await until(() => $('.nb-listening-line.is-stopped [data-act="resume"]') !== null);
    await frames(2);
    m.afterPause = await menuState();
    backend.capturePause = capturePause;

    // Resume from the keyboard: Pause is back with the focus. (Where the focus went elsewhere,
    // the probe puts it on Resume first, to go on with the next steps.)
    if (document.activeElement?.dataset.act !== 'resume') $('[data-act="resume"]').focus();
    await press('Return');
    m.resumed = await until(() => pause() !== null);
    await frames(2);
    m.afterResume = await menuState();

    // A pause that fails: the live edge listens on, Pause keeps the focus.
    let reloads = 0;
    const captureState = backend.captureState;
    backend.captureState = () => {
      reloads += 1;
      return captureState.call(backend);
    };
    backend.capturePause = () => Promise.reject('capture is not running');
    if (document.activeElement !== pause()) pause().focus();
    await press('Return', 'Return');
    await until(() => reloads > 0);
    await frames(2);
    m.afterFailure = { ...(await menuState()), stopped: $('.nb-listening-line.is-stopped') !== null };
    backend.capturePause = capturePause;
    backend.captureState = captureState;
    return m;
  }

  async function fileChip(spanId) {
    const c = {};
    const update = (event) => ({ span_id: spanId, session_id: 's-focus', at: new Date().toISOString(), event });
    await call('test_emit_events', {
      name: 'agent:update',
      payloads: [update({ type: 'status', state: 'idle' }), update({ type: 'write_file', path: '/home/user/notes/meeting-plan.md' })],
    });
    c.shown = await until(() => $('.nb-file-chip-open') !== null);
    $('.nb-file-chip').scrollIntoView({ block: 'center' });
    await frames(2);
    $('.nb-session-open').focus();
    await press('Tab');
    const button = document.activeElement;
    c.focus = button?.className ?? null;
    await frames(2);
    await grab('chip', { box: rect(button), chip: rect($('.nb-file-chip')) });
    c.stillFocused = document.activeElement === button;
    return c;
  }

  async function run(progress) {
    const r = {};
    r.ready = await until(() => {
      const app = $('nb-app');
      return app?.hasStore && app.store.transcript.lines.length > 0 && $('.nb-onboard:not([hidden]) .nb-ob-card[data-step="0"]') !== null;
    }, 60000);
    if (!r.ready) {
      r.errors = errors;
      return r;
    }
    const store = $('nb-app').store;
    await frames(2);
    r.onboarding = await onboarding();
    progress(r);
    await store.onboarding.finish();

    await pretendRecording(store);
    r.listening = await until(() => $(PAUSE) !== null);
    r.pauseMenu = await pauseMenu();
    progress(r);

    r.fileChip = await fileChip(store.spans.spans[0].id);
    r.errors = errors;
    return r;
  }

  report('focus', run);
})();
