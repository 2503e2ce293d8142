// Calendar accounts, events and pending meetings: commands and events.
import type { AccountStatus, CalendarEvent, DayKey, PendingSpan } from '../types.ts';
import { on, type Invoke, type Listen } from './common.ts';

export function calendarCommands(invoke: Invoke) {
  return {
    calendarListAccounts: () => invoke<AccountStatus[]>('calendar_list_accounts'),
    calendarConnect: (provider: string) =>
      invoke<AccountStatus[]>('calendar_connect', { provider }),
    calendarConnectIcs: (url: string) => invoke<AccountStatus[]>('calendar_connect_ics', { url }),
    calendarConnectCancel: () => invoke<unknown>('calendar_connect_cancel'),
    calendarDisconnect: (provider: string) =>
      invoke<AccountStatus[]>('calendar_disconnect', { provider }),
    calendarSyncNow: () => invoke<unknown>('calendar_sync_now'),
    calendarListEvents: (date: DayKey) => invoke<CalendarEvent[]>('calendar_list_events', { date }),
    calendarPending: () => invoke<PendingSpan[]>('calendar_pending'),
    calendarDiscardPending: (eventId: string) =>
      invoke<unknown>('calendar_discard_pending', { eventId }),
    calendarSavePending: (eventId: string) => invoke<unknown>('calendar_save_pending', { eventId }),
  };
}

export function calendarEvents(listen: Listen) {
  return {
    onCalendarPending: on<PendingSpan[]>(listen, 'calendar:pending'),
    onCalendarStatus: on<AccountStatus[]>(listen, 'calendar:status'),
    onCalendarEvents: on<DayKey>(listen, 'calendar:events'),
  };
}
