// A test agent on the official Agent Client Protocol SDK, started by the C++ session tests
// (tests/agents/, tests/commands/, tests/shell/) through the login shell. Each prompt's first text block is a script word:
//   chunks            two message chunks, a thought and a plan
//   gated             the same, holding the second chunk back until the file named by ACP_GATE
//                     exists (a test sees the reply part-way)
//   tool              a tool call with locations and a shell command, its update, and a
//                     permission request whose chosen option is reported as a message chunk
//   read PATH [LINE LIMIT]   reads through the client; the content (or the error) comes back as
//                     a message chunk
//   write PATH TEXT   writes through the client; "written" (or the error) as a message chunk
//   title TEXT        announces a session title
//   wait              runs until cancelled
//   fail              says "failing", then answers the prompt with an error (message "scripted
//                     failure", data {reason: "asked to fail"}) once the file named by ACP_GATE
//                     exists (a test queues prompts behind the turn first)
//   crash             writes 25 lines to standard error and exits with status 3
//   exit              exits with status 0 in the middle of the turn
//   anything else     "echo: TEXT"
// Every request the agent receives is appended to the file named by ACP_JOURNAL, one JSON line
// {method, params}.
import { appendFileSync, existsSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream, PROTOCOL_VERSION, RequestError } from "@agentclientprotocol/sdk";

const journal = process.env.ACP_JOURNAL;
const note = (method, params) => {
  if (journal) appendFileSync(journal, JSON.stringify({ method, params }) + "\n");
};

const cancels = new Map();
let nextSession = 1;

const say = (client, sessionId, text) =>
  client.notify(methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

async function runScript(client, sessionId, words, rest) {
  switch (words[0]) {
    case "chunks":
    case "gated":
      await say(client, sessionId, "Hello");
      while (words[0] === "gated" && !existsSync(process.env.ACP_GATE)) await new Promise((r) => setTimeout(r, 50));
      await say(client, sessionId, " world");
      await client.notify(methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking" } },
      });
      await client.notify(methods.client.session.update, {
        sessionId,
        update: {
          sessionUpdate: "plan",
          entries: [{ content: "step one", priority: "high", status: "in_progress" }],
        },
      });
      return "end_turn";
    case "tool": {
      await client.notify(methods.client.session.update, {
        sessionId,
        update: {
          sessionUpdate: "tool_call",
          toolCallId: "call-1",
          title: "Write notes",
          kind: "edit",
          status: "pending",
          locations: [{ path: "/tmp/notes.md", line: 3 }],
          rawInput: { command: "echo hi > out.txt" },
        },
      });
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId,
        toolCall: { toolCallId: "call-1" },
        options: [
          { optionId: "no", name: "Reject", kind: "reject_once" },
          { optionId: "once", name: "Allow", kind: "allow_once" },
          { optionId: "always", name: "Always", kind: "allow_always" },
        ],
      });
      await client.notify(methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed" },
      });
      const chosen = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
      await say(client, sessionId, `permission: ${chosen}`);
      return "end_turn";
    }
    case "read": {
      const params = { sessionId, path: words[1] };
      if (words[2] !== undefined && words[2] !== "-") params.line = Number(words[2]);
      if (words[3] !== undefined && words[3] !== "-") params.limit = Number(words[3]);
      try {
        const got = await client.request(methods.client.fs.readTextFile, params);
        await say(client, sessionId, `content: ${got.content}`);
      } catch (e) {
        await say(client, sessionId, `read failed: ${e.code} ${JSON.stringify(e.data)}`);
      }
      return "end_turn";
    }
    case "write": {
      try {
        await client.request(methods.client.fs.writeTextFile, { sessionId, path: words[1], content: rest(2) });
        await say(client, sessionId, "written");
      } catch (e) {
        await say(client, sessionId, `write failed: ${e.code} ${JSON.stringify(e.data)}`);
      }
      return "end_turn";
    }
    case "title":
      await client.notify(methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "session_info_update", title: rest(1) },
      });
      return "end_turn";
    case "wait":
      await say(client, sessionId, "waiting");
      await new Promise((resolve) => cancels.set(sessionId, resolve));
      return "cancelled";
    case "fail":
      await say(client, sessionId, "failing");
      while (!existsSync(process.env.ACP_GATE)) await new Promise((r) => setTimeout(r, 50));
      throw new RequestError(-32603, "scripted failure", { reason: "asked to fail" });
    case "crash":
      for (let i = 1; i <= 25; i++) process.stderr.write(`trace ${i}\n`);
      process.exit(3);
    case "exit":
      process.stderr.write("leaving quietly\n");
      process.exit(0);
    default:
      await say(client, sessionId, `echo: ${rest(0)}`);
      return "end_turn";
  }
}

const app = agent({ name: "nimbrel-test-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    note("initialize", params);
    return {
      protocolVersion: PROTOCOL_VERSION,
      agentCapabilities: {
        loadSession: process.env.ACP_NO_LOAD !== "1",
        mcpCapabilities: { http: process.env.ACP_NO_HTTP !== "1" },
      },
    };
  })
  .onRequest(methods.agent.session.new, ({ params }) => {
    note("session/new", params);
    return { sessionId: `sess-${nextSession++}` };
  })
  .onRequest(methods.agent.session.load, async ({ params, client }) => {
    note("session/load", params);
    // A loaded session replays its conversation first.
    await say(client, params.sessionId, "replayed earlier answer");
    return {};
  })
  .onNotification(methods.agent.session.cancel, ({ params }) => {
    note("session/cancel", params);
    cancels.get(params.sessionId)?.();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    note("session/prompt", params);
    const first = params.prompt.find((b) => b.type === "text")?.text ?? "";
    const words = first.split(" ");
    const rest = (n) => words.slice(n).join(" ");
    const stopReason = await runScript(client, params.sessionId, words, rest);
    return { stopReason };
  });

if (process.env.ACP_STDERR_HELLO) process.stderr.write(`${process.env.ACP_STDERR_HELLO}\n`);
const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
await app.connect(stream).closed;
