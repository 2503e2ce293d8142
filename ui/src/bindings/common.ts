// What every area's bindings are built on: the bridge's two primitives and the event method form.
import type { EventHandler, Unlisten } from '../bridge.ts';

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = <T = unknown>(event: string, handler: EventHandler<T>) => Promise<Unlisten>;

/** An event method: takes a handler of the payload, resolves with the unlisten function. */
export type On<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

export function on<T>(listen: Listen, event: string): On<T> {
  return (handler) => listen<T>(event, (env) => handler(env.payload));
}
