// Helpers for the probe scripts the test build runs inside the product page (named before them
// in NIMBREL_TEST_PROBE): `window.probeKit` collects the page's failures from the start, calls
// commands through the bridge, waits for conditions and sends a probe's report with
// "test_report" {name, results}.
(() => {
  if (window.probeKit) return;
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason)));
  // Failures the page only logs (a view's reaction that threw, a failed command).
  for (const level of ['error', 'warn']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      errors.push(`${level}: ${args.map((a) => (a instanceof Error ? `${a.message} ${a.stack}` : String(a))).join(' ')}`);
      original(...args);
    };
  }
  const call = (cmd, args = {}) => window.webkit.messageHandlers.nimbrel.postMessage({ cmd, args });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(cond, ms = 30000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try {
        if (cond()) return true;
      } catch {
        // not yet
      }
      await sleep(50);
    }
    return false;
  }
  // Runs the probe once per page (the shell runs the scripts again after each load) and sends
  // what it returned, or how it failed, as the report `name`. The probe may send what it has
  // so far with `progress(results)` as the report "NAME-so-far", for a test that gives up.
  function report(name, run) {
    const flag = `__probe_${name}`;
    if (window[flag]) return;
    window[flag] = true;
    const progress = (results) => call('test_report', { name: `${name}-so-far`, results: { ...results, errors } });
    run(progress).then(
      (results) => call('test_report', { name, results }),
      (e) => call('test_report', { name, results: { failed: `${e} ${e?.stack ?? ''}`, errors } }),
    );
  }
  window.probeKit = { errors, call, sleep, until, report };
})();
