// Coding agents: their definitions and prompt templates (kept in the settings), the agent list
// and the detection catalog, sessions, their events and the updates they stream.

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

/** An agent of `list_agents`: built-ins first (with their glyph), then the custom ones. */
export interface AgentInfo extends AgentDef {
  builtin: boolean;
  logo: string;
}

/** The detection result of one built-in agent. */
export interface CatalogEntryStatus {
  id: string;
  name: string;
  logo: string;
  command: string;
  args: string[];
  detect_command: string[];
  auth_command: string[] | null;
  needs_npx: boolean;
  installed: boolean;
  version: string | null;
  authenticated?: boolean | null;
}

export interface AgentsCatalog {
  entries: CatalogEntryStatus[];
  npx_ok: boolean;
}

export type SessionState = 'starting' | 'running' | 'idle' | 'error' | 'dead';

export interface AgentSessionSummary {
  id: string;
  name: string;
  status: SessionState;
  outputs: string[];
}

export interface AgentSpanSummary {
  sessions: AgentSessionSummary[];
}

export interface PlanEntry {
  content: string;
  status: 'pending' | 'in_progress' | 'completed';
}

/**
 * One event of a session, tagged by `type`: "status" (`state`, `error`), "user_message",
 * "message_chunk" and "thought_chunk" (`text`), "tool_call" and "tool_call_update" (`id`,
 * `title`, `kind`, `status`, `locations`, `shell_writes`, `raw_input`, `raw_output`), "plan"
 * (`entries`), "write_file" (`path`), "queue_cleared" (`prompts`), "session_info" (`name`), and
 * types the page passes through unread.
 */
export interface AgentEvent {
  type: string;
  state?: SessionState;
  error?: string;
  text?: string;
  id?: string;
  title?: string;
  kind?: string;
  status?: string;
  locations?: string[];
  shell_writes?: string[];
  raw_input?: unknown;
  raw_output?: unknown;
  entries?: PlanEntry[];
  path?: string;
  prompts?: string[];
  name?: string;
  [key: string]: unknown;
}

/** A logged event with the time it happened. */
export type TimedAgentEvent = AgentEvent & { at: string };

export interface AgentSessionInfo {
  status: SessionState;
  agent_id: string | null;
  name: string;
  events: TimedAgentEvent[];
  queue: string[];
  can_resume: boolean;
  cwd: string | null;
}

export interface AgentUpdate {
  span_id: string;
  session_id: string;
  at: string;
  event: AgentEvent;
}
