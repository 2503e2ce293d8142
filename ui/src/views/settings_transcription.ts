// The settings dialog's Transcription section: the language and the models (choosing,
// downloading, deleting), with the handlers of the model rows.
import { button, modelRadio, progressBar, selectBox } from '../atoms.ts';
import { html, type Html } from '../html.ts';
import type { ModelsStore } from '../stores/models_store.ts';
import type { SettingsStore } from '../stores/settings_store.ts';
import { text } from '../texts.ts';
import type { Model } from '../types.ts';
import { row, type Clicks, type SettingsHost } from './settings_sections.ts';

export const LANGUAGES = ['auto', 'en', 'cs', 'de', 'es', 'fr', 'it', 'ja', 'ko', 'nl', 'pl', 'pt', 'ru', 'zh'];

const MODEL_DESCRIPTIONS = new Set(['tiny', 'base', 'small', 'medium', 'large', 'large-v3', 'parakeet-v3']);

export function modelDescription(m: Pick<Model, 'name' | 'multilingual'>): string {
  if (MODEL_DESCRIPTIONS.has(m.name)) return text(`model.desc.${m.name}`);
  return text(m.multilingual ? 'model.desc.multilingual' : 'model.desc.englishOnly');
}

export function transcriptionMarkup(settings: SettingsStore): Html {
  const lang = settings.cfg?.whisper_language;
  const list = selectBox({
    options: LANGUAGES.map((l) => ({ value: l, label: text(`lang.${l}`), selected: l === lang })),
    attrs: { 'data-field': 'whisper_language', id: 'nb-set-language' },
  });
  return html`<section class="nb-set-section" data-section="transcription">
    ${row(text('settings.transcription.language'), list, { for: 'nb-set-language' })}
    <div class="nb-model-list" data-part="models"></div>
  </section>`;
}

/** One row per model; the downloading model's row holds a bar marked with its name. */
export function modelsMarkup(models: ModelsStore, configured: string | undefined): Html {
  return html`${models.models.map((m) => {
    const downloaded = models.downloaded.has(m.name);
    const downloading = models.downloading === m.name;
    const selected = m.name === configured;
    let action: Html | '' = '';
    if (downloading) {
      action = progressBar({ narrow: true, attrs: { 'data-progress': m.name } });
    } else if (!downloaded) {
      action = button({ label: text('settings.model.download'), variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-act': 'model-download' } });
    } else if (!selected) {
      action = button({
        label: text('settings.model.delete'),
        variant: 'danger',
        size: 'sm',
        attrs: { type: 'button', 'data-act': 'model-delete', title: text('settings.model.deleteTitle'), 'aria-label': text('settings.model.deleteAria', { name: m.name }) },
      });
    }
    return html`<div class="nb-model-row${selected ? ' is-selected' : ''}" data-act="model-row" data-model="${m.name}" data-downloaded="${String(downloaded)}">
      ${modelRadio(selected, !downloaded || downloading)}
      <div class="nb-model-name"><b>${m.name}</b><span class="nb-model-size">${m.size_mb} MB</span></div>
      <span class="nb-model-desc">${modelDescription(m)}</span>
      <span class="nb-model-action">${action}</span>
    </div>`;
  })}`;
}

async function deleteModel(host: SettingsHost, name: string): Promise<void> {
  if (await host.confirm({ message: text('settings.model.deleteConfirm', { name }) })) await host.store.models.delete(name);
}

/** The model a control belongs to (its row's `data-model`). */
function modelOf(el: HTMLElement): string {
  return el.closest<HTMLElement>('[data-model]')?.dataset.model ?? '';
}

export const transcriptionClicks: Clicks = {
  'model-row': (host, el) => {
    if (el.dataset.downloaded === 'true') void host.store.models.select(modelOf(el)).catch((err) => console.error('set_config failed', err));
  },
  'model-download': (host, el) => {
    host.progress = 0;
    void host.store.models.download(modelOf(el));
  },
  'model-delete': (host, el) => void deleteModel(host, modelOf(el)),
};
