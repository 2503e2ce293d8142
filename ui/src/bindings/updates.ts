// The shell services the page calls through the bindings: its version, the update check and
// install (with the one piece of state of the bindings, the found update) and the restart.
import type { Invoke, Listen } from './common.ts';

/** An update the shell's updater found and holds for the page. */
export interface FoundUpdate {
  version: string;
  notes: string;
  date: string | null;
  /** Already installed by an earlier page and waiting for the restart. */
  installed?: boolean;
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
}

/** The shell's reply to "plugin:updater|check" when there is a newer version. */
interface UpdaterCheckReply {
  /** The handle of the update to install; none for one already installed. */
  rid?: number | null;
  version: string;
  current_version?: string;
  date?: string | null;
  body?: string | null;
  /** The version is installed already and starts at the next restart. */
  installed?: boolean;
}

/** Payload of the shell's "updater:progress" event during "plugin:updater|download_and_install". */
interface UpdaterProgressEvent {
  rid: number;
  kind: 'started' | 'progress' | 'finished';
  content_length?: number | null;
  chunk_length?: number;
}

export const NO_PENDING_UPDATE = 'checkForUpdate found no pending update';
/** The shell's answer to a check in a build that has no update feed. */
export const UPDATES_NOT_SET_UP = 'updates are not set up in this build';

/** Shell services of the update store, with the one piece of state: the found update. */
export function shellServices(invoke: Invoke, listen: Listen) {
  let found: number | null = null;
  return {
    getAppVersion: () => invoke<string>('plugin:app|version'),

    async checkForUpdate(): Promise<FoundUpdate | null> {
      if (found !== null) {
        const rid = found;
        found = null;
        invoke('plugin:resources|close', { rid }).catch(() => {});
      }
      const reply = await invoke<UpdaterCheckReply | null>('plugin:updater|check', {});
      if (!reply) return null;
      found = reply.rid ?? null;
      const update: FoundUpdate = { version: reply.version, notes: reply.body ?? '', date: reply.date ?? null };
      if (reply.installed) update.installed = true;
      return update;
    },

    async downloadAndInstallUpdate(onProgress: (p: UpdateProgress) => void): Promise<void> {
      if (found === null) throw new Error(NO_PENDING_UPDATE);
      const rid = found;
      let total = 0;
      let downloaded = 0;
      const unlisten = await listen<UpdaterProgressEvent>('updater:progress', ({ payload }) => {
        if (payload.rid !== rid) return;
        if (payload.kind === 'started') {
          total = payload.content_length ?? 0;
        } else if (payload.kind === 'progress') {
          downloaded += payload.chunk_length ?? 0;
          onProgress({ downloaded, total });
        }
      });
      try {
        await invoke('plugin:updater|download_and_install', { rid });
        if (found === rid) found = null;
      } finally {
        void unlisten();
      }
    },

    relaunchApp: () => invoke<void>('plugin:process|restart', {}),
  };
}
