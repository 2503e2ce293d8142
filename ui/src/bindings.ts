// The command binding `backend` (one camelCase method per back-end command, plus the shell
// services of the update store and of the window's drag regions) and the event binding `bus`
// (one method per event), each merged from one small object per area (bindings/). They hold no
// state but the update handle found by the last check, and pass failures through unchanged: a
// failing command rejects with its failure text.
//
// `bridge.ts` (`invoke`, `listen`, the `Transport` interface). `bindings.ts` merges `backend` (one
// method per command plus the shell services) and `bus` (one method per event) from one file per
// area in `bindings/` (app, transcript and spans, storage, settings and models, capture, calendar,
// agents, updates); `types.ts` re-exports the records of `types/`, split the same way. `util.ts`
// re-exports `util/` (escaping, time and day keys, storage, links, meter).
import { agentCommands, agentEvents } from './bindings/agents.ts';
import { appCommands, statusEvents, windowServices } from './bindings/app.ts';
import { calendarCommands, calendarEvents } from './bindings/calendar.ts';
import { audioEvents, captureCommands, captureEvents, micCommands } from './bindings/capture.ts';
import type { Invoke, Listen } from './bindings/common.ts';
import { configCommands, modelCommands, modelEvents } from './bindings/settings.ts';
import { storageCommands } from './bindings/storage.ts';
import { spanCommands, spanEvents, transcriptCommands, transcriptEvents } from './bindings/transcript.ts';
import { shellServices } from './bindings/updates.ts';

export type { Invoke, Listen, On } from './bindings/common.ts';
export { MINIMAP_BUCKETS } from './bindings/transcript.ts';
export { NO_PENDING_UPDATE, UPDATES_NOT_SET_UP, type FoundUpdate, type UpdateProgress } from './bindings/updates.ts';

export function createBackend(invoke: Invoke, listen: Listen) {
  return {
    ...appCommands(invoke),
    ...transcriptCommands(invoke),
    ...spanCommands(invoke),
    ...storageCommands(invoke),
    ...configCommands(invoke),
    ...modelCommands(invoke),
    ...micCommands(invoke),
    ...calendarCommands(invoke),
    ...captureCommands(invoke),
    ...agentCommands(invoke),
    ...shellServices(invoke, listen),
    ...windowServices(invoke),
  };
}

export type Backend = ReturnType<typeof createBackend>;

export function createBus(listen: Listen) {
  return {
    ...statusEvents(listen),
    ...transcriptEvents(listen),
    ...spanEvents(listen),
    ...modelEvents(listen),
    ...audioEvents(listen),
    ...calendarEvents(listen),
    ...captureEvents(listen),
    ...agentEvents(listen),
  };
}

export type Bus = ReturnType<typeof createBus>;
