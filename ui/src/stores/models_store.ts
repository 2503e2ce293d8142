import { makeAutoObservable, observable, observableRef, runInAction, type ObservableSet } from 'mobx';

import type { Backend } from '../bindings.ts';
import type { ConfigPatch, Model } from '../types.ts';
import { Latest } from './latest.ts';
import { OpRunner } from './op_runner.ts';

type ModelsBackend = Pick<Backend, 'listModels' | 'modelDownloaded' | 'downloadModel' | 'deleteModel'>;

/** Applies a settings patch through the settings store's one writer. */
export type ApplyConfig = (patch: ConfigPatch) => Promise<void>;

/** The speech models, which are downloaded, and the download of this page. */
export class ModelsStore {
  models: Model[] = [];
  downloaded: ObservableSet<string> = observable.set();
  downloading: string | null = null;
  readonly downloadOp = new OpRunner();
  private readonly backend: ModelsBackend;
  private readonly applyConfig: ApplyConfig;
  readonly #load = new Latest();

  constructor(backend: ModelsBackend, applyConfig: ApplyConfig) {
    this.backend = backend;
    this.applyConfig = applyConfig;
    makeAutoObservable<this, 'backend' | 'applyConfig'>(
      this,
      { backend: false, applyConfig: false, downloadOp: false, models: observableRef },
      { autoBind: true },
    );
  }

  /** Reads the catalog and which models are present; a failed list reaches the caller. */
  async load(): Promise<void> {
    const current = this.#load.begin();
    const models = await this.backend.listModels();
    const present = await Promise.all(models.map((m) => this.backend.modelDownloaded(m.name).catch(() => false)));
    runInAction(() => {
      if (!current()) return;
      this.models = models;
      this.downloaded.replace(models.filter((_, i) => present[i]).map((m) => m.name));
    });
  }

  select(name: string): Promise<void> {
    return this.applyConfig({ whisper_model: name });
  }

  async download(name: string): Promise<void> {
    if (this.downloadOp.busy) return;
    this.downloading = name;
    await this.downloadOp.run('model download', async () => {
      await this.backend.downloadModel(name);
      runInAction(() => {
        this.downloaded.add(name);
      });
      await this.select(name);
    });
    runInAction(() => {
      this.downloading = null;
    });
  }

  async delete(name: string): Promise<void> {
    try {
      await this.backend.deleteModel(name);
    } catch (e) {
      console.error('delete failed', e);
      return;
    }
    runInAction(() => {
      this.downloaded.delete(name);
    });
  }
}
