import { makeObservable, observable, action, reaction } from 'mobx';

/** A one-shot notice from a store to a view: a counter raised on every emission. */
export class Signal<T> {
  seq = 0;
  last: T | undefined = undefined;

  constructor() {
    makeObservable(this, { seq: observable, emit: action });
  }

  emit(value: T): void {
    this.last = value;
    this.seq += 1;
  }

  /**
   * Calls the handler after every later emission with the last value; several emissions in one
   * transaction call it once. Returns the function that ends the subscription.
   */
  subscribe(handler: (value: T) => void): () => void {
    return reaction(
      () => this.seq,
      () => handler(this.last as T),
    );
  }
}
