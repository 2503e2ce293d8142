import { makeAutoObservable, observableRef, runInAction } from 'mobx';

import type { Backend } from '../bindings.ts';
import { text } from '../texts.ts';
import type { AgentDef, AgentTemplate, AgentsCatalog, Config, ConfigPatch, StorageInfo } from '../types.ts';
import { defaultMcpPort } from '../util/links.ts';
import { Latest } from './latest.ts';
import { OpRunner } from './op_runner.ts';
import { Signal } from './signal.ts';

type SettingsBackend = Pick<
  Backend,
  'getConfig' | 'setConfig' | 'listMicDevices' | 'getStorageInfo' | 'moveStorageDir' | 'pickDirectory' | 'agentsCatalog'
>;

export type SettingsSection = 'general' | 'audio' | 'transcription' | 'recording' | 'calendar' | 'agents' | 'templates';

/** The agent form of the settings view, as typed. */
export interface AgentForm {
  name: string;
  command: string;
  env: string;
}

/** The template form of the settings view, as typed. */
export interface TemplateForm {
  name: string;
  description: string;
  agentId: string;
  cwd: string;
  instructions: string;
}

/** What the settings store asks of the stores it refreshes. */
interface StatusReload {
  load(): Promise<void>;
}
interface ModelsReload {
  load(): Promise<void>;
}
interface CalendarReset {
  resetConnectFlow(): void;
  loadAccounts(): Promise<void>;
}
/** The agents store reads its lists again after the settings changed them. */
export interface AgentListsReload {
  reloadAgents(): Promise<void>;
  reloadTemplates(): Promise<void>;
}

/** The fields of a custom agent from its form: the command line split on blanks, no quoting. */
export function agentFields(form: AgentForm): Omit<AgentDef, 'id'> {
  const words = form.command.trim().split(/\s+/).filter(Boolean);
  return { name: form.name.trim(), command: words[0] ?? '', args: words.slice(1), env: envPairs(form.env) };
}

/** Environment lines "NAME=value" (trimmed; lines without "=" dropped; split at the first "="). */
export function envPairs(textBlock: string): [string, string][] {
  return textBlock
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l.includes('='))
    .map((l) => {
      const at = l.indexOf('=');
      return [l.slice(0, at), l.slice(at + 1)];
    });
}

function templateFields(form: TemplateForm): Omit<AgentTemplate, 'id' | 'enabled'> {
  return {
    name: form.name.trim(),
    description: form.description.trim(),
    agent_id: form.agentId,
    cwd: form.cwd,
    instructions: form.instructions.trim() || text('agents.defaultInstructions'),
  };
}

/** The settings as last read, the dialog's lists and section, and the one writer of settings. */
export class SettingsStore {
  cfg: Config | null = null;
  devices: string[] = [];
  storage: StorageInfo | null = null;
  readonly moveOp = new OpRunner();
  section: SettingsSection = 'general';
  catalog: AgentsCatalog | null = null;
  readonly catalogOp = new OpRunner();
  catalogFetched = false;
  readonly loaded = new Signal<void>();
  readonly show = new Signal<void>();
  private readonly backend: SettingsBackend;
  private readonly status: StatusReload;
  private readonly models: ModelsReload;
  private readonly calendar: CalendarReset;
  private readonly agents: AgentListsReload | null;
  readonly #open = new Latest();
  #reading: Promise<Config> | null = null;

  constructor(
    backend: SettingsBackend,
    status: StatusReload,
    models: ModelsReload,
    calendar: CalendarReset,
    agents: AgentListsReload | null = null,
  ) {
    this.backend = backend;
    this.status = status;
    this.models = models;
    this.calendar = calendar;
    this.agents = agents;
    makeAutoObservable<this, 'backend' | 'status' | 'models' | 'calendar' | 'agents'>(
      this,
      {
        backend: false,
        status: false,
        models: false,
        calendar: false,
        agents: false,
        moveOp: false,
        catalogOp: false,
        loaded: false,
        show: false,
        devices: observableRef,
        storage: observableRef,
        catalog: observableRef,
      },
      { autoBind: true },
    );
  }

  get mcpUrl(): string {
    return `http://127.0.0.1:${this.cfg?.mcp_port ?? defaultMcpPort}/mcp`;
  }

  setSection(section: SettingsSection): void {
    this.section = section;
    if (section === 'agents') void this.loadCatalog();
  }

  async loadCatalog(): Promise<void> {
    const catalog = await this.catalogOp.run('agents_catalog', () => this.backend.agentsCatalog(!this.catalogFetched));
    if (!catalog) return;
    runInAction(() => {
      this.catalog = catalog;
      this.catalogFetched = true;
    });
  }

  openDialog(section: SettingsSection = 'general'): void {
    this.setSection(section);
    this.show.emit();
    void this.open();
  }

  /** Reads everything the dialog shows; stores it only when every read succeeded. */
  async open(): Promise<void> {
    this.calendar.resetConnectFlow();
    this.moveOp.reset();
    const current = this.#open.begin();
    let cfg: Config;
    let devices: string[];
    let storage: StorageInfo;
    try {
      [cfg, devices, storage] = await Promise.all([
        this.backend.getConfig(),
        this.backend.listMicDevices().catch(() => ['default']),
        this.backend.getStorageInfo(),
        this.models.load(),
        this.calendar.loadAccounts(),
      ]);
    } catch {
      return;
    }
    if (!current()) return;
    runInAction(() => {
      this.cfg = cfg;
      this.devices = devices;
      this.storage = storage;
    });
    this.loaded.emit();
  }

  async pickDirectory(): Promise<string | null> {
    try {
      return await this.backend.pickDirectory();
    } catch (e) {
      console.error('pick_directory failed', e);
      return null;
    }
  }

  async moveStorage(dir: string): Promise<void> {
    const info = await this.moveOp.run('move_storage_dir', () => this.backend.moveStorageDir(dir));
    if (!info) return;
    runInAction(() => {
      this.storage = info;
    });
  }

  /**
   * The settings a list edit builds on: the local copy, read first when the dialog was never
   * opened, so an edit never replaces the stored list with one built from nothing.
   */
  private async settings(): Promise<Config> {
    if (this.cfg) return this.cfg;
    this.#reading ??= this.backend.getConfig().finally(() => {
      this.#reading = null;
    });
    const cfg = await this.#reading;
    runInAction(() => {
      this.cfg ??= cfg;
    });
    return this.cfg!;
  }

  /** Sends a settings list changed by `edit`, built on the stored list. */
  private async editList<K extends 'agents' | 'agent_templates'>(key: K, edit: (list: Config[K]) => Config[K]): Promise<void> {
    const cfg = await this.settings();
    await this.applyPatch({ [key]: edit(cfg[key] ?? []) });
  }

  addAgent(form: AgentForm): Promise<void> {
    const agent: AgentDef = { id: `agent-${crypto.randomUUID()}`, ...agentFields(form) };
    return this.editList('agents', (list) => [...list, agent]);
  }

  updateAgent(id: string, form: AgentForm): Promise<void> {
    return this.patchAgent(id, (a) => ({ ...a, ...agentFields(form) }));
  }

  patchAgent(id: string, change: (a: AgentDef) => AgentDef): Promise<void> {
    return this.editList('agents', (list) => list.map((a) => (a.id === id ? change(a) : a)));
  }

  removeAgent(id: string): Promise<void> {
    return this.editList('agents', (list) => list.filter((a) => a.id !== id));
  }

  addTemplate(form: TemplateForm): Promise<void> {
    const template: AgentTemplate = { id: `tpl-${crypto.randomUUID()}`, ...templateFields(form), enabled: true };
    return this.editList('agent_templates', (list) => [...list, template]);
  }

  updateTemplate(id: string, form: TemplateForm): Promise<void> {
    return this.patchTemplate(id, (t) => ({ ...t, ...templateFields(form) }));
  }

  patchTemplate(id: string, change: (t: AgentTemplate) => AgentTemplate): Promise<void> {
    return this.editList('agent_templates', (list) => list.map((t) => (t.id === id ? change(t) : t)));
  }

  removeTemplate(id: string): Promise<void> {
    return this.editList('agent_templates', (list) => list.filter((t) => t.id !== id));
  }

  setTemplateEnabled(id: string, enabled: boolean): Promise<void> {
    return this.patchTemplate(id, (t) => ({ ...t, enabled }));
  }

  /**
   * The one writer of settings: merges the patch into the local copy at once, sends it, then
   * reloads the status, and the agent lists when it changed them. A failure reads the settings
   * again (the local merge was wrong) and reaches the caller.
   */
  async applyPatch(patch: ConfigPatch): Promise<void> {
    if (this.cfg) this.cfg = { ...this.cfg, ...patch };
    try {
      await this.backend.setConfig(patch);
    } catch (e) {
      if (this.cfg) {
        try {
          const cfg = await this.backend.getConfig();
          runInAction(() => {
            this.cfg = cfg;
          });
        } catch (again) {
          console.error('get_config failed', again);
        }
      }
      throw e;
    }
    void this.status.load();
    if (patch.agents !== undefined) void this.agents?.reloadAgents();
    if (patch.agent_templates !== undefined) void this.agents?.reloadTemplates();
  }
}
