// Settings and speech models: their commands and the download progress event.
import type { Config, ConfigPatch, Model, ModelProgress } from '../types.ts';
import { on, type Invoke, type Listen } from './common.ts';

export function configCommands(invoke: Invoke) {
  return {
    getConfig: () => invoke<Config>('get_config'),
    setConfig: (patch: ConfigPatch) => invoke<Config>('set_config', { patch }),
  };
}

export function modelCommands(invoke: Invoke) {
  return {
    listModels: () => invoke<Model[]>('list_models'),
    modelDownloaded: (name: string) => invoke<boolean>('model_downloaded', { name }),
    downloadModel: (name: string) => invoke<unknown>('download_model', { name }),
    deleteModel: (name: string) => invoke<unknown>('delete_model', { name }),
  };
}

export function modelEvents(listen: Listen) {
  return {
    onModelProgress: on<ModelProgress>(listen, 'model:progress'),
  };
}
