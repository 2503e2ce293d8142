// Loads the view modules at start-up, strictly one after another. Before a module is evaluated
// its preload set (its own script, the modules it imports other than the entry, and their
// style sheets) is linked into the head, and the style sheets are awaited, so a view never
// renders unstyled. The build fills the preload sets (see build.mjs).
//
// Views: `src/views/NAME.ts`, each with its style sheet `src/views/NAME.css`; the build takes every
// view that `views.ts` imports and the sheets beside them. Loading order: `calendar`,
// `transcript_pane`, `minimap`, `agent_stream`, `panel_hero`, `plan_dock`, `agent_composer`,
// `span_panel`, `settings_view`, `first_run`, `mcp_connect`, `update_banner`, `confirm_dialog`,
// `markdown_dialog`, then `app` (the list below). Images are imported as files (the onboarding's
// logo) and resolved against the importing module's address.

declare const __NB_PRELOAD__: Record<string, string[]> | undefined;

/** Each view module's preload set: asset paths ("assets/x-HASH.js", "assets/x-HASH.css"). */
const preloadSets: Record<string, string[]> = typeof __NB_PRELOAD__ === 'undefined' ? {} : __NB_PRELOAD__;

/**
 * The view modules, views/NAME.ts, in their loading order. `app` comes last, so every element
 * it renders is defined before it upgrades. Modules join the table as they are written, keeping this order:
 * calendar, transcript_pane, minimap, agent_stream, panel_hero, plan_dock, agent_composer,
 * span_panel, settings_view, first_run, mcp_connect, update_banner, confirm_dialog,
 * markdown_dialog, app.
 */
export const VIEW_MODULES: [string, () => Promise<unknown>][] = [
  ['calendar', () => import('./views/calendar.ts')],
  ['transcript_pane', () => import('./views/transcript_pane.ts')],
  ['minimap', () => import('./views/minimap.ts')],
  ['agent_stream', () => import('./views/agent_stream.ts')],
  ['panel_hero', () => import('./views/panel_hero.ts')],
  ['plan_dock', () => import('./views/plan_dock.ts')],
  ['agent_composer', () => import('./views/agent_composer.ts')],
  ['span_panel', () => import('./views/span_panel.ts')],
  ['settings_view', () => import('./views/settings_view.ts')],
  ['first_run', () => import('./views/first_run.ts')],
  ['mcp_connect', () => import('./views/mcp_connect.ts')],
  ['update_banner', () => import('./views/update_banner.ts')],
  ['confirm_dialog', () => import('./views/confirm_dialog.ts')],
  ['markdown_dialog', () => import('./views/markdown_dialog.ts')],
  ['app', () => import('./views/app.ts')],
];

const requested = new Set<string>();

function linked(path: string): boolean {
  for (const l of document.head.querySelectorAll('link')) {
    const href = l.getAttribute('href') ?? '';
    if (href === path || href === `/${path}` || href.endsWith(`/${path}`)) return true;
  }
  return false;
}

/** Links the not yet requested members of a preload set; resolves when their style sheets loaded. */
export function preload(paths: string[], doc: Document = document): Promise<void> {
  const waits: Promise<void>[] = [];
  const nonce = doc.querySelector<HTMLMetaElement>('meta[property=csp-nonce]')?.nonce;
  for (const path of paths) {
    if (requested.has(path) || linked(path)) continue;
    requested.add(path);
    const link = doc.createElement('link');
    const css = path.endsWith('.css');
    link.rel = css ? 'stylesheet' : 'modulepreload';
    if (!css) link.as = 'script';
    link.crossOrigin = '';
    if (nonce) link.nonce = nonce;
    link.href = `/${path}`;
    if (css) {
      waits.push(
        new Promise<void>((resolve, reject) => {
          link.addEventListener('load', () => resolve());
          link.addEventListener('error', () => reject(new Error(`Unable to preload CSS for /${path}`)));
        }),
      );
    }
    doc.head.appendChild(link);
  }
  return Promise.all(waits).then(() => undefined);
}

async function loadOne(name: string, load: () => Promise<unknown>): Promise<void> {
  try {
    await preload(preloadSets[name] ?? []);
    await load();
  } catch (e) {
    // Announced on the window; a listener may cancel it to let start-up go on.
    const ev = new CustomEvent('nb:preload-error', { cancelable: true, detail: e });
    window.dispatchEvent(ev);
    if (!ev.defaultPrevented) throw e;
  }
}

/** Loads every view module in order; a failure ends the loading (and so the start-up). */
export async function loadViews(): Promise<void> {
  for (const [name, load] of VIEW_MODULES) await loadOne(name, load);
}
