import { makeAutoObservable, runInAction } from 'mobx';

import type { Status } from '../types.ts';
import { defaultMcpUrl } from '../util.ts';

interface StatusBackend {
  getStatus(): Promise<Status>;
}

/** The back end's status and the MCP address. */
export class StatusStore {
  status: Status | null = null;
  private readonly backend: StatusBackend;

  constructor(backend: StatusBackend) {
    this.backend = backend;
    makeAutoObservable<this, 'backend'>(this, { backend: false, load: false }, { autoBind: true });
  }

  get mcpUrl(): string {
    return this.status?.mcp_url ?? defaultMcpUrl;
  }

  async load(): Promise<void> {
    let status: Status | null;
    try {
      status = await this.backend.getStatus();
    } catch {
      status = null;
    }
    runInAction(() => {
      this.status = status;
    });
  }
}
