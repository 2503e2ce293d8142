// Calendar accounts, events and meetings waiting to become spans.

export interface AccountStatus {
  provider: string;
  connected: boolean;
  label?: string | null;
  enabled: boolean;
}

export interface CalendarEvent {
  provider: string;
  id: string;
  title: string;
  start: string;
  end: string;
  all_day: boolean;
  declined: boolean;
  cancelled: boolean;
  evidence: 'meeting' | 'hold' | 'unknown';
}

export interface PendingSpan {
  event_id: string;
  title: string;
  ts_start: string;
  scheduled_end: string;
}
