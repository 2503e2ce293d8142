// The entry module: the theme, the platform mark, the observable-state settings, then the
// page's start: texts, the root store, the view modules in their order, the root element's
// store, the root store's start and, on the first run, the onboarding.
//
// `src/index.ts` (entry): theme, platform mark, mobx `enforceActions: 'observed'`, then
// `startPage`: `initTexts`, the root store `AppStore`, `loadViews`, the root element `nb-app`
// (`AppElement`) gets the store, `start()`, and the onboarding on a first run. `src/views.ts` loads
// the view modules one by one in a fixed order, linking each module's preload set (scripts and
// style sheets, computed by the build) first.
import './styles/index.css';

import { configure } from 'mobx';

import { createBackend, createBus } from './bindings.ts';
import { invoke, listen } from './bridge.ts';
import { AppStore, type AppElement } from './stores/app_store.ts';
import { initTexts } from './texts.ts';
import { loadViews } from './views.ts';

// The window's title bar lies over the page on macOS; the theme keeps that corner free.
if (navigator.userAgent.includes('Macintosh')) document.documentElement.dataset.platform = 'macos';

// State that views observe changes only inside actions.
configure({ enforceActions: 'observed' });

export const backend = createBackend(invoke, listen);
export const bus = createBus(listen);

async function startPage(): Promise<void> {
  await initTexts();
  const store = new AppStore(backend, bus);
  await loadViews();
  const app = document.querySelector<AppElement>('nb-app');
  if (app && customElements.get('nb-app')) app.store = store;
  void store.start();
  if (store.onboarding.shouldShow) void store.onboarding.open();
}

void startPage();
