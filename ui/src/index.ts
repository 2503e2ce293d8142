// The entry module: the theme, the platform mark, the observable-state settings, then
// start-up: texts first, then the view modules in their order.
import './styles/index.css';

import { configure } from 'mobx';

import type { AppElement, AppServices } from './app_services.ts';
import { createBackend, createBus } from './bindings.ts';
import { invoke, listen } from './bridge.ts';
import { StatusStore } from './stores/status_store.ts';
import { UiStore, startDayWatch } from './stores/ui_store.ts';
import { initTexts } from './texts.ts';
import { loadViews } from './views.ts';

// The window's title bar lies over the page on macOS; the theme keeps that corner free.
if (navigator.userAgent.includes('Macintosh')) document.documentElement.dataset.platform = 'macos';

// State that views observe changes only inside actions.
configure({ enforceActions: 'observed' });

export const backend = createBackend(invoke, listen);
export const bus = createBus(listen);

async function start(): Promise<void> {
  await initTexts();
  const ui = new UiStore();
  const status = new StatusStore(backend);
  startDayWatch(ui);
  void status.load();
  await loadViews();
  const services: AppServices = { backend, bus, ui, status };
  const app = document.querySelector<AppElement>('nb-app');
  if (app && customElements.get('nb-app')) app.store = services;
}

void start();
