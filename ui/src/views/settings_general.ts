// The settings dialog's General section: where the transcripts are (and moving them), start at
// login, the MCP port, the version and the update check; with the handlers of its buttons.
import { button, textField, toggleInput } from '../atoms.ts';
import { html, textWithCode, type Html } from '../html.ts';
import type { SettingsStore } from '../stores/settings_store.ts';
import type { UpdateStore } from '../stores/update_store.ts';
import { text } from '../texts.ts';
import { defaultMcpPort } from '../util/links.ts';
import { hint, row, type Clicks, type SettingsHost } from './settings_sections.ts';

/** The port typed into the field, when it is a whole number from 1024 to 65535. */
export function validPort(typed: string): number | null {
  if (typed.trim() === '') return null;
  const n = Number(typed);
  return Number.isInteger(n) && n >= 1024 && n <= 65535 ? n : null;
}

/** The General section; its transcripts row is filled by `transcriptsMarkup`. */
export function generalMarkup(settings: SettingsStore): Html {
  const cfg = settings.cfg;
  const port = textField({
    type: 'number',
    value: cfg?.mcp_port ?? defaultMcpPort,
    classes: 'nb-w-narrow',
    attrs: { 'data-field': 'mcp_port', id: 'nb-set-mcp-port', min: 1024, max: 65535, step: 1 },
  });
  return html`<section class="nb-set-section" data-section="general">
    <div data-part="transcripts">${transcriptsMarkup(settings)}</div>
    ${row(text('settings.general.launchAtLogin'), toggleInput({ field: 'start_at_login', id: 'nb-set-login', checked: cfg?.start_at_login ?? false }), { for: 'nb-set-login' })}
    ${row(text('settings.general.mcpPort'), port, { for: 'nb-set-mcp-port' })}
    <p class="nb-set-hint" data-part="mcp-hint">${textWithCode(text('settings.general.mcpHint'), { url: settings.mcpUrl })}</p>
    <div data-part="update"></div>
  </section>`;
}

/** The version row with its check button, and the line of the update's phase. */
export function updateMarkup(update: UpdateStore): Html {
  const busy = update.checkOp.busy;
  const check = button({
    label: text(busy ? 'settings.general.checking' : 'settings.general.checkUpdates'),
    variant: 'secondary',
    size: 'sm',
    disabled: busy,
    attrs: { type: 'button', 'data-act': 'check-updates' },
  });
  const version = html`<span class="nb-set-version" data-field="version">${update.currentVersion}</span><span class="nb-flex-1"></span>${check}`;
  let status: Html | false = false;
  switch (update.phase) {
    case 'upToDate':
      status = hint(text('settings.general.upToDate'));
      break;
    case 'available':
    case 'downloading':
      status = hint(text('settings.general.updateAvailable', { version: update.available?.version ?? '' }));
      break;
    case 'ready':
      status = hint(text('settings.general.updateReady'));
      break;
    case 'error':
      // A build without an update feed is no network trouble: a plain note, not a warning.
      status = update.notSetUp ? hint(text('settings.general.updatesNotSetUp')) : hint(text('settings.general.checkFailed'), true);
      break;
  }
  return html`${row(text('settings.general.version'), version)}<div data-field="update-status">${status}</div>`;
}

export function transcriptsMarkup(settings: SettingsStore): Html {
  const busy = settings.moveOp.busy;
  const move = button({
    label: text(busy ? 'settings.general.transcriptsMoving' : 'settings.general.transcriptsMove'),
    variant: 'secondary',
    disabled: busy,
    attrs: { type: 'button', 'data-act': 'move-storage' },
  });
  const field = textField({ value: settings.storage?.display ?? '', classes: 'nb-flex-1', attrs: { readonly: true, 'data-field': 'storage', id: 'nb-set-storage' } });
  const failed = settings.moveOp.error;
  return html`${row(text('settings.general.transcripts'), [field, move], { for: 'nb-set-storage' })}
    ${hint(text('settings.general.transcriptsHint'))}
    ${failed && hint(`${text('settings.general.transcriptsMoveFailed')} ${failed}`, true)}`;
}

async function moveStorage(host: SettingsHost): Promise<void> {
  const s = host.store.settings;
  const from = s.storage?.display;
  if (!from) return;
  const dir = await s.pickDirectory();
  if (dir === null) return;
  const ok = await host.confirm({
    message: text('settings.general.transcriptsMoveConfirm', { from, to: dir }),
    confirmLabel: text('settings.general.transcriptsMoveAction'),
  });
  if (ok) await s.moveStorage(dir);
}

export const generalClicks: Clicks = {
  'move-storage': (host) => void moveStorage(host),
  'check-updates': (host) => void host.store.update.checkNow(),
};
