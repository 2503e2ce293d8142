// Coding agents and their sessions: commands and the update event.
import type {
  AgentInfo,
  AgentSessionInfo,
  AgentSessionSummary,
  AgentSpanSummary,
  AgentUpdate,
  AgentsCatalog,
} from '../types.ts';
import { on, type Invoke, type Listen } from './common.ts';

export function agentCommands(invoke: Invoke) {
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

export function agentEvents(listen: Listen) {
  return {
    onAgentUpdate: on<AgentUpdate>(listen, 'agent:update'),
  };
}
