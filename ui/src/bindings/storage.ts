// The transcripts folder's commands.
import type { StorageInfo } from '../types.ts';
import type { Invoke } from './common.ts';

export function storageCommands(invoke: Invoke) {
  return {
    getStorageInfo: () => invoke<StorageInfo>('get_storage_info'),
    moveStorageDir: (dir: string) => invoke<StorageInfo>('move_storage_dir', { dir }),
  };
}
