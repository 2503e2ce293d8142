// The MCP endpoint as an AI assistant sees it: the official TypeScript client over streamable
// HTTP, against mcp_test_server (a store in a temporary folder seeded with 45 spans on three days).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { callJson, connect as connectTo, rejectsWith, startServer, stopServer } from './harness.mjs';

let server; // the child process
let seed; // what the server seeded: { port, spans: [{ id, title, lines }] newest first }

const connect = () => connectTo(seed.port);

before(async () => {
  ({ server, seed } = await startServer());
});

after(async () => {
  await stopServer(server);
});

test('initialise: server information, tools capability, session and protocol version', async () => {
  const { client, transport } = await connect();
  try {
    assert.equal(client.getServerVersion().name, 'nimbrel');
    assert.deepEqual(Object.keys(client.getServerCapabilities()), ['tools']);
    assert.equal(
      client.getInstructions(),
      'Nimbrel meeting spans. Use search_spans to find meetings by title or notes (or list all of them), ' +
        "then read_span to fetch a span's full transcript.",
    );
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    assert.equal(transport.protocolVersion, '2025-06-18');
    await client.ping();
  } finally {
    await client.close();
  }
});

test('tools/list gives both tools with their descriptions and input schemas', async () => {
  const { client } = await connect();
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['read_span', 'search_spans']);
    const [read, search] = tools;
    assert.deepEqual(Object.keys(read).sort(), ['description', 'inputSchema', 'name']);
    assert.equal(
      read.description,
      'Read a single meeting span by its id, returning the span metadata plus the transcript lines it covers.',
    );
    assert.equal(
      search.description,
      'Search saved meeting spans by a case-insensitive substring of their title or notes, or list all spans ' +
        'when no query is given. Results are newest first, 20 per page. To page through older spans, pass the ' +
        "previous response's next_cursor back as `cursor`.",
    );
    assert.equal(read.inputSchema.type, 'object');
    assert.deepEqual(read.inputSchema.required, ['id']);
    assert.deepEqual(read.inputSchema.properties.id, {
      description: 'The span id, as returned by `search_spans`.',
      type: 'string',
    });
    assert.equal(search.inputSchema.type, 'object');
    assert.equal(search.inputSchema.required, undefined);
    assert.deepEqual(search.inputSchema.properties.query, {
      description: "Case-insensitive substring matched against each span's title and notes.\nOmit to list all spans.",
      type: ['string', 'null'],
      default: null,
    });
    assert.deepEqual(search.inputSchema.properties.cursor, {
      description:
        "Opaque pagination cursor copied from a previous response's `next_cursor`.\nOmit for the first (newest) page.",
      type: ['string', 'null'],
      default: null,
    });
  } finally {
    await client.close();
  }
});

test('search_spans pages through every span once, newest first', async () => {
  const { client } = await connect();
  try {
    const seen = [];
    let cursor;
    let pages = 0;
    do {
      const { text, value } = await callJson(client, 'search_spans', cursor ? { cursor } : {});
      assert.deepEqual(Object.keys(value), ['spans', 'next_cursor']);
      assert.ok(text.startsWith('{\n  "spans": ['), text.slice(0, 40));
      assert.ok(value.spans.length <= 20);
      seen.push(...value.spans.map((s) => s.id));
      cursor = value.next_cursor;
      if (cursor !== null) assert.equal(value.spans.length, 20);
      pages += 1;
      assert.ok(pages <= 10, 'too many pages');
    } while (cursor !== null);
    assert.deepEqual(seen, seed.spans.map((s) => s.id));
    assert.ok(pages >= 3, `only ${pages} pages`);
  } finally {
    await client.close();
  }
});

test('search_spans filters by query, case-insensitively; null query lists all', async () => {
  const { client } = await connect();
  try {
    const { value } = await callJson(client, 'search_spans', { query: 'RETRO' });
    const matches = (s) => s.title.toLowerCase().includes('retro') || s.notes.toLowerCase().includes('retro');
    const expected = seed.spans.filter(matches).map((s) => s.id);
    assert.ok(expected.length > 0);
    assert.ok(seed.spans.some((s) => !s.title.toLowerCase().includes('retro') && matches(s)), 'a match by notes only');
    assert.deepEqual(value.spans.map((s) => s.id), expected.slice(0, 20));

    const all = await callJson(client, 'search_spans', { query: null });
    assert.deepEqual(all.value.spans.map((s) => s.id), seed.spans.slice(0, 20).map((s) => s.id));
  } finally {
    await client.close();
  }
});

test('read_span returns the span and its lines; a missing id is an error-flagged result', async () => {
  const { client } = await connect();
  try {
    const wanted = seed.spans[3];
    const { text, value } = await callJson(client, 'read_span', { id: wanted.id });
    assert.deepEqual(Object.keys(value), ['span', 'lines']);
    assert.ok(text.startsWith('{\n  "span": {\n    "id": '), text.slice(0, 40));
    assert.equal(value.span.id, wanted.id);
    assert.equal(value.span.title, wanted.title);
    assert.equal(value.lines.length, wanted.lines);

    const missing = await client.callTool({ name: 'read_span', arguments: { id: '1999-01-01T000000.000' } });
    assert.equal(missing.isError, true);
    assert.deepEqual(missing.content, [{ type: 'text', text: 'no span with id 1999-01-01T000000.000' }]);
  } finally {
    await client.close();
  }
});

test('bad arguments, unknown tools and bad cursors are protocol errors', async () => {
  const { client } = await connect();
  try {
    await rejectsWith(client.callTool({ name: 'read_span', arguments: { id: 5 } }), -32602,
      'failed to deserialize parameters: ');
    await rejectsWith(client.callTool({ name: 'read_span', arguments: {} }), -32602,
      'failed to deserialize parameters: ');
    await rejectsWith(client.callTool({ name: 'search_spans', arguments: { query: 7 } }), -32602,
      'failed to deserialize parameters: ');
    await rejectsWith(client.callTool({ name: 'delete_span', arguments: {} }), -32602, 'tool not found');
    await rejectsWith(client.callTool({ name: 'search_spans', arguments: { cursor: 'nope' } }), -32603,
      'bad cursor: nope');
  } finally {
    await client.close();
  }
});

test('terminating the session makes its id unknown', async () => {
  const { client, transport } = await connect();
  const id = transport.sessionId;
  await transport.terminateSession();
  await client.close();

  const res = await fetch(`http://127.0.0.1:${seed.port}/mcp`, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'mcp-session-id': id,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(res.status, 404);
});

test('several clients at once each get their own session', async () => {
  const clients = await Promise.all([1, 2, 3, 4].map(() => connect()));
  try {
    const ids = new Set(clients.map((c) => c.transport.sessionId));
    assert.equal(ids.size, 4);
    const results = await Promise.all(clients.map((c) => callJson(c.client, 'read_span', { id: seed.spans[0].id })));
    for (const r of results) assert.equal(r.value.span.id, seed.spans[0].id);
  } finally {
    await Promise.all(clients.map((c) => c.client.close()));
  }
});
