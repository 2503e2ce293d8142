// Coding agents: their definitions and prompt templates (kept in the settings), the catalog,
// sessions and the updates they stream.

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
