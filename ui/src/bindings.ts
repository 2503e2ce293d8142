// The command binding `backend` (one camelCase method per back-end command, plus the shell
// services the update store needs) and the event binding `bus` (one method per event). They
// hold no state but the update handle found by the last check, and pass failures through
// unchanged: a failing command rejects with its failure text.
import type { EventHandler, Unlisten } from './bridge.ts';
import type {
  AccountStatus,
  AgentInfo,
  AgentSessionInfo,
  AgentSessionSummary,
  AgentSpanSummary,
  AgentUpdate,
  AgentsCatalog,
  AudioLevel,
  CalendarEvent,
  CaptureState,
  Config,
  ConfigPatch,
  DayKey,
  Instant,
  Model,
  ModelProgress,
  PendingSpan,
  Permissions,
  Span,
  SpanDetail,
  Status,
  StatusEvent,
  StorageInfo,
  TranscriptLine,
} from './types.ts';

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = <T = unknown>(event: string, handler: EventHandler<T>) => Promise<Unlisten>;

/** Number of slices of the day the minimap asks for. */
export const MINIMAP_BUCKETS = 240;

/** An update the shell's updater found and holds for the page. */
export interface FoundUpdate {
  version: string;
  notes: string;
  date: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
}

/** The shell's reply to "plugin:updater|check" when there is a newer version. */
interface UpdaterCheckReply {
  rid: number;
  version: string;
  current_version?: string;
  date?: string | null;
  body?: string | null;
}

/** Payload of the shell's "updater:progress" event during "plugin:updater|download_and_install". */
interface UpdaterProgressEvent {
  rid: number;
  kind: 'started' | 'progress' | 'finished';
  content_length?: number | null;
  chunk_length?: number;
}

export const NO_PENDING_UPDATE = 'checkForUpdate found no pending update';

function appCommands(invoke: Invoke) {
  return {
    getStatus: () => invoke<Status>('get_status'),
    permissionsCheck: () => invoke<Permissions>('permissions_check'),
    pickDirectory: () => invoke<string | null>('pick_directory'),
    listDays: () => invoke<DayKey[]>('list_days'),
  };
}

function transcriptCommands(invoke: Invoke) {
  return {
    loadTranscript: (date: DayKey) => invoke<TranscriptLine[]>('load_transcript', { date }),
    loadMinimap: (date: DayKey) =>
      invoke<number[]>('load_minimap', { date, bucketCount: MINIMAP_BUCKETS }),
    purgeRange: (start: Instant, end: Instant) => invoke<number>('purge_range', { start, end }),
    purgeDay: (date: DayKey) => invoke<number>('purge_day', { date }),
  };
}

function spanCommands(invoke: Invoke) {
  return {
    saveSpan: (start: Instant, end: Instant, title: string, eventId?: string | null) =>
      invoke<Span>('save_span', { start, end, title, notes: '', eventId: eventId ?? undefined }),
    editSpan: (id: string, title: string, notes: string) =>
      invoke<Span>('edit_span', { id, title, notes }),
    appendToSpan: (id: string, end: Instant) => invoke<unknown>('append_to_span', { id, end }),
    prependToSpan: (id: string, start: Instant) =>
      invoke<unknown>('prepend_to_span', { id, start }),
    listSpans: () => invoke<Span[]>('list_spans'),
    getSpan: (id: string) => invoke<SpanDetail | null>('get_span', { id }),
    deleteSpan: (id: string) => invoke<unknown>('delete_span', { id }),
  };
}

function storageCommands(invoke: Invoke) {
  return {
    getStorageInfo: () => invoke<StorageInfo>('get_storage_info'),
    moveStorageDir: (dir: string) => invoke<StorageInfo>('move_storage_dir', { dir }),
  };
}

function configCommands(invoke: Invoke) {
  return {
    getConfig: () => invoke<Config>('get_config'),
    setConfig: (patch: ConfigPatch) => invoke<Config>('set_config', { patch }),
  };
}

function modelCommands(invoke: Invoke) {
  return {
    listModels: () => invoke<Model[]>('list_models'),
    modelDownloaded: (name: string) => invoke<boolean>('model_downloaded', { name }),
    downloadModel: (name: string) => invoke<unknown>('download_model', { name }),
    deleteModel: (name: string) => invoke<unknown>('delete_model', { name }),
  };
}

function micCommands(invoke: Invoke) {
  return {
    listMicDevices: () => invoke<string[]>('list_mic_devices'),
  };
}

function calendarCommands(invoke: Invoke) {
  return {
    calendarListAccounts: () => invoke<AccountStatus[]>('calendar_list_accounts'),
    calendarConnect: (provider: string) =>
      invoke<AccountStatus[]>('calendar_connect', { provider }),
    calendarConnectIcs: (url: string) => invoke<AccountStatus[]>('calendar_connect_ics', { url }),
    calendarConnectCancel: () => invoke<unknown>('calendar_connect_cancel'),
    calendarDisconnect: (provider: string) =>
      invoke<AccountStatus[]>('calendar_disconnect', { provider }),
    calendarSyncNow: () => invoke<unknown>('calendar_sync_now'),
    calendarListEvents: (date: DayKey) => invoke<CalendarEvent[]>('calendar_list_events', { date }),
    calendarPending: () => invoke<PendingSpan[]>('calendar_pending'),
    calendarDiscardPending: (eventId: string) =>
      invoke<unknown>('calendar_discard_pending', { eventId }),
    calendarSavePending: (eventId: string) => invoke<unknown>('calendar_save_pending', { eventId }),
  };
}

function captureCommands(invoke: Invoke) {
  return {
    captureState: () => invoke<CaptureState>('capture_state'),
    capturePause: (untilMs: number | null) => invoke<CaptureState>('capture_pause', { untilMs }),
    captureResume: () => invoke<CaptureState>('capture_resume'),
    captureSetEventSkipped: (eventId: string, skipped: boolean) =>
      invoke<CaptureState>('capture_set_event_skipped', { eventId, skipped }),
  };
}

function agentCommands(invoke: Invoke) {
  return {
    listAgents: () => invoke<AgentInfo[]>('list_agents'),
    agentsCatalog: (refresh: boolean) => invoke<AgentsCatalog>('agents_catalog', { refresh }),
    agentSessions: (spanId: string) =>
      invoke<AgentSessionSummary[]>('agent_sessions', { spanId }),
    agentStart: (
      spanId: string,
      name: string,
      agentId: string,
      cwd: string,
      prompt: string,
      templateId: string | null,
    ) => invoke<string>('agent_start', { spanId, name, agentId, cwd, prompt, templateId }),
    agentPrompt: (spanId: string, sessionId: string, text: string) =>
      invoke<unknown>('agent_prompt', { spanId, sessionId, text }),
    agentCancel: (spanId: string, sessionId: string) =>
      invoke<unknown>('agent_cancel', { spanId, sessionId }),
    agentStop: (spanId: string, sessionId: string) =>
      invoke<unknown>('agent_stop', { spanId, sessionId }),
    agentRestart: (spanId: string, sessionId: string) =>
      invoke<unknown>('agent_restart', { spanId, sessionId }),
    agentRename: (spanId: string, sessionId: string, name: string) =>
      invoke<unknown>('agent_rename', { spanId, sessionId, name }),
    agentDelete: (spanId: string, sessionId: string) =>
      invoke<unknown>('agent_delete', { spanId, sessionId }),
    agentSession: (spanId: string, sessionId: string) =>
      invoke<AgentSessionInfo>('agent_session', { spanId, sessionId }),
    agentSpanSummaries: (spanIds: string[]) =>
      invoke<Record<string, AgentSpanSummary>>('agent_span_summaries', { spanIds }),
    agentOpenOutput: (path: string) => invoke<unknown>('agent_open_output', { path }),
    agentRevealOutput: (path: string) => invoke<unknown>('agent_reveal_output', { path }),
    agentReadOutput: (path: string) => invoke<string>('agent_read_output', { path }),
  };
}

/** Shell services of the update store, with the one piece of state: the found update. */
function shellServices(invoke: Invoke, listen: Listen) {
  let found: number | null = null;
  return {
    getAppVersion: () => invoke<string>('plugin:app|version'),

    async checkForUpdate(): Promise<FoundUpdate | null> {
      if (found !== null) {
        const rid = found;
        found = null;
        invoke('plugin:resources|close', { rid }).catch(() => {});
      }
      const reply = await invoke<UpdaterCheckReply | null>('plugin:updater|check', {});
      if (!reply) return null;
      found = reply.rid;
      return { version: reply.version, notes: reply.body ?? '', date: reply.date ?? null };
    },

    async downloadAndInstallUpdate(onProgress: (p: UpdateProgress) => void): Promise<void> {
      if (found === null) throw new Error(NO_PENDING_UPDATE);
      const rid = found;
      let total = 0;
      let downloaded = 0;
      const unlisten = await listen<UpdaterProgressEvent>('updater:progress', ({ payload }) => {
        if (payload.rid !== rid) return;
        if (payload.kind === 'started') {
          total = payload.content_length ?? 0;
        } else if (payload.kind === 'progress') {
          downloaded += payload.chunk_length ?? 0;
          onProgress({ downloaded, total });
        }
      });
      try {
        await invoke('plugin:updater|download_and_install', { rid });
        if (found === rid) found = null;
      } finally {
        void unlisten();
      }
    },

    relaunchApp: () => invoke<void>('plugin:process|restart', {}),
  };
}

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
  };
}

export type Backend = ReturnType<typeof createBackend>;

type On<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

function on<T>(listen: Listen, event: string): On<T> {
  return (handler) => listen<T>(event, (env) => handler(env.payload));
}

export function createBus(listen: Listen) {
  return {
    onStatusChanged: on<StatusEvent>(listen, 'status:changed'),
    onTranscriptLine: on<TranscriptLine>(listen, 'transcript:line'),
    onTranscriptLineUpdated: on<TranscriptLine>(listen, 'transcript:line_updated'),
    // The payload is null; the handler is called without an argument.
    onSpansChanged: (handler: () => void) => listen('spans:changed', () => handler()),
    onModelProgress: on<ModelProgress>(listen, 'model:progress'),
    onAudioLevel: on<AudioLevel>(listen, 'audio:level'),
    onCalendarPending: on<PendingSpan[]>(listen, 'calendar:pending'),
    onCalendarStatus: on<AccountStatus[]>(listen, 'calendar:status'),
    onCalendarEvents: on<DayKey>(listen, 'calendar:events'),
    onCaptureChanged: on<CaptureState>(listen, 'capture:changed'),
    onAgentUpdate: on<AgentUpdate>(listen, 'agent:update'),
  };
}

export type Bus = ReturnType<typeof createBus>;
