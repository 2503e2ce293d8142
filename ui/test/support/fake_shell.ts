// A back end and shell in the test process, behind the page's real bindings: commands answer
// from a table (a value, or a function of the arguments that may throw the failure text or
// return a promise the test settles), every call is recorded with its exact arguments, and
// the test emits events.
import { createBackend, createBus, type Invoke, type Listen } from '../../src/bindings.ts';
import type { EventHandler } from '../../src/bridge.ts';

export type Reply = ((args: Record<string, unknown>) => unknown) | string | number | boolean | null | object;

export function fakeShell(table: Record<string, Reply> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, Set<EventHandler<unknown>>>();
  /** Event names whose subscription fails. */
  const refuse = new Set<string>();
  const invoke = (async (cmd: string, given: Record<string, unknown> = {}) => {
    // As the bridge sends them: keys without a value are left out.
    const args = Object.fromEntries(Object.entries(given).filter(([, v]) => v !== undefined));
    calls.push([cmd, args]);
    if (!Object.hasOwn(table, cmd)) throw `Command ${cmd} not found`;
    const r = table[cmd];
    return typeof r === 'function' ? (r as (a: Record<string, unknown>) => unknown)(args) : structuredClone(r);
  }) as Invoke;
  const listen = (async (event: string, h: EventHandler<unknown>) => {
    if (refuse.has(event)) throw `listen ${event} refused`;
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(h);
    return async () => {
      set.delete(h);
      if (set.size === 0) handlers.delete(event);
    };
  }) as Listen;
  const emit = (event: string, payload: unknown = null) => {
    for (const h of [...(handlers.get(event) ?? [])]) h({ event, payload });
  };
  /** The names of the commands called so far, in order. */
  const names = () => calls.map(([c]) => c);
  return { table, calls, names, handlers, refuse, invoke, listen, emit, backend: createBackend(invoke, listen), bus: createBus(listen) };
}

/** A promise settled by the test: for replies that arrive late or out of order. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every settled promise's callbacks run. */
export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}
