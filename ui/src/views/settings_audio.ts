// The settings dialog's Audio section: the microphone and the level meters (no buttons).
import { levelMeter, lockedField, selectBox } from '../atoms.ts';
import { html, type Html } from '../html.ts';
import type { SettingsStore } from '../stores/settings_store.ts';
import { text } from '../texts.ts';
import { row } from './settings_sections.ts';

export function audioMarkup(settings: SettingsStore): Html {
  const mic = settings.cfg?.mic_device;
  const list = selectBox({
    options: settings.devices.map((d) => ({ value: d, label: d, selected: d === mic })),
    classes: 'nb-flex-1',
    attrs: { 'data-field': 'mic_device', id: 'nb-set-mic' },
  });
  return html`<section class="nb-set-section" data-section="audio">
    ${row(text('settings.audio.microphone'), html`<div class="nb-set-stack">${list}${levelMeter()}</div>`, { for: 'nb-set-mic' })}
    ${row(text('settings.audio.systemAudio'), html`<div class="nb-set-stack">${lockedField({ label: text('settings.audio.systemAudioValue') })}${levelMeter()}</div>`)}
  </section>`;
}
