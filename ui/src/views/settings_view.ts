// The settings dialog, `nb-settings-view`: a column of section buttons and the open section
// (General, Audio, Transcription, Recording, Calendar, Agents, Templates), with the calendar-link
// dialog and the agent and template editing dialogs inside it. It holds no setting of its own:
// it shows the stores and every control calls an action of theirs.
import { closeButton } from '../atoms.ts';
import { html, setHtml, type Html } from '../html.ts';
import { ReactiveElement, subscribeStream, type Disposer } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { SettingsSection } from '../stores/settings_store.ts';
import { text } from '../texts.ts';
import type { AudioLevel, ConfigPatch, ModelProgress } from '../types.ts';
import { openExternal } from '../shell.ts';
import { dialogClickTarget } from '../util/dialog.ts';
import { consentUrl, docsUrl } from '../util/links.ts';
import { levelToMeter } from '../util/meter.ts';
import { confirmDialog } from './confirm_dialog.ts';
import {
  agentFormProblem,
  agentModalMarkup,
  agentsMarkup,
  readAgentForm,
  readTemplateForm,
  templateModalMarkup,
  templatesMarkup,
} from './settings_agents.ts';
import {
  audioMarkup,
  calendarMarkup,
  dayLabel,
  generalMarkup,
  icsMarkup,
  modelsMarkup,
  navMarkup,
  recordingMarkup,
  transcriptionMarkup,
  transcriptsMarkup,
  updateMarkup,
  validPort,
} from './settings_sections.ts';

/** The parts re-drawn on their own, each in its container. */
type Part = 'transcripts' | 'update' | 'models' | 'recording' | 'calendar' | 'agents' | 'templates';

export class SettingsView extends ReactiveElement<AppStore> {
  dialog: HTMLDialogElement | null = null;
  icsUrlDraft = '';
  icsDialog: HTMLDialogElement | null = null;
  agentModal: HTMLDialogElement | null = null;
  agentModalEditId: string | null = null;
  templateModal: HTMLDialogElement | null = null;
  templateModalEditId: string | null = null;
  progress = 0;
  unlistenProgress: Disposer | null = null;
  unlistenLevel: Disposer | null = null;

  constructor() {
    super();
    this.addEventListener('click', (e) => this.#onClick(e));
    this.addEventListener('change', (e) => this.#onChange(e));
    this.addEventListener('input', (e) => this.#onInput(e));
    this.addEventListener('keydown', (e) => this.#onKey(e));
  }

  connectedCallback(): void {
    if (!this.dialog) {
      const dialog = document.createElement('dialog');
      dialog.className = 'nb-settings-dialog';
      dialog.setAttribute('aria-label', text('app.settings'));
      dialog.addEventListener('close', () => {
        this.#closeChildren();
        this.#endSubscriptions();
      });
      this.appendChild(dialog);
      this.dialog = dialog;
    }
    super.connectedCallback();
  }

  disconnectedCallback(): void {
    this.#endSubscriptions();
    super.disconnectedCallback();
  }

  protected observe(): void {
    const root = this.store;
    const s = root.settings;
    this.#renderAll();
    this.on(s.loaded, () => this.#renderAll());
    this.on(s.show, () => {
      this.#startSubscriptions();
      if (!this.dialog!.open) this.dialog!.showModal();
    });
    this.react(
      () => s.section,
      (section) => this.#showSection(section, true),
    );
    this.#follow('transcripts', () => transcriptsMarkup(s));
    this.#follow('update', () => updateMarkup(root.update));
    this.#follow('models', () => modelsMarkup(root.models, s.cfg?.whisper_model), () => this.#paintProgress());
    this.#follow('recording', () => recordingMarkup(root.capture, root.calendar, root.ui.date));
    this.#follow('calendar', () => calendarMarkup(s, root.calendar));
    this.#follow('agents', () => agentsMarkup(s));
    this.#follow('templates', () => templatesMarkup(s, root.agents));
    this.react(
      () => [root.calendar.connecting, root.calendar.connectOp.error],
      () => this.#renderIcs(),
      false,
    );
    void root.agents.loadAgents();
  }

  // ---- rendering ---------------------------------------------------------------------------------

  #parts: Partial<Record<Part, () => void>> = {};

  /** Draws a part now and whenever what it shows changes. */
  #follow(part: Part, markup: () => Html, after?: () => void): void {
    const draw = () => {
      const host = this.dialog?.querySelector(`[data-part="${part}"]`);
      if (!host) return;
      setHtml(host, markup());
      after?.();
    };
    this.#parts[part] = draw;
    this.auto(draw);
  }

  /** The whole content: navigation, every section, the close button; then the parts. */
  #renderAll(): void {
    const dialog = this.dialog!;
    this.#closeIcs();
    const s = this.store.settings;
    const section = (name: SettingsSection, inner: Html) =>
      html`<section class="nb-set-section" data-section="${name}">${inner}</section>`;
    const frame = html`${navMarkup()}
      <div class="nb-set-content">
        ${generalMarkup(s)}${audioMarkup(s)}${transcriptionMarkup(s)}
        ${section('recording', html`<div class="nb-set-part" data-part="recording"></div>`)}
        ${section('calendar', html`<div class="nb-set-part" data-part="calendar"></div>`)}
        ${section('agents', html`<div class="nb-set-part" data-part="agents"></div>`)}
        ${section('templates', html`<div class="nb-set-part" data-part="templates"></div>`)}
      </div>
      ${closeButton({ label: text('dialog.close'), classes: 'nb-set-close', attrs: { 'data-act': 'close-settings' } })}`;
    let host = dialog.querySelector<HTMLElement>(':scope > .nb-set-frame');
    if (!host) {
      host = document.createElement('div');
      host.className = 'nb-set-frame';
      dialog.prepend(host);
    }
    setHtml(host, frame);
    for (const draw of Object.values(this.#parts)) draw();
    this.#showSection(s.section, true);
  }

  #showSection(section: SettingsSection, scroll: boolean): void {
    const dialog = this.dialog;
    if (!dialog) return;
    for (const b of dialog.querySelectorAll<HTMLElement>('.nb-set-nav-btn')) {
      b.classList.toggle('is-active', b.dataset.section === section);
    }
    for (const sec of dialog.querySelectorAll<HTMLElement>('.nb-set-content > .nb-set-section')) {
      sec.hidden = sec.dataset.section !== section;
    }
    const content = dialog.querySelector<HTMLElement>('.nb-set-content');
    if (scroll && content) content.scrollTop = 0;
  }

  #paintProgress(): void {
    const name = this.store.models.downloading;
    if (name === null) return;
    for (const bar of this.dialog!.querySelectorAll<HTMLElement>('[data-progress] i')) {
      if ((bar.parentElement as HTMLElement).dataset.progress === name) bar.style.width = `${Math.round(this.progress * 100)}%`;
    }
  }

  // ---- event subscriptions while the dialog is open --------------------------------------------

  #startSubscriptions(): void {
    this.#endSubscriptions();
    const bus = this.store.bus;
    this.unlistenProgress = subscribeStream<ModelProgress>(bus.onModelProgress, (p) => this.#onProgress(p));
    this.unlistenLevel = subscribeStream<AudioLevel>(bus.onAudioLevel, (p) => this.#onLevel(p.level));
  }

  #endSubscriptions(): void {
    this.unlistenProgress?.();
    this.unlistenLevel?.();
    this.unlistenProgress = null;
    this.unlistenLevel = null;
  }

  #onProgress(p: ModelProgress): void {
    if (p.name !== this.store.models.downloading || !p.total) return;
    this.progress = p.downloaded / p.total;
    this.#paintProgress();
  }

  #onLevel(level: number): void {
    const width = `${levelToMeter(level) * 100}%`;
    for (const bar of this.dialog!.querySelectorAll<HTMLElement>('.nb-meter i')) bar.style.width = width;
  }

  // ---- child dialogs -----------------------------------------------------------------------------

  /** A child dialog inside the settings dialog; closing it removes it and calls `closed`. */
  #openChild(className: string, closed: () => void): HTMLDialogElement {
    const child = document.createElement('dialog');
    child.className = className;
    child.addEventListener('close', () => {
      child.remove();
      closed();
    });
    child.addEventListener('click', (e) => {
      if (e.target === child) child.close();
    });
    this.dialog!.appendChild(child);
    return child;
  }

  #closeChildren(): void {
    this.#closeIcs();
    this.agentModal?.close();
    this.templateModal?.close();
  }

  #closeIcs(): void {
    this.icsDialog?.close();
  }

  #openIcs(): void {
    if (this.icsDialog) return;
    this.icsUrlDraft = '';
    const child = this.#openChild('nb-set-modal nb-ics-dialog', () => {
      if (this.icsDialog === child) this.icsDialog = null;
    });
    this.icsDialog = child;
    this.#renderIcs();
    child.showModal();
    child.querySelector<HTMLInputElement>('[data-field="ics-url"]')?.focus();
  }

  #renderIcs(): void {
    const child = this.icsDialog;
    if (!child) return;
    const calendar = this.store.calendar;
    setHtml(child, icsMarkup(calendar, this.icsUrlDraft));
    if (calendar.connecting === null) child.querySelector<HTMLInputElement>('[data-field="ics-url"]')?.focus();
  }

  async #addIcs(): Promise<void> {
    const url = this.icsUrlDraft.trim();
    if (!url) return;
    if (await this.store.calendar.connectIcs(url)) {
      this.icsUrlDraft = '';
      this.#closeIcs();
    }
  }

  #openAgentModal(editId: string | null): void {
    const agent = editId === null ? null : (this.store.settings.cfg?.agents ?? []).find((a) => a.id === editId);
    if (agent === undefined || this.agentModal) return;
    const child = this.#openChild('nb-set-modal nb-agent-modal', () => {
      if (this.agentModal === child) this.agentModal = this.agentModalEditId = null;
    });
    this.agentModal = child;
    this.agentModalEditId = editId;
    setHtml(child, agentModalMarkup(agent));
    child.showModal();
    child.querySelector<HTMLInputElement>('[data-field="agent-name"]')?.focus();
  }

  async #saveAgent(): Promise<void> {
    const child = this.agentModal;
    if (!child) return;
    const form = readAgentForm(child);
    const problem = agentFormProblem(form);
    const error = child.querySelector<HTMLElement>('[data-part="agent-error"]')!;
    error.hidden = problem === null;
    error.textContent = problem?.message ?? '';
    if (problem) {
      child.querySelector<HTMLElement>(`[data-field="${problem.field}"]`)?.focus();
      return;
    }
    const settings = this.store.settings;
    const id = this.agentModalEditId;
    try {
      await (id === null ? settings.addAgent(form) : settings.updateAgent(id, form));
    } catch (e) {
      console.error('saving the agent failed', e);
      return;
    }
    if (this.agentModal === child) child.close();
  }

  #openTemplateModal(editId: string | null): void {
    const root = this.store;
    const t = editId === null ? null : (root.settings.cfg?.agent_templates ?? []).find((x) => x.id === editId);
    if (t === undefined || this.templateModal) return;
    const child = this.#openChild('nb-set-modal nb-tpl-modal', () => {
      if (this.templateModal === child) this.templateModal = this.templateModalEditId = null;
    });
    this.templateModal = child;
    this.templateModalEditId = editId;
    setHtml(child, templateModalMarkup(t, root.agents));
    child.showModal();
    child.querySelector<HTMLInputElement>('[data-field="tpl-name"]')?.focus();
  }

  async #saveTemplate(): Promise<void> {
    const child = this.templateModal;
    if (!child) return;
    const form = readTemplateForm(child);
    const settings = this.store.settings;
    const id = this.templateModalEditId;
    try {
      await (id === null ? settings.addTemplate(form) : settings.updateTemplate(id, form));
    } catch (e) {
      console.error('saving the template failed', e);
      return;
    }
    if (this.templateModal === child) child.close();
  }

  async #chooseTemplateDir(): Promise<void> {
    const child = this.templateModal;
    const dir = await this.store.agents.pickDirectory();
    const field = child?.querySelector<HTMLInputElement>('[data-field="tpl-cwd"]');
    if (dir !== null && field) field.value = dir;
  }

  // ---- actions -----------------------------------------------------------------------------------

  async #moveStorage(): Promise<void> {
    const s = this.store.settings;
    const from = s.storage?.display;
    if (!from) return;
    const dir = await s.pickDirectory();
    if (dir === null) return;
    const ok = await confirmDialog({
      message: text('settings.general.transcriptsMoveConfirm', { from, to: dir }),
      confirmLabel: text('settings.general.transcriptsMoveAction'),
    });
    if (ok) await s.moveStorage(dir);
  }

  async #purgeDay(): Promise<void> {
    const root = this.store;
    const day = root.ui.date;
    if (!(await confirmDialog({ message: text('settings.recording.purgeConfirm', { date: dayLabel(day) }) }))) return;
    await root.capture.purgeDay(day);
    await root.loadDay();
  }

  async #deleteModel(name: string): Promise<void> {
    if (await confirmDialog({ message: text('settings.model.deleteConfirm', { name }) })) await this.store.models.delete(name);
  }

  async #deleteAgent(id: string): Promise<void> {
    const s = this.store.settings;
    const agent = (s.cfg?.agents ?? []).find((a) => a.id === id);
    if (!agent) return;
    if (await confirmDialog({ message: text('settings.agents.deleteConfirm', { name: agent.name || agent.command }) })) {
      await s.removeAgent(id).catch((e) => console.error('removing the agent failed', e));
    }
  }

  async #deleteTemplate(id: string): Promise<void> {
    const s = this.store.settings;
    const t = (s.cfg?.agent_templates ?? []).find((x) => x.id === id);
    if (!t) return;
    if (await confirmDialog({ message: text('settings.templates.deleteConfirm', { name: t.name || t.description }) })) {
      await s.removeTemplate(id).catch((e) => console.error('removing the template failed', e));
    }
  }

  /** Sends a settings change; failures show nothing (the store reads the settings again). */
  #patch(patch: ConfigPatch): Promise<boolean> {
    return this.store.settings.applyPatch(patch).then(
      () => true,
      (e) => {
        console.error('set_config failed', e);
        return false;
      },
    );
  }

  async #setPort(field: HTMLInputElement): Promise<void> {
    const port = validPort(field.value);
    if (port === null) return;
    if (!(await this.#patch({ mcp_port: port }))) return;
    const code = this.dialog!.querySelector('[data-part="mcp-hint"] code');
    if (code) code.textContent = this.store.settings.mcpUrl;
  }

  // ---- events ------------------------------------------------------------------------------------

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const dialog = this.dialog!;
    const el = dialogClickTarget(dialog, e);
    if (el === 'backdrop') dialog.close();
    if (el === 'backdrop' || !el) return;
    const root = this.store;
    const id = el.dataset.id ?? '';
    const model = el.closest<HTMLElement>('[data-model]')?.dataset.model ?? '';
    switch (el.dataset.act) {
      case 'section':
        root.settings.setSection(el.dataset.section as SettingsSection);
        break;
      case 'close-settings':
        dialog.close();
        break;
      case 'close-modal':
        el.closest('dialog')?.close();
        break;
      case 'move-storage':
        void this.#moveStorage();
        break;
      case 'check-updates':
        void root.update.checkNow();
        break;
      case 'model-row':
        if (el.dataset.downloaded === 'true') void root.models.select(model).catch((err) => console.error('set_config failed', err));
        break;
      case 'model-download':
        this.progress = 0;
        void root.models.download(model);
        break;
      case 'model-delete':
        void this.#deleteModel(model);
        break;
      case 'consent-link':
        void openExternal(consentUrl);
        break;
      case 'unskip':
        void root.capture.setEventSkipped(el.dataset.key!, false);
        break;
      case 'purge-day':
        void this.#purgeDay();
        break;
      case 'sync-now':
        void root.calendar.syncNow();
        break;
      case 'cal-connect':
        void root.calendar.connect(el.dataset.provider!);
        break;
      case 'cal-disconnect':
        void root.calendar.disconnect(el.dataset.provider!);
        break;
      case 'cal-cancel':
        void root.calendar.cancelConnect();
        break;
      case 'ics-open':
        this.#openIcs();
        break;
      case 'ics-add':
        void this.#addIcs();
        break;
      case 'agent-add':
        this.#openAgentModal(null);
        break;
      case 'agent-edit':
        this.#openAgentModal(id);
        break;
      case 'agent-delete':
        void this.#deleteAgent(id);
        break;
      case 'agent-guide':
        void openExternal(docsUrl(`agent-${id}`));
        break;
      case 'agent-save':
        void this.#saveAgent();
        break;
      case 'tpl-add':
        this.#openTemplateModal(null);
        break;
      case 'tpl-edit':
        this.#openTemplateModal(id);
        break;
      case 'tpl-delete':
        void this.#deleteTemplate(id);
        break;
      case 'tpl-save':
        void this.#saveTemplate();
        break;
      case 'tpl-choose-dir':
        void this.#chooseTemplateDir();
        break;
    }
  }

  #onChange(e: Event): void {
    if (!this.hasStore) return;
    const el = e.target as HTMLInputElement | HTMLSelectElement;
    const field = el.dataset.field;
    const s = this.store.settings;
    if (field === 'tpl-enabled') {
      const id = el.closest<HTMLElement>('[data-template]')?.dataset.template;
      if (id) void s.setTemplateEnabled(id, (el as HTMLInputElement).checked).catch((err) => console.error('set_config failed', err));
      return;
    }
    const patches: Record<string, () => ConfigPatch> = {
      start_at_login: () => ({ start_at_login: (el as HTMLInputElement).checked }),
      calendar_auto_spans: () => ({ calendar_auto_spans: (el as HTMLInputElement).checked }),
      mic_device: () => ({ mic_device: el.value }),
      whisper_language: () => ({ whisper_language: el.value }),
    };
    if (field !== 'mcp_port' && (field === undefined || !(field in patches))) return;
    if (s.cfg === null) {
      // Nothing is sent before the settings are read; the control shows them again.
      if (el instanceof HTMLInputElement && el.type === 'checkbox') el.checked = false;
      return;
    }
    if (field === 'mcp_port') void this.#setPort(el as HTMLInputElement);
    else void this.#patch(patches[field!]());
  }

  #onInput(e: Event): void {
    const el = e.target as HTMLInputElement;
    if (el.dataset.field !== 'ics-url' || !this.icsDialog) return;
    this.icsUrlDraft = el.value;
    const add = this.icsDialog.querySelector<HTMLButtonElement>('[data-act="ics-add"]');
    if (add) add.disabled = el.value.trim() === '';
  }

  #onKey(e: KeyboardEvent): void {
    const el = e.target as HTMLElement;
    if (e.key === 'Enter' && el.dataset.field === 'ics-url' && this.hasStore) {
      e.preventDefault();
      void this.#addIcs();
    }
  }
}

if (!customElements.get('nb-settings-view')) customElements.define('nb-settings-view', SettingsView);
