// The settings dialog, `nb-settings-view`: a column of section buttons and the open section
// (General, Audio, Transcription, Recording, Calendar, Agents, Templates), with the calendar-link
// dialog and the agent and template editing dialogs inside it. It holds no setting of its own:
// it shows the stores and every control calls an action of theirs. Each section's markup and the
// handlers of its buttons live in a file of that section's own (listed in settings_sections.ts);
// this view draws them, routes the clicks and sends the settings fields' changes.
//
// Settings (`views/settings_view.ts`: the element, its events and child dialogs; each section's
// markup and click handlers in a file of its own, listed in `settings_sections.ts`): one modal dialog with the sections; the parts
// that change on their own (transcripts row, model list, Recording, Calendar, Agents, Templates,
// the calendar-link dialog) each follow their own reaction, the rest is drawn at every `loaded`.
// "model:progress" and "audio:level" are followed only while it is open. The version row waits for
// the update store. The agent dialog refuses an empty command and an environment line without a
// name (the message shows in the dialog); a template whose agent is gone keeps its stored id as a
// choice. Dictionary texts placed as markup go through `textWithCode` (html.ts): escaped whole,
// only `<code>` survives, placeholders become code.
import { closeButton } from '../atoms.ts';
import { html, setHtml, type Html } from '../html.ts';
import { ReactiveElement, subscribeStream, type Disposer } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { SettingsSection } from '../stores/settings_store.ts';
import { text } from '../texts.ts';
import type { AudioLevel, ConfigPatch, ModelProgress } from '../types.ts';
import { dialogClickTarget } from '../util/dialog.ts';
import { confirmDialog, type ConfirmOptions } from './confirm_dialog.ts';
import { levelToMeter } from '../util/meter.ts';
import { agentsClicks, agentsMarkup, templatesClicks, templatesMarkup } from './settings_agents.ts';
import { audioMarkup } from './settings_audio.ts';
import { addIcs, calendarClicks, calendarMarkup, renderIcs } from './settings_calendar.ts';
import { generalClicks, generalMarkup, transcriptsMarkup, updateMarkup, validPort } from './settings_general.ts';
import { recordingClicks, recordingMarkup } from './settings_recording.ts';
import { navMarkup, type Clicks } from './settings_sections.ts';
import { modelsMarkup, transcriptionClicks, transcriptionMarkup } from './settings_transcription.ts';

/** What a click on a section's control does, every section's handlers together. */
const CLICKS: Clicks = {
  ...generalClicks,
  ...transcriptionClicks,
  ...recordingClicks,
  ...calendarClicks,
  ...agentsClicks,
  ...templatesClicks,
};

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
      () => renderIcs(this),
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
  openChild(className: string, closed: () => void): HTMLDialogElement {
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

  /** Asks the user to confirm (the confirmation dialog); true when confirmed. */
  confirm(options: ConfirmOptions): Promise<boolean> {
    return confirmDialog(options);
  }

  #closeChildren(): void {
    this.#closeIcs();
    this.agentModal?.close();
    this.templateModal?.close();
  }

  #closeIcs(): void {
    this.icsDialog?.close();
  }

  // ---- settings changes -----------------------------------------------------------------------------------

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
    const act = el.dataset.act;
    switch (act) {
      case 'section':
        this.store.settings.setSection(el.dataset.section as SettingsSection);
        break;
      case 'close-settings':
        dialog.close();
        break;
      case 'close-modal':
        el.closest('dialog')?.close();
        break;
      default:
        if (act !== undefined && Object.hasOwn(CLICKS, act)) CLICKS[act](this, el);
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
      void addIcs(this);
    }
  }
}

if (!customElements.get('nb-settings-view')) customElements.define('nb-settings-view', SettingsView);
