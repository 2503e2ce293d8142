// The application's commands and its status event.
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
