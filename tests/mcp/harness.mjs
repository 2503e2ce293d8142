// What the client tests share: starting mcp_test_server (a store in a temporary folder seeded
// with 45 spans on three days) and stopping it, a client session on it, and checks of tool
// results and protocol errors.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const buildDir = process.env.NIMBREL_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build');

// Starts the server with `args`; resolves to { server (the child process), seed: { port, spans:
// [{ id, title, notes, lines }] newest first } } once it serves.
export async function startServer(args = []) {
  const server = spawn(path.join(buildDir, 'mcp_test_server'), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: server.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(server, 'exit').then(([code]) => {
      throw new Error(`mcp_test_server exited with ${code}`);
    }),
  ]);
  return { server, seed: JSON.parse(first) };
}

// Stops the server: it ends when its standard input closes; one that does not within 20 s is
// killed, so that a server stuck in a call cannot hold the test run.
export async function stopServer(server) {
  if (!server || server.exitCode !== null || server.signalCode !== null) return;
  const exited = once(server, 'exit');
  server.stdin.end();
  const stopped = await Promise.race([exited.then(() => true), delay(20_000).then(() => false)]);
  if (!stopped) {
    server.kill('SIGKILL');
    await exited;
  }
}

export async function connect(port) {
  const client = new Client({ name: 'nimbrel-tests', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
  await client.connect(transport);
  return { client, transport };
}

// The parsed JSON text of a successful tool call.
export async function callJson(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.equal(result.structuredContent, undefined);
  return { text: result.content[0].text, value: JSON.parse(result.content[0].text) };
}

export async function rejectsWith(promise, code, messagePart) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.code, code, String(err));
    assert.ok(err.message.includes(messagePart), err.message);
    return true;
  });
}
