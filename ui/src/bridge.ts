// The page's two primitives towards the host: `invoke` (a named command with a JSON argument
// object, answered once) and `listen` (named events pushed by the host). Both sit on a
// `Transport`, so the same page runs in the desktop shell and in the page test harness.
//
// Native contract with the desktop shell (WebKitGTK 4.1, script message handler with reply,
// registered under the name "nimbrel"):
//   - a command: window.webkit.messageHandlers.nimbrel.postMessage({cmd, args}) returns a
//     promise that resolves with the command's result as a JavaScript value (null for none) or
//     rejects with the failure text. `cmd` is a back-end command name ("get_status") or a shell
//     service key "plugin:SERVICE|COMMAND" ("plugin:opener|open_url"); `args` is a JSON object.
//   - an event: the shell evaluates window.__nimbrel_event(name, payload) in the page, with the
//     payload written as a JSON literal. Every event goes to the page; the page filters.
//
// Commands: the page calls `window.webkit.messageHandlers.nimbrel.postMessage({cmd, args})` (a
// script message handler *with reply*, registered as "nimbrel"). `args` is always a JSON object
// (camelCase keys; keys with no value are left out). The shell converts the message with
// `jsc_value_to_json`, runs the command and answers once:
// `webkit_script_message_reply_return_value` with the result as a JS value (made from JSON text
// with `jsc_value_new_from_json`, `null` for none; an answer already written as text goes in as it
// is), or `webkit_script_message_reply_return_error_message` with the failure text. The page turns
// either rejection form (string or Error) into the plain failure text.
//
// Events: the shell evaluates `window.__nimbrel_event(NAME, PAYLOAD)` on the main thread, the name
// as a JSON string and the payload as a JSON literal, for every event (the page keeps its own
// handler registry; events before the page installed the function are dropped).

export type Payload = unknown;

/** The envelope a `listen` handler receives; the event bindings pass on only `payload`. */
export interface EventEnvelope<T = Payload> {
  event: string;
  payload: T;
}

export type EventHandler<T = Payload> = (envelope: EventEnvelope<T>) => void;
export type Unlisten = () => Promise<void>;

/** How commands reach the host and how its events come back. */
export interface Transport {
  /** Sends one command; resolves with its result, rejects with the failure text (a string). */
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Hands every event the host pushes to `deliver`; called once, before any command. */
  attach(deliver: (name: string, payload: Payload) => void): void;
}

interface NativeHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { nimbrel?: NativeHandler } };
    __nimbrel_event?: (name: string, payload: Payload) => void;
    /** Set only by the page test harness, before the page's scripts run. */
    __nimbrelTransport?: Transport;
  }
}

/** A failure as the page sees it: always the plain failure text. */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  // WebKit rejects a reply given as an error message with an Error carrying that message.
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The desktop shell's transport. */
export function nativeTransport(win: Window = window): Transport {
  return {
    async call(cmd, args) {
      const handler = win.webkit?.messageHandlers?.nimbrel;
      if (!handler) throw 'the desktop shell is not available';
      try {
        return await handler.postMessage({ cmd, args });
      } catch (e) {
        throw failureText(e);
      }
    },
    attach(deliver) {
      win.__nimbrel_event = (name, payload) => deliver(name, payload);
    },
  };
}

/** Commands and events over one transport, with the page-side event registry. */
export class Bridge {
  private readonly transport: Transport;
  private readonly handlers = new Map<string, Set<EventHandler>>();

  constructor(transport: Transport) {
    this.transport = transport;
    transport.attach((name, payload) => this.deliver(name, payload));
  }

  /** Sends a command. Keys whose value is undefined are left out; null is sent as null. */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const clean: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(args)) if (v !== undefined) clean[k] = v;
    return this.transport.call(cmd, clean) as Promise<T>;
  }

  /** Registers a handler for one event; resolves with the function that removes it. */
  async listen<T = Payload>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    // Each registration is its own entry, even for the same function.
    const entry: EventHandler = (env) => handler(env as EventEnvelope<T>);
    set.add(entry);
    return async () => {
      this.handlers.get(event)?.delete(entry);
    };
  }

  private deliver(event: string, payload: Payload): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h({ event, payload });
      } catch (e) {
        console.error(`handler of ${event} failed`, e);
      }
    }
  }
}

let shared: Bridge | null = null;

/** The page's one bridge: the harness's transport when it set one, else the shell's. */
export function pageBridge(): Bridge {
  if (!shared) shared = new Bridge(window.__nimbrelTransport ?? nativeTransport());
  return shared;
}

export const invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> =>
  pageBridge().invoke<T>(cmd, args);

export const listen = <T = Payload>(event: string, handler: EventHandler<T>): Promise<Unlisten> =>
  pageBridge().listen<T>(event, handler);
