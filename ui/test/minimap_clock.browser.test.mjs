// The minimap's current-time line follows the clock with nothing else happening: a page whose
// clock the test moves (the whole browser context of this file runs on it).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';
import { openDay } from './support/app_page.mjs';
import { spreadLines } from './support/day.ts';
import { DAY } from './support/lines.ts';
import { hourFraction } from '../src/views/minimap_scale.ts';

const START = new Date(2026, 11, 12, 10, 0, 30);

let h;
useHarness(async (started) => {
  h = started;
  await h.context.clock.install({ time: START });
});

/** The vertical middle of the accent pixels in a column of the minimap, or null. */
function accentRow(page, x) {
  return page.$eval(
    '.nb-minimap-canvas',
    (c, px) => {
      const r = devicePixelRatio;
      const data = c.getContext('2d').getImageData(Math.floor(px * r), 0, 1, c.height).data;
      const rows = [];
      for (let y = 0; y < c.height; y++) {
        const [red, green, blue, alpha] = data.slice(y * 4, y * 4 + 4);
        if (alpha > 200 && blue > 200 && red < 120) rows.push(y / r);
      }
      return rows.length ? (rows[0] + rows.at(-1) + 1) / 2 : null;
    },
    x,
  );
}

test('the current-time line moves with the clock', async () => {
  const page = await openDay(h, { day: DAY, lines: spreadLines(DAY, 20, 8, 9.9) });
  const { W, H } = await page.$eval('.nb-minimap-canvas', (c) => ({ W: c.clientWidth, H: c.clientHeight }));
  const y = (hour) => hourFraction(hour) * H;
  const before = await accentRow(page, W - 8);
  assert.ok(Math.abs(before - y(10)) < 1.5, `${before} vs ${y(10)}`);
  await page.clock.runFor(20 * 60_000);
  const after = await accentRow(page, W - 8);
  assert.ok(Math.abs(after - y(10 + 20 / 60)) < 1.5, `${after} vs ${y(10 + 20 / 60)}`);
  assert.ok(after - before > 5);
  assert.deepEqual(h.errors, []);
  await page.close();
});
