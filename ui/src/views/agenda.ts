// The rail's agenda callout: the day's calendar events with their skip toggles, the saved span
// of each, and, while the action bar has an item, "Associate with…" choices; or the invitation
// to connect a calendar. Rebuilt as a whole whenever anything it reads changes.
import { button, icon, modelRadio } from '../atoms.ts';
import { html, type Html } from '../html.ts';
import type { AppStore } from '../stores/app_store.ts';
import { formatTime, text } from '../texts.ts';
import type { CalendarEvent, Span } from '../types.ts';

/** The event key: provider, ":" and the provider's id. */
export const eventKey = (e: CalendarEvent) => `${e.provider}:${e.id}`;

/** The events the agenda shows: not cancelled, not all-day, not holds; none until loaded. */
export function shownEvents(root: AppStore): CalendarEvent[] {
  const cal = root.calendar;
  if (cal.dayEventsFor !== root.ui.date) return [];
  return cal.dayEvents.filter((e) => !e.cancelled && !e.all_day && e.evidence !== 'hold');
}

/** The agenda's markup and whether the host is the connect invitation (null: nothing known yet). */
export function agendaMarkup(root: AppStore): { markup: Html; connect: boolean | null } {
  const cal = root.calendar;
  const connected = cal.connected;
  if (connected === null) return { markup: html``, connect: null };
  if (connected === false) {
    return {
      connect: true,
      markup: html`${icon('calendar', { classes: 'nb-se-connect-illo' })}${button({
        label: text('app.spansEmpty.connectCalendar'),
        attrs: { type: 'button', 'data-act': 'connect-calendar' },
      })}<p class="nb-se-sub">${text('app.spansEmpty.connectCalendarHint')}</p>`,
    };
  }
  const loaded = cal.dayEventsFor === root.ui.date;
  const events = shownEvents(root);
  const active = root.activeSpan.active;
  const associate = active !== null && events.length > 0;
  return { connect: false, markup: html`${head(root, associate)}${body(root, events, loaded, associate)}` };
}

function head(root: AppStore, associate: boolean): Html {
  const title = text(associate ? 'app.spansEmpty.associateWith' : 'app.spansEmpty.agendaTitle');
  const syncing = root.calendar.sync.busy;
  const sync =
    !associate &&
    button({
      label: text(syncing ? 'settings.calendar.syncing' : 'settings.calendar.syncNow'),
      variant: 'ghost',
      size: 'sm',
      classes: syncing ? 'nb-se-sync is-syncing' : 'nb-se-sync',
      disabled: syncing,
      attrs: { type: 'button', 'data-act': 'sync' },
      prefixHtml: icon('refresh', { classes: 'nb-btn-ico nb-se-sync-ico' }),
    });
  return html`<div class="nb-se-cal-head"><span class="nb-se-cal-title">${title}</span>${sync}</div>`;
}

function body(root: AppStore, events: CalendarEvent[], loaded: boolean, associate: boolean): Html {
  if (!loaded) return html`<p class="nb-se-sub">${text('app.spansEmpty.eventsLoading')}</p>`;
  if (events.length === 0) return html`<p class="nb-se-sub">${text('app.spansEmpty.eventsEmpty')}</p>`;
  // The oldest span wins when several carry the same key: the list is newest first.
  const saved = new Map<string, Span>();
  for (const s of root.spans.spans) if (s.event_id) saved.set(s.event_id, s);
  return html`${events.map((e) => eventRow(root, e, saved.get(eventKey(e)) ?? null, associate))}`;
}

function eventRow(root: AppStore, e: CalendarEvent, span: Span | null, associate: boolean): Html {
  const key = eventKey(e);
  const skipped = root.capture.isEventSkipped(key);
  const title = html`<span class="nb-se-event-title">${e.title}${e.declined && ` · ${text('app.spansEmpty.eventDeclined')}`}</span>`;
  const when = html`<span class="nb-se-event-time">${formatTime(e.start)}–${formatTime(e.end)}</span>`;
  const muted = e.declined ? ' is-muted' : '';

  let row: Html;
  if (!associate && !span) {
    row = html`<div class="nb-se-event${muted}">${title}${when}</div>`;
  } else {
    const on = associate && root.activeSpan.active?.event?.id === key;
    const dimmed = span !== null || skipped;
    const radio = associate && modelRadio(on, dimmed);
    const pressed = associate && !dimmed && html` aria-pressed="${on}"`;
    const ico = span && icon('transcript', { classes: 'nb-se-event-ico' });
    let extra: Html;
    if (span) {
      extra = associate
        ? html` disabled`
        : html` data-act="open-span" data-span="${span.id}" title="${text('app.spansEmpty.openSpan')}"`;
    } else if (skipped) {
      extra = html` disabled`;
    } else {
      extra = html` data-act="pick" data-key="${key}" title="${text('app.spansEmpty.pickEvent')}"`;
    }
    row = html`<button type="button" class="nb-se-event nb-se-event--pick${muted}"${extra}${pressed}>${radio}${title}${when}${ico}</button>`;
  }

  const skipLabel = text(skipped ? 'app.agenda.unskip' : 'app.agenda.skip');
  const skip =
    !associate &&
    !span &&
    button({
      label: '',
      variant: 'ghost',
      size: 'sm',
      classes: skipped ? 'nb-se-skip is-on' : 'nb-se-skip',
      attrs: {
        type: 'button',
        'data-act': 'skip',
        'data-key': key,
        'data-skipped': String(skipped),
        title: skipLabel,
        'aria-label': skipLabel,
        'aria-pressed': String(skipped),
      },
      prefixHtml: icon('mic-off'),
    });
  return html`<div class="nb-se-event-wrap${skipped ? ' is-skipped' : ''}">${row}${skip}</div>`;
}
