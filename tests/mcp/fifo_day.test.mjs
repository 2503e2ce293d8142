// A FIFO in a day file's place (made by hand while the program runs) over the seeded store:
// both tools answer at once. A listing passes over what is no file, so search_spans pages
// through the spans of the other days; read_span gives a span of a readable day and the error
// for an id of the FIFO's day; and nothing is left waiting behind the first calls.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { callJson, connect, rejectsWith, startServer, stopServer } from './harness.mjs';

const fifoDay = '2025-03-15';

let server;
let seed;

before(async () => {
  ({ server, seed } = await startServer(['--fifo', fifoDay]));
});

after(async () => {
  await stopServer(server);
});

// A call that hung would be cut off here, far above what a loaded machine needs.
test('with a FIFO day, search_spans and read_span answer', { timeout: 30_000 }, async () => {
  const { client } = await connect(seed.port);
  try {
    const notRegular = 'not a regular file';
    const ids = (page) => page.spans.map((s) => s.id);
    const first = await callJson(client, 'search_spans', {});
    assert.deepEqual(ids(first.value), seed.spans.slice(0, 20).map((s) => s.id));
    const retro = await callJson(client, 'search_spans', { query: 'retro' });
    assert.deepEqual(
      ids(retro.value),
      seed.spans.filter((s) => /retro/i.test(s.title) || /retro/i.test(s.notes)).slice(0, 20).map((s) => s.id),
    );

    const wanted = seed.spans[0];
    const { value } = await callJson(client, 'read_span', { id: wanted.id });
    assert.equal(value.span.id, wanted.id);
    assert.equal(value.lines.length, wanted.lines);
    await rejectsWith(client.callTool({ name: 'read_span', arguments: { id: `${fifoDay}T090000.000` } }), -32603,
      notRegular);

    // Once more, from a second session at the same time.
    const other = await connect(seed.port);
    try {
      const [again] = await Promise.all([
        callJson(other.client, 'search_spans', {}),
        callJson(client, 'read_span', { id: seed.spans[1].id }),
      ]);
      assert.deepEqual(ids(again.value), ids(first.value));
    } finally {
      await other.client.close();
    }
  } finally {
    await client.close();
  }
});
