// The whole page against the stand-in, showing one day: what the view tests start from.
import { dayTable } from './day.ts';

/** In the page, before its scripts: the onboarding was finished earlier, or never (`fresh`). */
export function onboardingInit(fresh) {
  return fresh
    ? () => localStorage.removeItem('nb-first-run-completed')
    : () => localStorage.setItem('nb-first-run-completed', '1');
}

/**
 * Opens the built page with the stand-in answering for `options.day` (see dayTable), moves the
 * view to that day when it is not today, and resolves once its lines are on screen. The
 * onboarding counts as finished unless `options.firstRun` is set; `options.init` runs in the
 * page before its scripts, after that.
 */
export async function openDay(h, options, over = {}) {
  h.standin.reset(dayTable(options, over));
  const page = await h.open('/', {
    ready: () => document.querySelector('nb-app')?.hasStore === true,
    init: options.init ? [onboardingInit(options.firstRun === true), options.init] : onboardingInit(options.firstRun === true),
  });
  await page.evaluate((day) => {
    const ui = document.querySelector('nb-app').store.ui;
    if (ui.date !== day) ui.gotoDate(day);
  }, options.day);
  await page.waitForFunction(
    ([day, n]) => {
      const t = document.querySelector('nb-app').store.transcript;
      return t.day === day && t.lines.length === n && document.querySelector('.nb-transcript-list').children.length > 0;
    },
    [options.day, options.lines.length],
  );
  return page;
}

/** In the page: calls the function whose source is given with the root store and the argument. */
const callWithStore = ([source, arg]) => {
  const store = document.querySelector('nb-app').store;
  return new Function('store', 'arg', `return (${source})(store, arg);`)(store, arg);
};

/** Runs fn(store, arg) in the page, where store is the root store; returns its result. */
export function withStore(page, fn, arg) {
  return page.evaluate(callWithStore, [fn.toString(), arg]);
}

/** Waits until fn(store, arg) holds in the page. */
export function untilStore(page, fn, arg) {
  return page.waitForFunction(callWithStore, [fn.toString(), arg]);
}

/** Frame intervals recorded in the page from now until `stopFrames`. */
export function startFrames(page) {
  return page.evaluate(() => {
    window.__frames = [];
    window.__framesOn = true;
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (window.__framesOn) requestAnimationFrame(tick);
    };
    requestAnimationFrame((now) => {
      last = now;
      requestAnimationFrame(tick);
    });
  });
}

/** Stops recording; the frame intervals' count, median, 95th and 99th percentile and longest. */
export async function stopFrames(page) {
  const frames = await page.evaluate(() => {
    window.__framesOn = false;
    return window.__frames;
  });
  const sorted = [...frames].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
  const r = (v) => Math.round(v * 10) / 10;
  return { frames: frames.length, p50: r(at(0.5)), p95: r(at(0.95)), p99: r(at(0.99)), max: r(sorted.at(-1) ?? 0), over50: frames.filter((f) => f > 50).length };
}
