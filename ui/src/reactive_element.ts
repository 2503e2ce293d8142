// The base class of the views: holds the store, starts the view's reactions when it has a store
// and is in the document (whichever comes last), and undoes them when it leaves.
import { autorun, reaction } from 'mobx';

import type { Unlisten } from './bridge.ts';
import type { Signal } from './stores/signal.ts';

export type Disposer = () => void;
export type Subscribe<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

/**
 * Subscribes through an event binding method and returns a cancel function at once. An
 * unlisten function that arrives after cancelling is called straight away, so a view removed
 * before the host confirmed its listener never leaks it. A failed subscription is simply absent.
 */
export function subscribeStream<T>(subscribe: Subscribe<T>, handler: (payload: T) => void): Disposer {
  let cancelled = false;
  let unlisten: Unlisten | null = null;
  subscribe((payload) => {
    if (!cancelled) handler(payload);
  }).then(
    (u) => {
      if (cancelled) void u();
      else unlisten = u;
    },
    () => {},
  );
  return () => {
    cancelled = true;
    if (unlisten) {
      const u = unlisten;
      unlisten = null;
      void u();
    }
  };
}

const NO_STORE = Symbol('no store');

export abstract class ReactiveElement<S = unknown> extends HTMLElement {
  #store: S | typeof NO_STORE = NO_STORE;
  #disposers: Disposer[] = [];

  get store(): S {
    if (this.#store === NO_STORE) throw new Error('store accessed before assignment');
    return this.#store;
  }

  set store(value: S) {
    this.#store = value;
    if (this.isConnected) this.start();
  }

  get hasStore(): boolean {
    return this.#store !== NO_STORE;
  }

  connectedCallback(): void {
    if (this.hasStore) this.start();
  }

  disconnectedCallback(): void {
    this.dispose();
  }

  /** Sets up the view's reactions through auto, on, stream and react. */
  protected abstract observe(): void;

  start(): void {
    this.dispose();
    this.observe();
  }

  dispose(): void {
    const list = this.#disposers;
    this.#disposers = [];
    for (const d of list) d();
  }

  /**
   * Runs fn now and whenever observable state it read changes; with `scheduler`, each run is
   * handed to it, to be called now or later (changes meanwhile make no other run).
   */
  protected auto(fn: () => void, scheduler?: (run: () => void) => void): void {
    this.#disposers.push(autorun(fn, scheduler ? { scheduler } : {}));
  }

  protected on<T>(signal: Signal<T>, handler: (value: T) => void): void {
    this.#disposers.push(signal.subscribe(handler));
  }

  protected stream<T>(subscribe: Subscribe<T>, handler: (payload: T) => void): void {
    this.#disposers.push(subscribeStream(subscribe, handler));
  }

  protected react<T>(expression: () => T, effect: (value: T) => void, fireImmediately = true): void {
    this.#disposers.push(reaction(expression, effect, { fireImmediately }));
  }
}
