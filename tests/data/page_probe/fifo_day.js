// Run by the test build inside the product page (after kit.js) for
// tests/shell/fifo_day_session_test.cpp: loads a readable day and the day whose file is a FIFO,
// and lists the spans, reporting each answer or failure text.
(() => {
  const { call, report } = window.probeKit;
  const outcome = (answer) => answer.then(
    (value) => ({ value }),
    (e) => ({ failed: e instanceof Error ? e.message : String(e) }),
  );
  report('fifo_day', async () => ({
    readable: await outcome(call('load_transcript', { date: '2025-03-13' })),
    fifo: await outcome(call('load_transcript', { date: '2025-03-14' })),
    spans: await outcome(call('list_spans')),
  }));
})();
