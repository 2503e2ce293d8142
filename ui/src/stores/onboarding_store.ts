import { makeAutoObservable, runInAction } from 'mobx';

import type { Backend } from '../bindings.ts';
import type { Permissions } from '../types.ts';
import { safeLocalStorage } from '../util/storage.ts';
import type { ApplyConfig, ModelsStore } from './models_store.ts';

/** The local-storage key whose value "1" marks the onboarding as done. */
export const FIRST_RUN_KEY = 'nb-first-run-completed';
export const RECOMMENDED_MODEL = 'small';
export const LAST_STEP = 3;

type OnboardingModels = Pick<ModelsStore, 'models' | 'downloaded' | 'load' | 'select' | 'download'>;

/** The first-run steps: welcome, model, permissions, consent. */
export class OnboardingStore {
  active = false;
  step = 0;
  chosen = RECOMMENDED_MODEL;
  perms: Permissions | null = null;
  private readonly backend: Pick<Backend, 'permissionsCheck'>;
  private readonly models: OnboardingModels;
  private readonly applyConfig: ApplyConfig;
  private readonly storage: () => Storage | null;

  constructor(
    backend: Pick<Backend, 'permissionsCheck'>,
    models: OnboardingModels,
    applyConfig: ApplyConfig,
    storage: () => Storage | null = safeLocalStorage,
  ) {
    this.backend = backend;
    this.models = models;
    this.applyConfig = applyConfig;
    this.storage = storage;
    makeAutoObservable<this, 'backend' | 'models' | 'applyConfig' | 'storage'>(
      this,
      { backend: false, models: false, applyConfig: false, storage: false, shouldShow: false },
      { autoBind: true },
    );
  }

  /** True when the page's storage is reachable and the onboarding was never finished. */
  get shouldShow(): boolean {
    const s = this.storage();
    if (!s) return false;
    try {
      return !s.getItem(FIRST_RUN_KEY);
    } catch {
      return false;
    }
  }

  async open(): Promise<void> {
    this.active = true;
    this.step = 0;
    try {
      await this.models.load();
    } catch {
      // An empty list; the recommended model stays chosen.
    }
    runInAction(() => {
      const models = this.models.models;
      if (models.length > 0 && !models.some((m) => m.name === this.chosen)) this.chosen = models[0].name;
    });
  }

  choose(name: string): void {
    this.chosen = name;
  }

  next(): void {
    this.step = Math.min(this.step + 1, LAST_STEP);
  }

  back(): void {
    this.step = Math.max(this.step - 1, 0);
  }

  async continueFromModel(): Promise<void> {
    const name = this.chosen;
    if (this.models.downloaded.has(name)) await this.models.select(name).catch(() => {});
    else await this.models.download(name);
    await this.recheckPermissions();
    runInAction(() => {
      this.step = 2;
    });
  }

  async recheckPermissions(): Promise<void> {
    let perms: Permissions | null;
    try {
      perms = await this.backend.permissionsCheck();
    } catch {
      perms = null;
    }
    runInAction(() => {
      this.perms = perms;
    });
  }

  async finish(): Promise<void> {
    await this.applyConfig({ consent_ack: true }).catch(() => {});
    try {
      this.storage()?.setItem(FIRST_RUN_KEY, '1');
    } catch {
      // Without storage the onboarding simply shows again.
    }
    runInAction(() => {
      this.active = false;
    });
  }
}
