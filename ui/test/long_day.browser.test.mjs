// Opening a long day in the whole page against the stand-in: from `gotoDate` to the list drawn
// (the page's own start apart), for 5,000 and 20,000 lines, printed beside a same-run reference
// (the same number of plain rows drawn in the same page) and the machine's load, with the
// functions that took the most time.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';
import { onboardingInit } from './support/app_page.mjs';
import { dayTable, spreadLines } from './support/day.ts';
import { hottest, load, startProfile } from './support/profile.mjs';
import { DAY, span } from './support/lines.ts';

let h;
useHarness((started) => {
  h = started;
});

const OTHER = '2026-12-11';

/** In the page: resolves after the next frame has been drawn. */
const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));

for (const n of [5000, 20000]) {
  test(`a day of ${n} lines: from gotoDate to the list drawn`, async () => {
    const lines = spreadLines(DAY, n, 7, 19);
    const spans = [span(lines, n / 5, n / 5 + 200), span(lines, n / 2, n / 2 + 100), span(lines, (n * 4) / 5, (n * 4) / 5 + 300)];
    h.standin.reset(dayTable({ day: DAY, lines, spans, days: [OTHER, DAY] }));
    const page = await h.open('/', {
      ready: () => document.querySelector('nb-app')?.hasStore === true,
      init: onboardingInit(false),
    });
    // Start on a day without lines, so only the long day's own load and drawing are measured.
    await page.evaluate((day) => document.querySelector('nb-app').store.ui.gotoDate(day), OTHER);
    await page.waitForFunction((day) => document.querySelector('nb-app').store.transcript.day === day, OTHER);
    await page.evaluate(painted);

    const measure = ([day, count]) => {
      const t0 = performance.now();
      document.querySelector('nb-app').store.ui.gotoDate(day);
      return new Promise((done) => {
        const check = () => {
          const t = document.querySelector('nb-app').store.transcript;
          const list = document.querySelector('.nb-transcript-list');
          if (t.day === day && t.lines.length === count && list && list.children.length > 0) {
            requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
          } else {
            requestAnimationFrame(check);
          }
        };
        check();
      });
    };
    const profiler = await startProfile(page);
    const ms = await page.evaluate(measure, [DAY, n]);
    const profile = await profiler.stop();
    // Once more without the profiler, from the other day again.
    await page.evaluate((day) => document.querySelector('nb-app').store.ui.gotoDate(day), OTHER);
    await page.waitForFunction((day) => document.querySelector('nb-app').store.transcript.day === day, OTHER);
    await page.evaluate(painted);
    const again = await page.evaluate(measure, [DAY, n]);

    // The reference: as many plain rows of the same texts drawn in the same page.
    const reference = await page.evaluate(async (texts) => {
      const box = document.createElement('div');
      document.body.appendChild(box);
      const t0 = performance.now();
      box.innerHTML = texts.map((t) => `<div class="row"><span>${t}</span></div>`).join('');
      await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      const took = performance.now() - t0;
      box.remove();
      return took;
    }, lines.map((l) => l.text));

    const drawn = await page.evaluate(() => document.querySelector('.nb-transcript-list').children.length);
    assert.ok(drawn > 0);
    const goal = n === 5000 ? 500 : 2000;
    console.log(
      `${n} lines: gotoDate to drawn ${Math.round(ms)} ms (profiled), ${Math.round(again)} ms (not profiled); ` +
        `${n} plain rows drawn: ${Math.round(reference)} ms; goal < ${goal} ms; load ${load()}`,
    );
    console.log(`${n} lines, most time of their own: ${hottest(profile, 8).join('; ')}`);
    assert.deepEqual(h.errors, []);
    await page.close();
  });
}
