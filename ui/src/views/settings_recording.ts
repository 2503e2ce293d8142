// The settings dialog's Recording section: the consent note, the skipped meetings and purging
// the viewed day; with the rules of its labels and the handlers of its buttons.
import { button } from '../atoms.ts';
import { html, type Html } from '../html.ts';
import type { CalendarStore } from '../stores/calendar_store.ts';
import type { CaptureStore } from '../stores/capture_store.ts';
import { formatDate, formatTime, text } from '../texts.ts';
import type { CalendarEvent, DayKey } from '../types.ts';
import { openExternal } from '../shell.ts';
import { consentUrl } from '../util/links.ts';
import { providerLabel } from './settings_calendar.ts';
import { head, hint, type Clicks, type SettingsHost } from './settings_sections.ts';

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

async function purgeDay(host: SettingsHost): Promise<void> {
  const root = host.store;
  const day = root.ui.date;
  if (!(await host.confirm({ message: text('settings.recording.purgeConfirm', { date: dayLabel(day) }) }))) return;
  await root.capture.purgeDay(day);
  await root.loadDay();
}

export const recordingClicks: Clicks = {
  'consent-link': () => void openExternal(consentUrl),
  unskip: (host, el) => void host.store.capture.setEventSkipped(el.dataset.key!, false),
  'purge-day': (host) => void purgeDay(host),
};
