// A hand-written agent that writes what no agent on the SDK would, started by the C++ session
// tests through the login shell. It answers initialize (it can load sessions), session/new
// (session "hostile"), session/load (a replayed chunk "replayed earlier answer", then the answer
// and a chunk "right after the load" in one write) and session/prompt, whose first text block
// is a script word:
//   deep       three lines nested 100,000 deep (a tool call's raw input, an answer without an
//              id, the prompt's own answer with a deep error data), then a chunk "still alive"
//              and the prompt's real answer
//   long-out   100 MB on standard output without a line end, then the line end, a chunk "after
//              the long line" and the answer
//   long-err   the same on standard error
//   wait       a chunk "waiting"; once cancelled, the answer "cancelled", then, when the file
//              named by HOSTILE_GATE exists, chunks "late chunk" and "later chunk" outside any turn
//   anything else  "echo: TEXT"
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";

const line = (message) => JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n";
const send = (message) => process.stdout.write(line(message));
const chunk = (sessionId, text) => ({
  method: "session/update",
  params: { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
});
const deep = (n) => "[".repeat(n) + "]".repeat(n);

// Writes `megabytes` MiB of "x" without a line end, then the line end, waiting for the reader.
async function long(stream, megabytes) {
  const block = Buffer.alloc(1 << 20, 0x78);
  for (let i = 0; i < megabytes; i++) {
    if (!stream.write(block)) await new Promise((resolve) => stream.once("drain", resolve));
  }
  await new Promise((resolve) => stream.write("\n", resolve));
}

let cancelled = null;

async function prompt(id, sessionId, words) {
  switch (words[0]) {
    case "deep": {
      const nested = deep(100000);
      process.stdout.write(
        `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"${sessionId}","update":` +
          `{"sessionUpdate":"tool_call","toolCallId":"deep","title":"Deep","rawInput":${nested}}}}\n`,
      );
      process.stdout.write(`{"jsonrpc":"2.0","result":${nested}}\n`);
      process.stdout.write(
        `{"jsonrpc":"2.0","id":${JSON.stringify(id)},"error":{"code":-32000,"message":"deep","data":${nested}}}\n`,
      );
      send(chunk(sessionId, "still alive"));
      break;
    }
    case "long-out":
    case "long-err":
      await long(words[0] === "long-out" ? process.stdout : process.stderr, 100);
      send(chunk(sessionId, "after the long line"));
      break;
    case "wait":
      send(chunk(sessionId, "waiting"));
      await new Promise((resolve) => (cancelled = resolve));
      send({ id, result: { stopReason: "cancelled" } });
      while (!existsSync(process.env.HOSTILE_GATE)) await new Promise((r) => setTimeout(r, 50));
      send(chunk(sessionId, "late chunk"));
      send(chunk(sessionId, "later chunk"));
      return;
    default:
      send(chunk(sessionId, `echo: ${words.join(" ")}`));
  }
  send({ id, result: { stopReason: "end_turn" } });
}

for await (const text of createInterface({ input: process.stdin })) {
  const message = JSON.parse(text);
  const params = message.params ?? {};
  switch (message.method) {
    case "initialize":
      send({ id: message.id, result: { protocolVersion: 1, agentCapabilities: { loadSession: true } } });
      break;
    case "session/new":
      send({ id: message.id, result: { sessionId: "hostile" } });
      break;
    case "session/load":
      send(chunk(params.sessionId, "replayed earlier answer"));
      process.stdout.write(line({ id: message.id, result: {} }) + line(chunk(params.sessionId, "right after the load")));
      break;
    case "session/cancel":
      cancelled?.();
      break;
    case "session/prompt": {
      const first = params.prompt.find((b) => b.type === "text")?.text ?? "";
      // Not awaited: the agent keeps reading (a cancel comes while a prompt runs).
      prompt(message.id, params.sessionId, first.split(" "));
      break;
    }
    default:
      if (message.id !== undefined) send({ id: message.id, error: { code: -32601, message: "Method not found" } });
  }
}
