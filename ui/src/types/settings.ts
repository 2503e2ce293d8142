// The user's settings as the back end stores them.
import type { AgentDef, AgentTemplate } from './agents.ts';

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
