// Capture: microphone devices, pauses and skipped meetings, and the capture and level events.
import type { AudioLevel, CaptureState } from '../types.ts';
import { on, type Invoke, type Listen } from './common.ts';

export function micCommands(invoke: Invoke) {
  return {
    listMicDevices: () => invoke<string[]>('list_mic_devices'),
  };
}

export function captureCommands(invoke: Invoke) {
  return {
    captureState: () => invoke<CaptureState>('capture_state'),
    capturePause: (untilMs: number | null) => invoke<CaptureState>('capture_pause', { untilMs }),
    captureResume: () => invoke<CaptureState>('capture_resume'),
    captureSetEventSkipped: (eventId: string, skipped: boolean) =>
      invoke<CaptureState>('capture_set_event_skipped', { eventId, skipped }),
  };
}

export function audioEvents(listen: Listen) {
  return {
    onAudioLevel: on<AudioLevel>(listen, 'audio:level'),
  };
}

export function captureEvents(listen: Listen) {
  return {
    onCaptureChanged: on<CaptureState>(listen, 'capture:changed'),
  };
}
