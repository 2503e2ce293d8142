// `nb-panel-hero`: the span panel's body while no agent session is open: the templates that
// start a session in one click, or a note that no agent is available.
import { html, setHtml } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import { text } from '../texts.ts';

const GLYPH = '✳';

export class PanelHero extends ReactiveElement<AppStore> {
  constructor() {
    super();
    this.addEventListener('click', (e) => this.#onClick(e));
  }

  protected observe(): void {
    this.auto(() => {
      const agents = this.store.agents;
      if (agents.availableAgents.length === 0) {
        setHtml(
          this,
          html`<div class="nb-hero"><span class="nb-hero-glyph is-muted">${GLYPH}</span><h2 class="nb-hero-title">${text('panelHero.noAgentTitle')}</h2><p class="nb-hero-sub">${text('panelHero.noAgentSubtitle')}</p></div>`,
        );
        return;
      }
      const templates = agents.enabledTemplates;
      const cards = templates.map(
        (t) =>
          html`<button type="button" class="nb-hero-suggestion" data-act="start-template" data-template-id="${t.id}"><span class="nb-hero-suggestion-name">${t.name}</span>${t.description && html`<span class="nb-hero-suggestion-desc">${t.description}</span>`}</button>`,
      );
      const suggestions = templates.length > 0 && html`<div class="nb-hero-suggestions">${cards}</div>`;
      setHtml(
        this,
        html`<div class="nb-hero"><span class="nb-hero-glyph">${GLYPH}</span><h2 class="nb-hero-title">${text('panelHero.title')}</h2><p class="nb-hero-sub">${text('panelHero.subtitle')}</p>${suggestions}<button type="button" class="nb-hero-link" data-act="edit-templates">${text('panelHero.editTemplates')}</button></div>`,
      );
    });
  }

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const el = (e.target as Element).closest<HTMLElement>('[data-act]');
    if (!el) return;
    const root = this.store;
    if (el.dataset.act === 'edit-templates') {
      root.settings.openDialog('templates');
    } else if (el.dataset.act === 'start-template') {
      const template = root.agents.enabledTemplates.find((t) => t.id === el.dataset.templateId);
      // The agents store's runner refuses a second start while one is under way.
      if (template) void root.agents.startFromTemplate(template);
    }
  }
}

if (!customElements.get('nb-panel-hero')) customElements.define('nb-panel-hero', PanelHero);
