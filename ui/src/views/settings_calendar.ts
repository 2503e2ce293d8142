// The settings dialog's Calendar section and its calendar-link dialog: automatic spans, syncing,
// the accounts and linking a calendar feed; with the handlers of their buttons.
import { button, closeButton, statusPill, textField, toggleInput } from '../atoms.ts';
import { html, setHtml, type Html } from '../html.ts';
import type { CalendarStore } from '../stores/calendar_store.ts';
import type { SettingsStore } from '../stores/settings_store.ts';
import { text } from '../texts.ts';
import { hint, type Clicks, type SettingsHost } from './settings_sections.ts';

const PROVIDERS = new Set(['apple', 'google', 'microsoft', 'ics']);

export function providerLabel(provider: string): string {
  return PROVIDERS.has(provider) ? text(`settings.calendar.provider.${provider}`) : provider;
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

/** Opens the calendar-link dialog (once). */
export function openIcs(host: SettingsHost): void {
  if (host.icsDialog) return;
  host.icsUrlDraft = '';
  const child = host.openChild('nb-set-modal nb-ics-dialog', () => {
    if (host.icsDialog === child) host.icsDialog = null;
  });
  host.icsDialog = child;
  renderIcs(host);
  child.showModal();
  child.querySelector<HTMLInputElement>('[data-field="ics-url"]')?.focus();
}

/** Draws the calendar-link dialog's content again, when it is open. */
export function renderIcs(host: SettingsHost): void {
  const child = host.icsDialog;
  if (!child) return;
  const calendar = host.store.calendar;
  setHtml(child, icsMarkup(calendar, host.icsUrlDraft));
  if (calendar.connecting === null) child.querySelector<HTMLInputElement>('[data-field="ics-url"]')?.focus();
}

/** Links the typed feed; the dialog closes once it is linked. */
export async function addIcs(host: SettingsHost): Promise<void> {
  const url = host.icsUrlDraft.trim();
  if (!url) return;
  if (await host.store.calendar.connectIcs(url)) {
    host.icsUrlDraft = '';
    host.icsDialog?.close();
  }
}

export const calendarClicks: Clicks = {
  'sync-now': (host) => void host.store.calendar.syncNow(),
  'cal-connect': (host, el) => void host.store.calendar.connect(el.dataset.provider!),
  'cal-disconnect': (host, el) => void host.store.calendar.disconnect(el.dataset.provider!),
  'cal-cancel': (host) => void host.store.calendar.cancelConnect(),
  'ics-open': (host) => openIcs(host),
  'ics-add': (host) => void addIcs(host),
};
