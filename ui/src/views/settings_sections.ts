// What the settings dialog's sections share: the list of sections and its navigation, the row,
// hint and heading every section is built of, and the view as its sections' click handlers see it.
// Each section's markup and the handlers of its controls live together, a file per section:
// settings_general.ts, settings_audio.ts, settings_transcription.ts, settings_recording.ts,
// settings_calendar.ts and settings_agents.ts (Agents and Templates).
import { html, type Html } from '../html.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { SettingsSection } from '../stores/settings_store.ts';
import type { ConfirmOptions } from './confirm_dialog.ts';
import { text } from '../texts.ts';

export const SECTIONS: SettingsSection[] = ['general', 'audio', 'transcription', 'recording', 'calendar', 'agents', 'templates'];

/** The settings view as the sections' handlers use it: the stores, the dialog and its children. */
export interface SettingsHost {
  readonly store: AppStore;
  readonly dialog: HTMLDialogElement | null;
  progress: number;
  icsUrlDraft: string;
  icsDialog: HTMLDialogElement | null;
  agentModal: HTMLDialogElement | null;
  agentModalEditId: string | null;
  templateModal: HTMLDialogElement | null;
  templateModalEditId: string | null;
  /** A child dialog inside the settings dialog; closing it removes it and calls `closed`. */
  openChild(className: string, closed: () => void): HTMLDialogElement;
  /** Asks the user to confirm (the confirmation dialog); true when confirmed. */
  confirm(options: ConfirmOptions): Promise<boolean>;
}

/** What a click on a control does, by the control's `data-act`. */
export type Clicks = Record<string, (host: SettingsHost, el: HTMLElement) => void>;

/** A labelled row; `for` names the id of the control the label belongs to. */
export function row(label: string, control: Html | Html[], opts: { fit?: boolean; for?: string } = {}): Html {
  const classes = `nb-set-label${opts.fit ? ' nb-set-label--fit' : ''}`;
  const head =
    opts.for === undefined
      ? html`<span class="${classes}">${label}</span>`
      : html`<label class="${classes}" for="${opts.for}">${label}</label>`;
  return html`<div class="nb-set-row">${head}${control}</div>`;
}

export function hint(content: string | Html, danger = false): Html {
  return html`<p class="nb-set-hint${danger ? ' nb-set-hint--danger' : ''}">${content}</p>`;
}

export function head(label: string): Html {
  return html`<h3 class="nb-set-head">${label}</h3>`;
}

export function navMarkup(): Html {
  return html`<nav class="nb-set-nav">${SECTIONS.map(
    (s) => html`<button type="button" class="nb-set-nav-btn" data-act="section" data-section="${s}">${text(`settings.nav.${s}`)}</button>`,
  )}</nav>`;
}
