// The application's status and permissions, and the two texts every area uses for time.

/** A local date, "YYYY-MM-DD". */
export type DayKey = string;
/** RFC 3339 text with its offset, as the back end writes a line's `t`. */
export type Instant = string;

export interface Status {
  recording: boolean;
  mic_device: string;
  system_audio: boolean;
  model: string;
  /** The address of the configured port. */
  mcp_url: string;
  /**
   * The address the running MCP server listens on (its port as bound at start-up), or null
   * when it is not running; absent from a back end that does not tell.
   */
  mcp_listen_url?: string | null;
  /** The recording failure that holds now (the devices would not start, the model would not load or download); absent while none does. */
  error?: string;
}

export type PermissionState = 'ok' | 'denied' | 'unknown';
export interface Permissions {
  mic: PermissionState;
  system_audio: PermissionState;
}

export interface StatusEvent {
  recording: boolean;
  error?: string;
}
