import { makeAutoObservable, runInAction } from 'mobx';

export interface RunOptions {
  /** Returns true for failure texts that are not errors (the user's own cancellation). */
  ignore?: (text: string) => boolean;
}

/** One user operation at a time, with the failure text of the last one. */
export class OpRunner {
  busy = false;
  error = '';

  constructor() {
    makeAutoObservable(this, { run: false }, { autoBind: true });
  }

  /**
   * Runs the action unless another one runs. Resolves with its result, or with undefined when
   * refused or failed; a second call while busy is refused, not queued.
   */
  async run<T>(name: string, action: () => Promise<T>, options: RunOptions = {}): Promise<T | undefined> {
    if (this.busy) return undefined;
    runInAction(() => {
      this.busy = true;
      this.error = '';
    });
    try {
      return await action();
    } catch (e) {
      // A command's failure is its text already; the page's own errors read "Error: message".
      const text = typeof e === 'string' ? e : String(e);
      if (options.ignore?.(text)) return undefined;
      console.error(`${name} failed`, e);
      runInAction(() => {
        this.error = text;
      });
      return undefined;
    } finally {
      runInAction(() => {
        this.busy = false;
      });
    }
  }

  reset(): void {
    this.error = '';
  }
}
