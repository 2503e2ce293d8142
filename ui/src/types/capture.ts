// Capture: pauses, skipped meetings and the live level.

export type Suspension =
  | { kind: 'manual'; until: string | null }
  | { kind: 'event'; until: string; event_id: string; title: string };

export interface CaptureState {
  suspended: Suspension | null;
  skipped_events: string[];
}

export interface AudioLevel {
  level: number;
}
