// The application's commands, its status event and the window's drag-region services.
import type { DayKey, Permissions, Status, StatusEvent } from '../types.ts';
import { on, type Invoke, type Listen } from './common.ts';

export function appCommands(invoke: Invoke) {
  return {
    getStatus: () => invoke<Status>('get_status'),
    permissionsCheck: () => invoke<Permissions>('permissions_check'),
    pickDirectory: () => invoke<string | null>('pick_directory'),
    listDays: () => invoke<DayKey[]>('list_days'),
  };
}

export function statusEvents(listen: Listen) {
  return {
    onStatusChanged: on<StatusEvent>(listen, 'status:changed'),
  };
}

/** The shell's window services behind the page's drag regions. */
export function windowServices(invoke: Invoke) {
  return {
    startDragging: () => invoke<null>('plugin:window|start_dragging', {}),
    toggleMaximize: () => invoke<null>('plugin:window|internal_toggle_maximize', {}),
  };
}
