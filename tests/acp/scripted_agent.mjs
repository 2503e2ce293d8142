// A hand-written agent for the cases an agent on the SDK cannot make, started by the C++
// session tests. The first argument picks the behaviour:
//   greeting    prints a shell greeting and a broken JSON line before answering, then answers
//               initialize, session/new and every prompt ("end_turn", after one chunk)
//   hang PIDFILE  starts a grandchild (sleep), writes its pid to PIDFILE, and never answers
//               initialize
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [mode, pidfile] = process.argv.slice(2);
const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");

if (mode === "hang") {
  const child = spawn("/bin/sleep", ["600"], { stdio: "ignore" });
  writeFileSync(pidfile, String(child.pid));
}
if (mode === "greeting") {
  process.stdout.write("Welcome to your shell!\n");
  process.stdout.write('{"jsonrpc": "2.0", "id": \n');
}

for await (const line of createInterface({ input: process.stdin })) {
  const message = JSON.parse(line);
  if (mode === "hang" || message.id === undefined) continue;
  switch (message.method) {
    case "initialize":
      send({ id: message.id, result: { protocolVersion: 1, agentCapabilities: {} } });
      break;
    case "session/new":
      send({ id: message.id, result: { sessionId: "scripted" } });
      break;
    case "session/prompt":
      process.stdout.write("not json in the middle\n");
      send({
        method: "session/update",
        params: {
          sessionId: "scripted",
          update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "still here" } },
        },
      });
      send({ id: message.id, result: { stopReason: "end_turn" } });
      break;
    default:
      send({ id: message.id, error: { code: -32601, message: "Method not found" } });
  }
}
