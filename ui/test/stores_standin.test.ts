// The stores against the stand-in back end, over the WebSocket transport and the page's own
// bridge and bindings, without a browser: the exact arguments each store sends.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { createBackend, createBus } from '../src/bindings.ts';
import { Bridge } from '../src/bridge.ts';
import { AppStore } from '../src/stores/app_store.ts';
import { initTexts } from '../src/texts.ts';
import { wsTransport } from './harness/ws_transport.ts';
// @ts-expect-error: the stand-in is plain JavaScript.
import { StandIn } from './harness/standin.mjs';
import { DAY, at, lines, rfc } from './support/lines.ts';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

let dir: string;
let standin: { table: Record<string, unknown>; calls: Call[]; wsUrl: string; push(e: string, p?: unknown): void; reset(t?: object): void; stop(): Promise<void> };

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), 'nimbrel-standin-'));
  standin = await new StandIn(dir).start();
});
after(async () => {
  await standin.stop();
  await rm(dir, { recursive: true, force: true });
});

/** Waits until `cond()` holds; a loaded machine may take seconds to get there. */
async function until(cond: () => boolean): Promise<void> {
  for (const end = Date.now() + 30000; !cond() && Date.now() < end; ) await new Promise((r) => setTimeout(r, 10));
  assert.ok(cond(), 'condition not reached');
}

test('the root store starts, follows events and sends the commands of the user operations', async () => {
  await initTexts('en-US');
  const day = lines(3);
  standin.reset({
    get_status: { recording: true, mic_device: 'default', system_audio: true, model: 'base', mcp_url: 'http://127.0.0.1:8730/mcp' },
    capture_state: { suspended: null, skipped_events: [] },
    capture_pause: { suspended: { kind: 'manual', until: null }, skipped_events: [] },
    calendar_list_accounts: [],
    list_agents: [],
    agents_catalog: { entries: [], npx_ok: true },
    get_config: { agent_templates: [], recent_cwds: [] },
    load_transcript: day,
    list_days: [DAY],
    calendar_pending: [],
    list_spans: [],
    load_minimap: new Array(240).fill(0),
    agent_span_summaries: {},
    save_span: (a: { start: string; end: string; title: string }) => ({ id: 'new', ...a }),
    get_span: null,
    agent_sessions: [],
  });
  const bridge = new Bridge(wsTransport(standin.wsUrl));
  const invoke = bridge.invoke.bind(bridge);
  const listen = bridge.listen.bind(bridge);
  const app = new AppStore(createBackend(invoke, listen), createBus(listen), { dayWatch: false });
  app.ui.gotoDate(DAY);
  await app.start();
  await until(() => app.transcript.lines.length === 3 && standin.calls.some((c) => c.cmd === 'get_config'));
  const first = (cmd: string) => standin.calls.find((c) => c.cmd === cmd)?.args;
  assert.deepEqual(first('load_transcript'), { date: DAY });
  assert.deepEqual(first('load_minimap'), { date: DAY, bucketCount: 240 });
  assert.deepEqual(first('calendar_list_accounts'), {});
  // No span: no summaries to ask for.
  assert.equal(first('agent_span_summaries'), undefined);

  // A live line with 9 fraction digits, then its update written with +00:00.
  standin.reset({ ...standin.table });
  const t = rfc(at(3), '.123456789');
  standin.push('transcript:line', { t, d: 700, text: 'live' });
  standin.push('transcript:line_updated', { t: rfc(at(3), '.123456789', '+00:00'), d: 1400, text: 'live and longer' });
  await until(() => app.transcript.lines.at(-1)?.text === 'live and longer' && standin.calls.length > 0);
  assert.equal(app.transcript.lines.at(-1)?.t, t);
  assert.deepEqual(standin.calls, [{ cmd: 'load_minimap', args: { date: DAY, bucketCount: 240 } }]);

  // Select the live line and the one before, save; pause for 15 minutes.
  app.transcript.selection.clickLine(2);
  app.transcript.selection.clickLine(3);
  await app.activeSpan.save();
  await app.capture.pauseFor(15);
  assert.deepEqual(
    standin.calls.filter((c) => c.cmd === 'save_span' || c.cmd === 'capture_pause'),
    [
      { cmd: 'save_span', args: { start: day[2].t, end: t, title: `Dec 12, 2026, 10:02 AM – 10:03 AM`, notes: '' } },
      { cmd: 'capture_pause', args: { untilMs: 900_000 } },
    ],
  );
  assert.equal(app.transcript.selection.hasSelection, false);
  assert.equal(app.capture.isPaused, true);
});
