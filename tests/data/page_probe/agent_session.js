// Run by the test build inside the product page, in the real web view (after kit.js), with the
// test agent of tests/acp/ configured as the last agent used: opens the day's span from the
// transcript, starts a session on it from the composer with the agent's script word "gated",
// sees the reply's first chunk while the turn runs, lets the agent go on (the report "gate" is
// the file the agent waits for) and sees the rest stream in, sends a second message to the
// running session, opens the session again from its chip in the transcript and stops a turn
// with the composer's Stop button. The report goes out with "test_report" {name: "agent", results}.
(() => {
  const { errors, call, until, report } = window.probeKit;
  const REPLY_MS = 120000;
  const $ = (sel) => document.querySelector(sel);
  // Texts as shown (rendered markdown ends its paragraphs with a line break).
  const textOf = (sel) => $(sel)?.textContent.trim() ?? null;
  const textsOf = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.trim());

  // Types into the composer as the editing engine does (input events included), then presses
  // Enter.
  function send(message) {
    const input = $('nb-agent-composer .nb-composer-input');
    input.focus();
    document.execCommand('insertText', false, message);
    const ready = !$('nb-agent-composer .nb-composer-send')?.disabled;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
    return ready;
  }

  // The replies' texts each time the stream changes, to show how the reply came in.
  function watchReplies(into) {
    const seen = () => {
      const now = textsOf('nb-agent-stream .nb-stream-msg-ai').join(' | ');
      if (now !== into.at(-1)) into.push(now);
    };
    const observer = new MutationObserver(seen);
    observer.observe($('nb-span-panel'), { subtree: true, childList: true, characterData: true });
    return observer;
  }

  async function run(progress) {
    const r = {};
    // A session that ended (its agent gone) shows nothing more: a wait for it ends there, and the
    // report says so with the session as the page has it (its last status carries the error).
    const ended = () => $('nb-app').store.agents.session?.status === 'dead';
    const endedEarly = (store) => {
      if (!ended()) return false;
      r.sessionEnded = JSON.parse(JSON.stringify(store.agents.session));
      r.errors = errors;
      return true;
    };
    r.ready = await until(() => {
      const app = $('nb-app');
      return app.hasStore && app.store.agents.agents.length > 0 && $('.nb-span-box [data-act="open-span"]');
    }, 60000);
    if (!r.ready) {
      r.errors = errors;
      return r;
    }
    const store = $('nb-app').store;
    progress(r);
    // A first run: the welcome is finished first, as its last step finishes it.
    if (store.onboarding.active) await store.onboarding.finish();

    // The span opens from its box in the transcript; the composer offers the configured agent
    // and folder.
    $('.nb-span-box [data-act="open-span"]').click();
    r.panelOpen = await until(
      () =>
        $('nb-span-panel .nb-panel-title')?.value === 'Design review' &&
        $('nb-agent-composer .nb-composer-input') !== null &&
        store.agents.draftAgentId === 'test-agent' &&
        store.agents.draftCwd !== null,
      60000,
    );
    // The chips' labels (an agent without a drawing shows its first letter before its name).
    r.composerChips = textsOf('nb-agent-composer [data-field="chips"] .nb-chip');
    progress(r);
    if (!r.panelOpen) {
      r.agents = store.agents.agents.map((a) => a.id);
      r.draft = [store.agents.draftAgentId, store.agents.draftCwd];
      r.errors = errors;
      return r;
    }

    // The first message starts the session; the reply streams in.
    const replies = [];
    const observer = watchReplies(replies);
    const note = () => progress({ ...r, replySteps: replies, session: JSON.parse(JSON.stringify(store.agents.session)) });
    r.sendReady = send('gated');
    r.started = await until(() => store.agents.session !== null && $('nb-agent-stream .nb-stream') !== null, 60000);
    r.sessionId = store.agents.session?.sessionId ?? null;
    note();
    // The reply's first part shows while the agent still works on it.
    r.partReplied = await until(() => textOf('nb-agent-stream .nb-stream-msg-ai') === 'Hello' || ended(), REPLY_MS) && !ended();
    if (endedEarly(store)) return r;
    r.partWhile = { status: store.agents.session.status, cursor: $('nb-agent-stream .nb-stream-cursor-row') !== null };
    note();
    await call('test_report', { name: 'gate', results: {} });
    r.replied = await until(() => textOf('nb-agent-stream .nb-stream-msg-ai') === 'Hello world' || ended(), REPLY_MS) && !ended();
    if (endedEarly(store)) return r;
    note();
    r.turnEnded = await until(() => (store.agents.session.status === 'idle' && !$('nb-agent-stream .nb-stream-cursor-row')) || ended(), REPLY_MS) && !ended();
    if (endedEarly(store)) return r;
    r.composerCleared = textOf('nb-agent-composer .nb-composer-input') === '';
    r.contextChip = textOf('nb-agent-stream .nb-stream-ctx-chip');
    r.thoughts = textsOf('nb-agent-stream .nb-stream-thought');
    r.plan = textsOf('nb-plan-dock .nb-plan-dock-text');
    r.spanBoxSessions = $('.nb-span-box[data-span]')?.querySelectorAll('[data-act="open-session"]').length ?? 0;
    note();

    // A second message goes to the running session as a prompt.
    r.secondReady = send('second message');
    r.secondReplied = await until(() => textsOf('nb-agent-stream .nb-stream-msg-ai').includes('echo: second message') || ended(), REPLY_MS) && !ended();
    if (endedEarly(store)) return r;
    r.secondEnded = await until(() => store.agents.session.status === 'idle' && !$('nb-agent-stream .nb-stream-cursor-row'), REPLY_MS);
    observer.disconnect();
    r.replies = textsOf('nb-agent-stream .nb-stream-msg-ai');
    r.userBubbles = textsOf('nb-agent-stream .nb-stream-bubble');
    r.replySteps = replies;
    r.status = store.agents.session.status;
    note();

    // Closed and opened again from the session's chip in the transcript, the panel shows the
    // conversation as the session's log has it.
    const live = store.agents.session;
    $('nb-span-panel [data-act="close"]').click();
    r.closed = await until(() => store.ui.openSpanId === null, 60000);
    $('.nb-span-box [data-act="open-session"]').click();
    r.reopened = await until(
      () => store.agents.session !== null && store.agents.session !== live && textsOf('nb-agent-stream .nb-stream-msg-ai').length === 2,
      60000,
    );
    r.reopenedReplies = textsOf('nb-agent-stream .nb-stream-msg-ai');
    r.reopenedBubbles = textsOf('nb-agent-stream .nb-stream-bubble');
    r.reopenedThoughts = textsOf('nb-agent-stream .nb-stream-thought');
    r.reopenedStatus = store.agents.session?.status ?? null;
    note();

    // A turn that runs until stopped: the composer's Stop button cancels it.
    send('wait');
    r.waiting = await until(() => textsOf('nb-agent-stream .nb-stream-msg-ai').at(-1) === 'waiting' && $('nb-agent-composer [data-act="stop"]') !== null, REPLY_MS);
    $('nb-agent-composer [data-act="stop"]')?.click();
    r.stopped = await until(() => store.agents.session.status === 'idle' && $('nb-agent-composer [data-act="send"]') !== null, REPLY_MS);
    r.errors = errors;
    return r;
  }

  report('agent', run);
})();
