// The onboarding, `nb-first-run`: at the first start an overlay over the whole window leads
// through four steps (welcome, the speech model, the capture permissions, the duty to obtain
// consent). The steps live in the onboarding store; this element draws the step on screen.
//
// The onboarding (`views/first_run.ts`) draws the `OnboardingStore`'s step over the whole window;
// the permission cards only report (there is no system settings page to open).
import logoUrl from '../../../resources/icons/128x128.png';
import { badge, button, icon, modelRadio, progressBar } from '../atoms.ts';
import { html, setHtml, type Html } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import { LAST_STEP, RECOMMENDED_MODEL } from '../stores/onboarding_store.ts';
import { text } from '../texts.ts';
import type { Model, ModelProgress, PermissionState } from '../types.ts';
import { openExternal } from '../shell.ts';
import { consentUrl } from '../util/links.ts';

const STEP_DESCRIPTIONS = new Set(['tiny', 'base', 'small', 'medium', 'large', 'large-v3', 'parakeet-v3']);

const FEATURES = ['localFirst', 'alwaysOn', 'plainFiles'];

/** The logo's address: the build names it relative to this module's file. */
const LOGO = new URL(logoUrl, import.meta.url).href;

export function firstRunDescription(name: string): string {
  return text(STEP_DESCRIPTIONS.has(name) ? `firstRun.modelDesc.${name}` : 'firstRun.modelDesc.multilingual');
}

function actionBar(step: number, left: Html | '', right: Html | ''): Html {
  const dots = Array.from({ length: LAST_STEP + 1 }, (_, i) => html`<i class="${i === step ? 'is-current' : ''}"></i>`);
  return html`<div class="nb-ob-actions"><div class="nb-ob-left">${left}</div><div class="nb-ob-dots">${dots}</div><div class="nb-ob-right">${right}</div></div>`;
}

function bigButton(label: string, act: string, variant: 'primary' | 'ghost' = 'primary', disabled = false): Html {
  return button({ label, variant, size: 'lg', disabled, attrs: { type: 'button', 'data-act': act } });
}

function intro(titleKey: string, sub: string): Html {
  return html`<img class="nb-ob-logo" src="${LOGO}" alt="" aria-hidden="true">
    <h1 class="nb-page-title">${text(titleKey)}</h1>
    <p class="nb-ob-sub">${sub}</p>`;
}

export class FirstRun extends ReactiveElement<AppStore> {
  host: HTMLElement | null = null;
  progress = 0;
  showAllModels = false;
  /** The step on screen, or null while hidden: a new one takes the focus to its first button. */
  #shownStep: number | null = null;

  connectedCallback(): void {
    if (!this.host) {
      const host = document.createElement('div');
      host.className = 'nb-onboard';
      host.hidden = true;
      host.addEventListener('click', (e) => this.#onClick(e));
      host.addEventListener('change', (e) => this.#onChange(e));
      this.appendChild(host);
      this.host = host;
    }
    super.connectedCallback();
  }

  protected observe(): void {
    this.auto(() => this.render());
    this.stream<ModelProgress>(this.store.bus.onModelProgress, (p) => this.#onProgress(p));
  }

  render(): void {
    const host = this.host!;
    const ob = this.store.onboarding;
    host.hidden = !ob.active;
    if (!ob.active) {
      this.#shownStep = null;
      return;
    }
    const cards = [() => this.#welcome(), () => this.#model(), () => this.#permissions()];
    const card = (cards[ob.step] ?? (() => this.#consent()))();
    setHtml(host, html`<div class="nb-ob-card" data-step="${ob.step}">${card}</div>`);
    if (this.#shownStep !== ob.step) {
      this.#shownStep = ob.step;
      host.querySelector<HTMLElement>('button:not(:disabled)')?.focus();
    }
  }

  #welcome(): Html {
    const features = FEATURES.map(
      (f) => html`<div class="nb-ob-feature"><i class="nb-ob-feature-dot"></i><b>${text(`firstRun.feature.${f}.title`)}</b><span>${text(`firstRun.feature.${f}.desc`)}</span></div>`,
    );
    return html`${intro('firstRun.welcome.title', text('firstRun.welcome.sub'))}
      <div class="nb-ob-features">${features}</div>
      ${actionBar(0, '', bigButton(text('firstRun.welcome.start'), 'next'))}`;
  }

  #model(): Html {
    const ob = this.store.onboarding;
    const models = this.store.models;
    const list = models.models;
    const shown = list.find((m) => m.name === ob.chosen) ?? list[0];
    const rows = this.showAllModels || !shown ? list : [shown];
    const busy = models.downloading !== null;
    const toggle =
      !busy &&
      list.length > 1 &&
      button({
        label: this.showAllModels ? text('firstRun.model.hideOthers') : text('firstRun.model.showOthers', { count: list.length - 1 }),
        variant: 'ghost',
        attrs: { type: 'button', 'data-act': 'toggle-models' },
      });
    const ready = models.downloaded.has(ob.chosen);
    const next = bigButton(text(ready ? 'firstRun.model.continue' : 'firstRun.model.downloadContinue'), 'continue', 'primary', busy);
    return html`${intro('firstRun.model.title', text('firstRun.model.sub'))}
      <div class="nb-ob-models">${rows.map((m) => this.#modelRow(m))}</div>
      ${toggle}
      ${actionBar(1, bigButton(text('common.back'), 'back', 'ghost'), next)}`;
  }

  #modelRow(m: Model): Html {
    const models = this.store.models;
    const chosen = this.store.onboarding.chosen === m.name;
    const downloading = models.downloading === m.name;
    let side: Html | '' = '';
    if (downloading) side = progressBar({ narrow: true, attrs: { 'data-progress': m.name } });
    else if (m.name === RECOMMENDED_MODEL) side = badge(text('firstRun.model.recommended'));
    else if (models.downloaded.has(m.name)) side = html`<span class="nb-model-size">${text('firstRun.model.downloaded')}</span>`;
    return html`<label class="nb-model-row${chosen ? ' is-selected' : ''}">
      <input type="radio" class="nb-ob-radio" name="ob-model" value="${m.name}"${chosen && html` checked`}${downloading && html` disabled`}>
      ${modelRadio(chosen, downloading)}
      <div class="nb-model-name"><b>${m.name}</b><span class="nb-model-size">${m.size_mb} MB</span></div>
      <span class="nb-model-desc">${firstRunDescription(m.name)}</span>
      <span class="nb-model-action">${side}</span>
    </label>`;
  }

  #permissions(): Html {
    const perms = this.store.onboarding.perms;
    const mic = perms?.mic ?? 'unknown';
    const sys = perms?.system_audio ?? 'unknown';
    const card = (kind: 'mic' | 'sys', state: PermissionState) => {
      const tile = state === 'ok' ? '✓' : state === 'denied' ? '!' : icon('lock');
      const status =
        state === 'ok'
          ? html`<span class="nb-ob-perm-ok">${text('firstRun.perm.allowed')}</span>`
          : html`<span class="nb-ob-perm-needed">${text('firstRun.perm.needed')}</span>`;
      return html`<div class="nb-ob-perm is-${state}" data-perm="${kind}">
        <span class="nb-ob-perm-tile">${tile}</span>
        <div class="nb-ob-perm-text"><b>${text(`firstRun.perm.${kind}.title`)}</b><span>${text(`firstRun.perm.${kind}.desc`)}</span></div>
        <span class="nb-flex-1"></span>${status}
      </div>`;
    };
    const both = mic === 'ok' && sys === 'ok';
    return html`${intro('firstRun.perm.title', text('firstRun.perm.sub'))}
      <div class="nb-ob-perms">${card('mic', mic)}${card('sys', sys)}</div>
      <p class="nb-ob-note">${text('firstRun.perm.note')}</p>
      ${actionBar(2, bigButton(text('firstRun.perm.recheck'), 'recheck', 'ghost'), bigButton(text('firstRun.perm.continue'), 'next', 'primary', !both))}`;
  }

  #consent(): Html {
    return html`<span class="nb-ob-consent-tile">${icon('mic-off')}</span>
      <h1 class="nb-page-title">${text('firstRun.consent.title')}</h1>
      <p class="nb-ob-sub">${text('firstRun.consent.sub')}</p>
      <p class="nb-ob-consent-note">${text('firstRun.consent.note')}</p>
      <p class="nb-ob-consent-note">${text('firstRun.consent.controls')}</p>
      <button type="button" class="nb-ob-link" data-act="consent-help">${text('firstRun.consent.learnMore')}</button>
      ${actionBar(LAST_STEP, '', bigButton(text('firstRun.consent.ack'), 'finish'))}`;
  }

  #onProgress(p: ModelProgress): void {
    if (!p.total) return;
    this.progress = p.downloaded / p.total;
    const bar = this.host?.querySelector<HTMLElement>(`[data-progress="${CSS.escape(p.name)}"] i`);
    if (bar) bar.style.width = `${Math.round(this.progress * 100)}%`;
  }

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const el = (e.target as Element).closest<HTMLElement>('[data-act]');
    if (!el) return;
    const ob = this.store.onboarding;
    switch (el.dataset.act) {
      case 'next':
        ob.next();
        break;
      case 'back':
        ob.back();
        break;
      case 'toggle-models':
        this.showAllModels = !this.showAllModels;
        this.render();
        break;
      case 'continue':
        this.progress = 0;
        void ob.continueFromModel();
        break;
      case 'recheck':
        void ob.recheckPermissions();
        break;
      case 'consent-help':
        void openExternal(consentUrl);
        break;
      case 'finish':
        void ob.finish();
        break;
    }
  }

  #onChange(e: Event): void {
    const el = e.target as HTMLInputElement;
    if (el.name === 'ob-model' && this.hasStore) this.store.onboarding.choose(el.value);
  }
}

if (!customElements.get('nb-first-run')) customElements.define('nb-first-run', FirstRun);
