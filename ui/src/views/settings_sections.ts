// The markup of the settings dialog's first five sections (General, Audio, Transcription,
// Recording, Calendar) and of its calendar-link dialog, built from the stores, with the small
// rules they follow (the port range, the meeting label of a skipped key, the viewed day's text).
import {
  button,
  closeButton,
  levelMeter,
  lockedField,
  modelRadio,
  progressBar,
  selectBox,
  statusPill,
  textField,
  toggleInput,
} from '../atoms.ts';
import { html, textWithCode, type Html } from '../html.ts';
import type { CalendarStore } from '../stores/calendar_store.ts';
import type { CaptureStore } from '../stores/capture_store.ts';
import type { ModelsStore } from '../stores/models_store.ts';
import type { SettingsSection, SettingsStore } from '../stores/settings_store.ts';
import type { UpdateStore } from '../stores/update_store.ts';
import { formatDate, formatTime, text } from '../texts.ts';
import type { CalendarEvent, DayKey, Model } from '../types.ts';
import { defaultMcpPort } from '../util/links.ts';

export const SECTIONS: SettingsSection[] = ['general', 'audio', 'transcription', 'recording', 'calendar', 'agents', 'templates'];

export const LANGUAGES = ['auto', 'en', 'cs', 'de', 'es', 'fr', 'it', 'ja', 'ko', 'nl', 'pl', 'pt', 'ru', 'zh'];

const MODEL_DESCRIPTIONS = new Set(['tiny', 'base', 'small', 'medium', 'large', 'large-v3', 'parakeet-v3']);

const PROVIDERS = new Set(['apple', 'google', 'microsoft', 'ics']);

export function modelDescription(m: Pick<Model, 'name' | 'multilingual'>): string {
  if (MODEL_DESCRIPTIONS.has(m.name)) return text(`model.desc.${m.name}`);
  return text(m.multilingual ? 'model.desc.multilingual' : 'model.desc.englishOnly');
}

export function providerLabel(provider: string): string {
  return PROVIDERS.has(provider) ? text(`settings.calendar.provider.${provider}`) : provider;
}

/** The port typed into the field, when it is a whole number from 1024 to 65535. */
export function validPort(typed: string): number | null {
  if (typed.trim() === '') return null;
  const n = Number(typed);
  return Number.isInteger(n) && n >= 1024 && n <= 65535 ? n : null;
}

/** The viewed day as a calendar date, the same weekday and date in every time zone. */
export function dayLabel(day: DayKey): string {
  const [y, m, d] = day.split('-').map(Number);
  return formatDate(new Date(Date.UTC(y, m - 1, d)), { weekday: 'long', month: 'short', day: 'numeric', timeZone: 'UTC' });
}

/** A skipped meeting: its agenda title and start, else its provider and the end of its id. */
export function meetingLabel(key: string, agenda: CalendarEvent[]): string {
  const event = agenda.find((e) => `${e.provider}:${e.id}` === key);
  if (event) return `${event.title} · ${formatTime(event.start)}`;
  const colon = key.indexOf(':');
  const provider = colon < 0 ? key : key.slice(0, colon);
  const rest = colon < 0 ? '' : key.slice(colon + 1);
  return `${providerLabel(provider)} · …${rest.slice(-6)}`;
}

/** A labelled row; `for` names the id of the control the label belongs to. */
function row(label: string, control: Html | Html[], opts: { fit?: boolean; for?: string } = {}): Html {
  const classes = `nb-set-label${opts.fit ? ' nb-set-label--fit' : ''}`;
  const head =
    opts.for === undefined
      ? html`<span class="${classes}">${label}</span>`
      : html`<label class="${classes}" for="${opts.for}">${label}</label>`;
  return html`<div class="nb-set-row">${head}${control}</div>`;
}

function hint(content: string | Html, danger = false): Html {
  return html`<p class="nb-set-hint${danger ? ' nb-set-hint--danger' : ''}">${content}</p>`;
}

function head(label: string): Html {
  return html`<h3 class="nb-set-head">${label}</h3>`;
}

export function navMarkup(): Html {
  return html`<nav class="nb-set-nav">${SECTIONS.map(
    (s) => html`<button type="button" class="nb-set-nav-btn" data-act="section" data-section="${s}">${text(`settings.nav.${s}`)}</button>`,
  )}</nav>`;
}

/** The General section; its transcripts row is filled by `transcriptsMarkup`. */
export function generalMarkup(settings: SettingsStore): Html {
  const cfg = settings.cfg;
  const port = textField({
    type: 'number',
    value: cfg?.mcp_port ?? defaultMcpPort,
    classes: 'nb-w-narrow',
    attrs: { 'data-field': 'mcp_port', id: 'nb-set-mcp-port', min: 1024, max: 65535, step: 1 },
  });
  return html`<section class="nb-set-section" data-section="general">
    <div data-part="transcripts">${transcriptsMarkup(settings)}</div>
    ${row(text('settings.general.launchAtLogin'), toggleInput({ field: 'start_at_login', id: 'nb-set-login', checked: cfg?.start_at_login ?? false }), { for: 'nb-set-login' })}
    ${row(text('settings.general.mcpPort'), port, { for: 'nb-set-mcp-port' })}
    <p class="nb-set-hint" data-part="mcp-hint">${textWithCode(text('settings.general.mcpHint'), { url: settings.mcpUrl })}</p>
    <div data-part="update"></div>
  </section>`;
}

/** The version row with its check button, and the line of the update's phase. */
export function updateMarkup(update: UpdateStore): Html {
  const busy = update.checkOp.busy;
  const check = button({
    label: text(busy ? 'settings.general.checking' : 'settings.general.checkUpdates'),
    variant: 'secondary',
    size: 'sm',
    disabled: busy,
    attrs: { type: 'button', 'data-act': 'check-updates' },
  });
  const version = html`<span class="nb-set-version" data-field="version">${update.currentVersion}</span><span class="nb-flex-1"></span>${check}`;
  let status: Html | false = false;
  switch (update.phase) {
    case 'upToDate':
      status = hint(text('settings.general.upToDate'));
      break;
    case 'available':
    case 'downloading':
      status = hint(text('settings.general.updateAvailable', { version: update.available?.version ?? '' }));
      break;
    case 'ready':
      status = hint(text('settings.general.updateReady'));
      break;
    case 'error':
      status = hint(text('settings.general.checkFailed'), true);
      break;
  }
  return html`${row(text('settings.general.version'), version)}<div data-field="update-status">${status}</div>`;
}

export function transcriptsMarkup(settings: SettingsStore): Html {
  const busy = settings.moveOp.busy;
  const move = button({
    label: text(busy ? 'settings.general.transcriptsMoving' : 'settings.general.transcriptsMove'),
    variant: 'secondary',
    disabled: busy,
    attrs: { type: 'button', 'data-act': 'move-storage' },
  });
  const field = textField({ value: settings.storage?.display ?? '', classes: 'nb-flex-1', attrs: { readonly: true, 'data-field': 'storage', id: 'nb-set-storage' } });
  const failed = settings.moveOp.error;
  return html`${row(text('settings.general.transcripts'), [field, move], { for: 'nb-set-storage' })}
    ${hint(text('settings.general.transcriptsHint'))}
    ${failed && hint(`${text('settings.general.transcriptsMoveFailed')} ${failed}`, true)}`;
}

export function audioMarkup(settings: SettingsStore): Html {
  const mic = settings.cfg?.mic_device;
  const list = selectBox({
    options: settings.devices.map((d) => ({ value: d, label: d, selected: d === mic })),
    classes: 'nb-flex-1',
    attrs: { 'data-field': 'mic_device', id: 'nb-set-mic' },
  });
  return html`<section class="nb-set-section" data-section="audio">
    ${row(text('settings.audio.microphone'), html`<div class="nb-set-stack">${list}${levelMeter()}</div>`, { for: 'nb-set-mic' })}
    ${row(text('settings.audio.systemAudio'), html`<div class="nb-set-stack">${lockedField({ label: text('settings.audio.systemAudioValue') })}${levelMeter()}</div>`)}
  </section>`;
}

export function transcriptionMarkup(settings: SettingsStore): Html {
  const lang = settings.cfg?.whisper_language;
  const list = selectBox({
    options: LANGUAGES.map((l) => ({ value: l, label: text(`lang.${l}`), selected: l === lang })),
    attrs: { 'data-field': 'whisper_language', id: 'nb-set-language' },
  });
  return html`<section class="nb-set-section" data-section="transcription">
    ${row(text('settings.transcription.language'), list, { for: 'nb-set-language' })}
    <div class="nb-model-list" data-part="models"></div>
  </section>`;
}

/** One row per model; the downloading model's row holds a bar marked with its name. */
export function modelsMarkup(models: ModelsStore, configured: string | undefined): Html {
  return html`${models.models.map((m) => {
    const downloaded = models.downloaded.has(m.name);
    const downloading = models.downloading === m.name;
    const selected = m.name === configured;
    let action: Html | '' = '';
    if (downloading) {
      action = progressBar({ narrow: true, attrs: { 'data-progress': m.name } });
    } else if (!downloaded) {
      action = button({ label: text('settings.model.download'), variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-act': 'model-download' } });
    } else if (!selected) {
      action = button({
        label: text('settings.model.delete'),
        variant: 'danger',
        size: 'sm',
        attrs: { type: 'button', 'data-act': 'model-delete', title: text('settings.model.deleteTitle'), 'aria-label': text('settings.model.deleteAria', { name: m.name }) },
      });
    }
    return html`<div class="nb-model-row${selected ? ' is-selected' : ''}" data-act="model-row" data-model="${m.name}" data-downloaded="${String(downloaded)}">
      ${modelRadio(selected, !downloaded || downloading)}
      <div class="nb-model-name"><b>${m.name}</b><span class="nb-model-size">${m.size_mb} MB</span></div>
      <span class="nb-model-desc">${modelDescription(m)}</span>
      <span class="nb-model-action">${action}</span>
    </div>`;
  })}`;
}

export function recordingMarkup(capture: CaptureStore, calendar: CalendarStore, day: DayKey): Html {
  const keys = capture.state.skipped_events;
  const skipped = keys.length
    ? keys.map(
        (k) => html`<div class="nb-set-row nb-set-skip"><span title="${k}">${meetingLabel(k, calendar.dayEvents)}</span><span class="nb-flex-1"></span>${button({ label: text('settings.recording.unskip'), variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-act': 'unskip', 'data-key': k } })}</div>`,
      )
    : hint(text('settings.recording.skippedEmpty'));
  const purge = button({
    label: text('settings.recording.purgeAction'),
    variant: 'danger',
    disabled: capture.purgeOp.busy,
    attrs: { type: 'button', 'data-act': 'purge-day' },
  });
  return html`${head(text('settings.recording.consentTitle'))}
    ${hint(text('settings.recording.consentBody'))}
    <div>${button({ label: text('settings.recording.consentLink'), variant: 'ghost', attrs: { type: 'button', 'data-act': 'consent-link' } })}</div>
    ${head(text('settings.recording.skippedTitle'))}
    ${hint(text('settings.recording.skippedHint'))}
    ${skipped}
    ${head(text('settings.recording.purgeTitle'))}
    ${hint(text('settings.recording.purgeHint'), true)}
    <div class="nb-set-row"><span>${dayLabel(day)}</span><span class="nb-flex-1"></span>${purge}</div>`;
}

export function calendarMarkup(settings: SettingsStore, calendar: CalendarStore): Html {
  const syncing = calendar.sync.busy;
  const sync = button({
    label: text(syncing ? 'settings.calendar.syncing' : 'settings.calendar.syncNow'),
    variant: 'ghost',
    disabled: syncing,
    attrs: { type: 'button', 'data-act': 'sync-now' },
  });
  const accounts = (calendar.accounts ?? []).map((a) => {
    const label = providerLabel(a.provider);
    const state = a.connected
      ? text('settings.calendar.connectedAs', { label: a.label || label })
      : text('settings.calendar.notConnected');
    let action: Html;
    const attrs = (act: string) => ({ type: 'button', 'data-act': act, 'data-provider': a.provider });
    if (calendar.connecting === a.provider) {
      action = html`${statusPill(text('settings.calendar.connecting'))}${button({ label: text('settings.calendar.cancel'), variant: 'ghost', attrs: attrs('cal-cancel') })}`;
    } else if (a.connected) {
      action = button({ label: text('settings.calendar.disconnect'), variant: 'secondary', attrs: attrs('cal-disconnect') });
    } else {
      action = button({ label: text('settings.calendar.connect'), variant: 'secondary', attrs: attrs(a.provider === 'ics' ? 'ics-open' : 'cal-connect') });
    }
    return html`<div class="nb-set-row nb-set-account"><span class="nb-set-label nb-set-label--fit">${label}</span><span class="nb-set-hint">${state}</span><span class="nb-flex-1"></span>${action}</div>`;
  });
  const failed = calendar.connectOp.error;
  return html`<div class="nb-set-row"><label class="nb-set-label nb-set-label--fit" for="nb-set-auto-spans">${text('settings.calendar.autoSpans')}</label>${toggleInput({ field: 'calendar_auto_spans', id: 'nb-set-auto-spans', checked: settings.cfg?.calendar_auto_spans ?? false })}<span class="nb-flex-1"></span>${sync}</div>
    ${hint(text('settings.calendar.autoSpansHint'))}
    ${accounts}
    ${failed && hint(text('settings.calendar.connectFailed', { error: failed }), true)}`;
}

/** The calendar-link dialog's content. */
export function icsMarkup(calendar: CalendarStore, draft: string): Html {
  const connecting = calendar.connecting !== null;
  const failed = calendar.connectOp.error;
  const field = textField({
    type: 'url',
    value: draft,
    attrs: { 'data-field': 'ics-url', placeholder: text('settings.calendar.icsUrlPlaceholder'), disabled: connecting },
  });
  const add = connecting
    ? statusPill(text('settings.calendar.connecting'))
    : button({ label: text('settings.calendar.icsAdd'), variant: 'secondary', disabled: draft.trim() === '', attrs: { type: 'button', 'data-act': 'ics-add' } });
  return html`<header><span>${text('settings.calendar.provider.ics')}</span>${closeButton({ label: text('dialog.close'), attrs: { 'data-act': 'close-modal' } })}</header>
    <div class="body">
      ${field}
      ${failed && hint(text('settings.calendar.connectFailed', { error: failed }), true)}
      ${hint(text('settings.calendar.icsHint'))}
      <p class="nb-set-help-title">${text('settings.calendar.icsHelpTitle')}</p>
      ${hint(text('settings.calendar.icsHelpOutlook'))}
      ${hint(text('settings.calendar.icsHelpGoogle'))}
      ${hint(text('settings.calendar.icsHelpNote'))}
    </div>
    <footer>${button({ label: text('settings.calendar.cancel'), variant: 'ghost', disabled: connecting, attrs: { type: 'button', 'data-act': 'close-modal' } })}${add}</footer>`;
}
