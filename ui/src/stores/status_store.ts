import { makeAutoObservable, runInAction } from 'mobx';

import type { Status } from '../types.ts';
import { defaultMcpUrl } from '../util.ts';
import { Latest } from './latest.ts';

interface StatusBackend {
  getStatus(): Promise<Status>;
}

/**
 * The back end's status and the MCP address: where the running server listens, which stays the
 * port bound at start-up until the application restarts, and the configured one.
 */
export class StatusStore {
  status: Status | null = null;
  private readonly backend: StatusBackend;
  readonly #load = new Latest();

  constructor(backend: StatusBackend) {
    this.backend = backend;
    makeAutoObservable<this, 'backend'>(this, { backend: false, load: false }, { autoBind: true });
  }

  /** The address to connect to: the running server's, else the configured one. */
  get mcpUrl(): string {
    return this.status?.mcp_listen_url || this.mcpConfiguredUrl;
  }

  /** The address of the configured port, which the server takes at the next start. */
  get mcpConfiguredUrl(): string {
    return this.status?.mcp_url ?? defaultMcpUrl;
  }

  /** Reads the status; only the newest of overlapping reads applies. */
  async load(): Promise<void> {
    const current = this.#load.begin();
    let status: Status | null;
    try {
      status = await this.backend.getStatus();
    } catch {
      status = null;
    }
    runInAction(() => {
      if (current()) this.status = status;
    });
  }
}
