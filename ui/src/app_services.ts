// What the root element `nb-app` receives as its store and hands on to the views inside it: the
// command and event bindings and the stores every view reads.
import type { Backend, Bus } from './bindings.ts';
import type { ReactiveElement } from './reactive_element.ts';
import type { StatusStore } from './stores/status_store.ts';
import type { UiStore } from './stores/ui_store.ts';

export interface AppServices {
  readonly backend: Backend;
  readonly bus: Bus;
  readonly ui: UiStore;
  readonly status: StatusStore;
}

/** The root element once its module defined it. */
export type AppElement = ReactiveElement<AppServices>;
