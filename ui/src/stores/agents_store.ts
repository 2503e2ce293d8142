import { makeAutoObservable, observable, observableRef, runInAction, type ObservableMap } from 'mobx';

import type { Backend } from '../bindings.ts';
import type {
  AgentEvent,
  AgentInfo,
  AgentSessionInfo,
  AgentSessionSummary,
  AgentSpanSummary,
  AgentTemplate,
  AgentUpdate,
  AgentsCatalog,
  Config,
} from '../types.ts';
import { applyEvent, ConversationChanges, foldEvent, type RememberedCall, type SessionRecord } from './agent_events.ts';
import { OpRunner } from './op_runner.ts';
import { Signal } from './signal.ts';

type AgentsBackend = Pick<
  Backend,
  | 'listAgents'
  | 'agentsCatalog'
  | 'getConfig'
  | 'agentSessions'
  | 'agentSession'
  | 'agentSpanSummaries'
  | 'agentStart'
  | 'agentPrompt'
  | 'agentRestart'
  | 'agentCancel'
  | 'agentStop'
  | 'agentRename'
  | 'agentDelete'
  | 'pickDirectory'
  | 'agentOpenOutput'
  | 'agentRevealOutput'
  | 'agentReadOutput'
>;

export type SubmitKind = 'start' | 'resume' | 'prompt';

function logFailure(name: string) {
  return (e: unknown) => console.error(`${name} failed`, e);
}

/**
 * Coding agents and sessions: the agent list and catalog, templates and the choices for a new
 * session, the one session the span panel shows (built from its events), and a summary of every
 * session of every span the page knows.
 */
export class AgentsStore {
  agents: AgentInfo[] = [];
  catalog: AgentsCatalog | null = null;
  templates: AgentTemplate[] = [];
  session: SessionRecord | null = null;
  viewSpanId: string | null = null;
  viewSessionId: string | null = null;
  draftAgentId: string | null = null;
  draftCwd: string | null = null;
  recentCwds: string[] = [];
  cancelRequested = false;
  /** Raised by every event applied to the open conversation, so a view can follow it cheaply. */
  conversationRevision = 0;
  /** The entry of the open conversation each of those events touched (not observed). */
  readonly conversationChanges = new ConversationChanges();
  summaries: ObservableMap<string, AgentSpanSummary> = observable.map();
  readonly promptOp = new OpRunner();
  readonly triggerOp = new OpRunner();
  readonly outputOp = new OpRunner();
  readonly queueRestored = new Signal<string[]>();
  readonly deletedSessions = new Set<string>();
  readonly seenCalls = new Map<string, Map<string, RememberedCall>>();
  private readonly backend: AgentsBackend;

  constructor(backend: AgentsBackend) {
    this.backend = backend;
    makeAutoObservable<this, 'backend'>(
      this,
      {
        backend: false,
        promptOp: false,
        triggerOp: false,
        outputOp: false,
        queueRestored: false,
        deletedSessions: false,
        seenCalls: false,
        conversationChanges: false,
        agents: observableRef,
        catalog: observableRef,
      },
      { autoBind: true },
    );
  }

  get availableAgents(): AgentInfo[] {
    const entries = this.catalog?.entries ?? [];
    return this.agents.filter((a) => {
      if (!a.builtin) return true;
      const entry = entries.find((e) => e.id === a.id);
      return !entry || (entry.installed && entry.authenticated !== false);
    });
  }

  get enabledTemplates(): AgentTemplate[] {
    return this.templates.filter((t) => t.enabled);
  }

  get draftAgent(): AgentInfo | null {
    return this.agents.find((a) => a.id === this.draftAgentId) ?? null;
  }

  get submitKind(): SubmitKind {
    if (!this.session) return 'start';
    return this.session.status === 'dead' ? 'resume' : 'prompt';
  }

  get activeSessionEnded(): boolean {
    return this.session !== null && this.session.status === 'dead' && !this.session.canResume;
  }

  get currentPlan(): AgentEvent['entries'] | null {
    const plan = this.session?.events.findLast((e) => e.type === 'plan');
    return plan?.entries ?? null;
  }

  async loadDefaults(): Promise<void> {
    await Promise.all([this.loadAgents(), this.loadCatalog()]);
    let cfg: Config;
    try {
      cfg = await this.backend.getConfig();
    } catch (e) {
      logFailure('get_config')(e);
      return;
    }
    runInAction(() => {
      this.recentCwds = cfg.recent_cwds ?? [];
      this.draftCwd = cfg.last_cwd ?? null;
      this.templates = cfg.agent_templates ?? [];
      this.draftAgentId = this.pickDraftAgent(cfg.last_agent_id ?? null);
    });
  }

  /** The wanted agent when it is available, else the first available one, else null. */
  private pickDraftAgent(wanted: string | null): string | null {
    const available = this.availableAgents;
    if (wanted !== null && available.some((a) => a.id === wanted)) return wanted;
    return available[0]?.id ?? null;
  }

  async loadAgents(): Promise<void> {
    try {
      const list = await this.backend.listAgents();
      runInAction(() => {
        this.agents = list;
      });
    } catch (e) {
      logFailure('list_agents')(e);
    }
  }

  async loadCatalog(): Promise<void> {
    try {
      const catalog = await this.backend.agentsCatalog(false);
      runInAction(() => {
        this.catalog = catalog;
      });
    } catch (e) {
      logFailure('agents_catalog')(e);
    }
  }

  /**
   * Reads the agent list and the templates again after the settings changed them, so the
   * composer and the panel hero show the change; a draft agent that is gone is replaced, and
   * the first agent added while there was none becomes the draft agent.
   */
  async reloadAgents(): Promise<void> {
    await this.loadAgents();
    runInAction(() => {
      if (this.draftAgentId === null || !this.availableAgents.some((a) => a.id === this.draftAgentId)) {
        this.draftAgentId = this.pickDraftAgent(null);
      }
    });
  }

  async reloadTemplates(): Promise<void> {
    try {
      const cfg = await this.backend.getConfig();
      runInAction(() => {
        this.templates = cfg.agent_templates ?? [];
      });
    } catch (e) {
      logFailure('get_config')(e);
    }
  }

  setDraftAgent(id: string): void {
    this.draftAgentId = id;
  }

  setDraftCwd(path: string): void {
    this.draftCwd = path;
    if (!this.recentCwds.includes(path)) this.recentCwds.unshift(path);
  }

  newSession(): void {
    this.session = null;
    this.viewSessionId = null;
    this.cancelRequested = false;
  }

  /** A session's reply, or null (logged) when it failed. */
  private async sessionInfo(spanId: string, sessionId: string): Promise<AgentSessionInfo | null> {
    try {
      return await this.backend.agentSession(spanId, sessionId);
    } catch (e) {
      logFailure('agent_session')(e);
      return null;
    }
  }

  /** A record built from a session's reply, its logged events applied in order. */
  private recordOf(spanId: string, sessionId: string, info: AgentSessionInfo): SessionRecord {
    const record: SessionRecord = {
      spanId,
      sessionId,
      status: info.status,
      agentId: info.agent_id,
      name: info.name,
      canResume: info.can_resume,
      cwd: info.cwd,
      events: [],
    };
    for (const logged of info.events ?? []) {
      const { at, ...event } = logged;
      applyEvent(record, at, event);
    }
    return record;
  }

  async openForSpan(spanId: string): Promise<void> {
    this.viewSpanId = spanId;
    this.viewSessionId = null;
    this.session = null;
    this.cancelRequested = false;
    let last: AgentSessionSummary | undefined;
    try {
      last = (await this.backend.agentSessions(spanId)).at(-1);
    } catch (e) {
      logFailure('agent_session')(e);
      return;
    }
    if (!last || this.viewSpanId !== spanId || this.viewSessionId !== null) return;
    const sessionId = last.id;
    const info = await this.sessionInfo(spanId, sessionId);
    if (!info) return;
    runInAction(() => {
      // Unless another span, or a session of this one, was opened meanwhile.
      if (this.viewSpanId !== spanId || (this.viewSessionId !== null && this.viewSessionId !== sessionId)) return;
      this.viewSessionId = sessionId;
      this.session = this.recordOf(spanId, sessionId, info);
    });
  }

  async openSession(spanId: string, sessionId: string): Promise<void> {
    this.viewSpanId = spanId;
    this.viewSessionId = sessionId;
    this.session = null;
    this.cancelRequested = false;
    const info = await this.sessionInfo(spanId, sessionId);
    if (!info) return;
    runInAction(() => {
      if (this.viewSpanId === spanId && this.viewSessionId === sessionId) {
        this.session = this.recordOf(spanId, sessionId, info);
      }
    });
  }

  async loadSummaries(spanIds: string[]): Promise<void> {
    if (spanIds.length === 0) {
      this.summaries.clear();
      return;
    }
    try {
      const reply = await this.backend.agentSpanSummaries(spanIds);
      runInAction(() => {
        this.summaries.replace(reply);
      });
    } catch (e) {
      logFailure('agent_span_summaries')(e);
    }
  }

  handleUpdate(u: AgentUpdate): void {
    if (this.deletedSessions.has(u.session_id)) return;
    this.foldSummary(u.span_id, u.session_id, u.event);
    if (u.span_id !== this.viewSpanId) return;
    if (this.session && this.session.sessionId !== u.session_id) return;
    if (this.viewSessionId !== null && this.viewSessionId !== u.session_id) return;
    if (!this.session) {
      this.viewSessionId = u.session_id;
      const summary = this.summaries.get(u.span_id)?.sessions.find((s) => s.id === u.session_id);
      this.session = {
        spanId: u.span_id,
        sessionId: u.session_id,
        status: 'starting',
        agentId: null,
        name: summary?.name ?? '',
        canResume: false,
        cwd: null,
        events: [],
      };
    }
    const record = this.session;
    const event = u.event;
    if (event.type === 'status' && event.state) {
      record.status = event.state;
      if (event.state !== 'running') this.cancelRequested = false;
      if (event.state === 'dead') void this.refreshCanResume(record.spanId, record.sessionId);
    }
    if (event.type === 'queue_cleared' && event.prompts?.length) this.queueRestored.emit(event.prompts);
    this.conversationChanges.add(applyEvent(record, u.at, event));
    this.conversationRevision++;
  }

  summaryEntry(spanId: string, sessionId: string): AgentSessionSummary {
    let span = this.summaries.get(spanId);
    if (!span) {
      this.summaries.set(spanId, { sessions: [] });
      span = this.summaries.get(spanId)!;
    }
    let entry = span.sessions.find((s) => s.id === sessionId);
    if (!entry) {
      span.sessions.push({ id: sessionId, name: '', status: 'starting', outputs: [] });
      entry = span.sessions.at(-1)!;
    }
    return entry;
  }

  /** Follows the back end's rule for a session's files on the live stream. */
  foldSummary(spanId: string, sessionId: string, event: AgentEvent): void {
    let calls = this.seenCalls.get(sessionId);
    if (!calls) this.seenCalls.set(sessionId, (calls = new Map()));
    foldEvent(calls, () => this.summaryEntry(spanId, sessionId), event);
  }

  /** Starts a session from the composer's message; true when started. */
  startDraft(text: string): Promise<boolean> {
    if (this.viewSpanId === null || this.draftAgentId === null || this.draftCwd === null) return Promise.resolve(false);
    return this.triggerManual(this.viewSpanId, this.draftAgentId, this.draftCwd, text, '', null);
  }

  startFromTemplate(t: AgentTemplate): Promise<boolean> {
    if (this.viewSpanId === null) return Promise.resolve(false);
    return this.triggerManual(this.viewSpanId, t.agent_id, t.cwd, t.instructions, t.name, t.id);
  }

  async triggerManual(
    spanId: string,
    agentId: string,
    cwd: string,
    prompt: string,
    name: string,
    templateId: string | null,
  ): Promise<boolean> {
    const sessionId = await this.triggerOp.run('agent_start', () =>
      this.backend.agentStart(spanId, name, agentId, cwd, prompt, templateId),
    );
    if (sessionId === undefined) return false;
    runInAction(() => {
      this.summaryEntry(spanId, sessionId).name = name;
      if (this.viewSpanId === spanId) {
        this.viewSessionId = sessionId;
        this.session = { spanId, sessionId, status: 'starting', agentId, name, canResume: false, cwd, events: [] };
      }
    });
    return true;
  }

  private openIds(): { spanId: string; sessionId: string } | null {
    const spanId = this.session?.spanId ?? this.viewSpanId;
    const sessionId = this.session?.sessionId ?? this.viewSessionId;
    return spanId !== null && sessionId !== null ? { spanId, sessionId } : null;
  }

  /** Sends a message to the open session; true when the back end took it. */
  async prompt(text: string): Promise<boolean> {
    const ids = this.openIds();
    if (!ids) return false;
    this.cancelRequested = false;
    const sent = await this.promptOp.run('agent_prompt', async () => {
      await this.backend.agentPrompt(ids.spanId, ids.sessionId, text);
      return true;
    });
    return sent === true;
  }

  /** Restarts the open ended session and sends the message; true when both succeeded. */
  async resumeWith(text: string): Promise<boolean> {
    const ids = this.openIds();
    if (!ids) return false;
    this.cancelRequested = false;
    const sent = await this.promptOp.run('agent_resume', async () => {
      await this.backend.agentRestart(ids.spanId, ids.sessionId);
      await this.backend.agentPrompt(ids.spanId, ids.sessionId, text);
      return true;
    });
    return sent === true;
  }

  async cancel(): Promise<void> {
    const { viewSpanId: spanId, viewSessionId: sessionId } = this;
    if (spanId === null || sessionId === null) return;
    this.cancelRequested = true;
    await this.backend.agentCancel(spanId, sessionId).catch(logFailure('agent_cancel'));
  }

  async forceStop(): Promise<void> {
    const { viewSpanId: spanId, viewSessionId: sessionId } = this;
    if (spanId === null || sessionId === null) return;
    this.cancelRequested = false;
    await this.backend.agentStop(spanId, sessionId).catch(logFailure('agent_stop'));
  }

  async refreshCanResume(spanId: string, sessionId: string): Promise<void> {
    const info = await this.sessionInfo(spanId, sessionId);
    if (!info) return;
    runInAction(() => {
      const s = this.session;
      if (s && s.spanId === spanId && s.sessionId === sessionId) s.canResume = info.can_resume;
    });
  }

  async renameSession(spanId: string, sessionId: string, name: string): Promise<void> {
    const wanted = name.trim();
    if (!wanted) return;
    const entry = this.summaryEntry(spanId, sessionId);
    const before = entry.name;
    const open = this.session;
    const isOpen = open !== null && open.spanId === spanId && open.sessionId === sessionId;
    const openBefore = isOpen ? open.name : '';
    entry.name = wanted;
    if (isOpen) open.name = wanted;
    try {
      await this.backend.agentRename(spanId, sessionId, wanted);
    } catch (e) {
      logFailure('agent_rename')(e);
      runInAction(() => {
        this.summaryEntry(spanId, sessionId).name = before;
        if (isOpen) open.name = openBefore;
      });
    }
  }

  async deleteSession(spanId: string, sessionId: string): Promise<void> {
    try {
      await this.backend.agentDelete(spanId, sessionId);
    } catch (e) {
      logFailure('agent_delete')(e);
      return;
    }
    this.deletedSessions.add(sessionId);
    this.seenCalls.delete(sessionId);
    runInAction(() => {
      const span = this.summaries.get(spanId);
      if (span) {
        span.sessions = span.sessions.filter((s) => s.id !== sessionId);
        if (span.sessions.length === 0) this.summaries.delete(spanId);
      }
      if (this.viewSessionId !== sessionId) return;
      const rest = this.summaries.get(spanId)?.sessions.at(-1);
      if (rest) void this.openSession(spanId, rest.id);
      else this.newSession();
    });
  }

  async pickDirectory(): Promise<string | null> {
    try {
      return await this.backend.pickDirectory();
    } catch (e) {
      logFailure('pick_directory')(e);
      return null;
    }
  }

  async openOutput(path: string): Promise<void> {
    await this.outputOp.run('agent_open_output', () => this.backend.agentOpenOutput(path));
  }

  async revealOutput(path: string): Promise<void> {
    await this.outputOp.run('agent_reveal_output', () => this.backend.agentRevealOutput(path));
  }

  readOutput(path: string): Promise<string> {
    return this.backend.agentReadOutput(path);
  }
}
