// `nb-plan-dock`: the open agent session's latest plan, above the composer.
import { html, setHtml } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';

const STEP_CLASS: Record<string, string> = { completed: 'is-done', in_progress: 'is-active' };

export class PlanDock extends ReactiveElement<AppStore> {
  protected observe(): void {
    this.auto(() => {
      const plan = this.store.agents.currentPlan;
      if (!plan || plan.length === 0) {
        this.replaceChildren();
        return;
      }
      const steps = plan.map(
        (p) =>
          html`<div class="nb-plan-dock-step ${STEP_CLASS[p.status] ?? 'is-pending'}"><span class="nb-plan-dock-dot"></span><span class="nb-plan-dock-text">${p.content}</span></div>`,
      );
      setHtml(this, html`<div class="nb-plan-dock-steps">${steps}</div>`);
    });
  }
}

if (!customElements.get('nb-plan-dock')) customElements.define('nb-plan-dock', PlanDock);
