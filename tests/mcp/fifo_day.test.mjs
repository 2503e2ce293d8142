// A FIFO in a day file's place (made by hand while the program runs) over the seeded store:
// both tools answer at once. A listing fails as a whole on a day it cannot read, so
// search_spans is the store's error; read_span gives a span of a readable day and the error for
// an id of the FIFO's day; and nothing is left waiting behind the first calls.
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
    await rejectsWith(client.callTool({ name: 'search_spans', arguments: {} }), -32603, notRegular);
    await rejectsWith(client.callTool({ name: 'search_spans', arguments: { query: 'retro' } }), -32603, notRegular);

    const wanted = seed.spans[0];
    const { value } = await callJson(client, 'read_span', { id: wanted.id });
    assert.equal(value.span.id, wanted.id);
    assert.equal(value.lines.length, wanted.lines);
    await rejectsWith(client.callTool({ name: 'read_span', arguments: { id: `${fifoDay}T090000.000` } }), -32603,
      notRegular);

    // Once more, from a second session at the same time.
    const other = await connect(seed.port);
    try {
      await Promise.all([
        rejectsWith(other.client.callTool({ name: 'search_spans', arguments: {} }), -32603, notRegular),
        callJson(client, 'read_span', { id: seed.spans[1].id }),
      ]);
    } finally {
      await other.client.close();
    }
  } finally {
    await client.close();
  }
});
