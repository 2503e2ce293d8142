// Records the back end sends and receives, with its snake_case keys. The page reads them as
// plain JSON objects and never turns them into classes.

/** A local date, "YYYY-MM-DD". */
export type DayKey = string;
/** RFC 3339 text with its offset, as the back end writes a line's `t`. */
export type Instant = string;

export interface Status {
  recording: boolean;
  mic_device: string;
  system_audio: boolean;
  model: string;
  mcp_url: string;
}

export type PermissionState = 'ok' | 'denied' | 'unknown';
export interface Permissions {
  mic: PermissionState;
  system_audio: PermissionState;
}

export interface TranscriptLine {
  t: Instant;
  d: number;
  text: string;
  lang?: string | null;
}

export interface Span {
  id: string;
  title: string;
  ts_start: Instant;
  ts_end: Instant;
  created_at: string;
  notes: string;
  open: boolean;
  source?: string;
  event_id?: string;
}

export interface SpanDetail {
  span: Span;
  lines: TranscriptLine[];
}

export interface StorageInfo {
  dir: string;
  display: string;
}

export interface AgentDef {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: [string, string][];
}

export interface AgentTemplate {
  id: string;
  name: string;
  description: string;
  agent_id: string;
  cwd: string;
  instructions: string;
  enabled: boolean;
}

export interface Config {
  mic_device: string;
  system_audio_enabled: boolean;
  whisper_model: string;
  whisper_language: string;
  start_at_login: boolean;
  mcp_port: number;
  calendar_auto_spans: boolean;
  agents: AgentDef[];
  agent_templates: AgentTemplate[];
  last_agent_id?: string | null;
  last_cwd?: string | null;
  recent_cwds: string[];
  skipped_events: string[];
  consent_ack: boolean;
  [key: string]: unknown;
}

export type ConfigPatch = Partial<Config>;

export interface Model {
  name: string;
  engine: 'whisper' | 'parakeet';
  repo: string;
  files: string[];
  size_mb: number;
  multilingual: boolean;
}

export interface ModelProgress {
  name: string;
  downloaded: number;
  total: number | null;
}

export interface AccountStatus {
  provider: string;
  connected: boolean;
  label?: string | null;
  enabled: boolean;
}

export interface CalendarEvent {
  provider: string;
  id: string;
  title: string;
  start: string;
  end: string;
  all_day: boolean;
  declined: boolean;
  cancelled: boolean;
  evidence: 'meeting' | 'hold' | 'unknown';
}

export interface PendingSpan {
  event_id: string;
  title: string;
  ts_start: string;
  scheduled_end: string;
}

export type Suspension =
  | { kind: 'manual'; until: string | null }
  | { kind: 'event'; until: string; event_id: string; title: string };

export interface CaptureState {
  suspended: Suspension | null;
  skipped_events: string[];
}

export interface StatusEvent {
  recording: boolean;
  error?: string;
}

export interface AudioLevel {
  level: number;
}

// Agent records: the page passes them through to its stores as they come.
export type AgentInfo = Record<string, unknown>;
export type AgentsCatalog = Record<string, unknown>;
export type AgentSessionSummary = Record<string, unknown>;
export type AgentSpanSummary = Record<string, unknown>;
export type AgentSessionInfo = Record<string, unknown>;

export interface AgentUpdate {
  span_id: string;
  session_id: string;
  at: string;
  event: { type: string; [key: string]: unknown };
}
