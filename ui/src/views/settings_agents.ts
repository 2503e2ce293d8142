// The settings dialog's Agents and Templates sections and their two editing dialogs: the
// markup, built from the stores, the reading and checking of the agent form, and the handlers
// of their buttons.
import { badge, button, closeButton, selectBox, textField, toggleInput } from '../atoms.ts';
import { html, raw, setHtml, type Html } from '../html.ts';
import type { AgentsStore } from '../stores/agents_store.ts';
import { envPairs, type AgentForm, type SettingsStore } from '../stores/settings_store.ts';
import { text } from '../texts.ts';
import type { AgentDef, AgentTemplate, CatalogEntryStatus } from '../types.ts';
import { openExternal } from '../shell.ts';
import { docsUrl } from '../util/links.ts';
import { iconForAgent } from './agent_icons.ts';
import type { Clicks, SettingsHost } from './settings_sections.ts';

export const COMMAND_PLACEHOLDER = 'npx -y my-acp-agent';
export const ENV_PLACEHOLDER = 'KEY=value';
const EMPTY_GLYPH = '✳';

/** An agent's mark: its logo text, else the first character of its name, else "?". */
export function agentMark(name: string, logo?: string | null): string {
  if (logo) return logo;
  const first = name.codePointAt(0);
  return first === undefined ? '?' : String.fromCodePoint(first);
}

/** An agent's icon when it has one, else its mark. */
function mark(id: string, name: string, logo?: string | null, small = false): Html {
  const svg = iconForAgent(id);
  return html`<span class="nb-agent-mark${small ? ' nb-agent-mark--sm' : ''}">${svg === null ? agentMark(name, logo) : raw(svg)}</span>`;
}

function commandLine(command: string, args: string[]): string {
  return [command, ...args].join(' ');
}

function act(name: string, extra: Record<string, string> = {}) {
  return { type: 'button', 'data-act': name, ...extra };
}

function builtinCard(e: CatalogEntryStatus): Html {
  const state = e.installed
    ? badge(text('settings.agents.installed', { version: e.version ?? '' }), 'success')
    : badge(text('settings.agents.notFound'), 'danger');
  const signIn = e.installed && e.authenticated === false && html`<p class="nb-set-hint">${text('settings.agents.notSignedIn')}</p>`;
  return html`<div class="nb-agent-card" data-agent="${e.id}">
    <div class="nb-agent-head">${mark(e.id, e.name, e.logo)}<div class="nb-agent-title"><span class="nb-agent-name">${e.name}</span><span class="nb-agent-cmd">${commandLine(e.command, e.args)}</span></div><span class="nb-flex-1"></span>${state}</div>
    ${signIn}
    <div class="nb-agent-foot">${button({ label: text('settings.agents.setupGuide'), variant: 'ghost', size: 'sm', attrs: act('agent-guide', { 'data-id': e.id }) })}</div>
  </div>`;
}

function customCard(a: AgentDef): Html {
  const title = a.name || a.command;
  return html`<div class="nb-agent-card" data-agent="${a.id}">
    <div class="nb-agent-head">${mark(a.id, a.name)}<div class="nb-agent-title"><span class="nb-agent-name">${title}</span><span class="nb-agent-cmd">${commandLine(a.command, a.args)}</span></div><span class="nb-flex-1"></span>${badge(text('settings.agents.custom'), 'neutral')}</div>
    <div class="nb-agent-foot">${button({ label: text('settings.agents.edit'), variant: 'ghost', size: 'sm', attrs: act('agent-edit', { 'data-id': a.id }) })}${button({ label: text('settings.agents.delete'), variant: 'danger', size: 'sm', attrs: act('agent-delete', { 'data-id': a.id }) })}</div>
  </div>`;
}

export function agentsMarkup(settings: SettingsStore): Html {
  const catalog = settings.catalog;
  const loading = !catalog && settings.catalogOp.busy && html`<p class="nb-set-hint">${text('settings.agents.loading')}</p>`;
  const npx = catalog && !catalog.npx_ok && html`<p class="nb-set-hint nb-set-hint--danger">${text('settings.agents.npxMissing')}</p>`;
  return html`${loading}
    <div class="nb-agent-cards">${(catalog?.entries ?? []).map(builtinCard)}${(settings.cfg?.agents ?? []).map(customCard)}</div>
    ${npx}
    <div class="nb-set-row">${button({ label: text('settings.agents.addAgent'), variant: 'secondary', attrs: act('agent-add') })}</div>
    <p class="nb-set-hint">${text('settings.agents.hint')}</p>`;
}

function templateCard(t: AgentTemplate, agents: AgentsStore): Html {
  const agent = agents.agents.find((a) => a.id === t.agent_id);
  const agentName = agent ? agent.name : t.agent_id;
  const description = t.description && html`<p class="nb-tpl-desc">${t.description}</p>`;
  return html`<div class="nb-agent-card nb-tpl-card" data-template="${t.id}">
    <div class="nb-agent-head">${toggleInput({ field: 'tpl-enabled', checked: t.enabled })}<span class="nb-agent-name">${t.name}</span></div>
    ${description}
    <div class="nb-tpl-meta">${mark(t.agent_id, agent?.name ?? agentName, agent?.logo, true)}<span>${agentName}</span><span>·</span><span>${t.cwd || text('agents.dialog.noDirectory')}</span></div>
    <div class="nb-agent-foot">${button({ label: text('settings.agents.edit'), variant: 'ghost', size: 'sm', attrs: act('tpl-edit', { 'data-id': t.id }) })}${button({ label: text('settings.agents.delete'), variant: 'danger', size: 'sm', attrs: act('tpl-delete', { 'data-id': t.id }) })}</div>
  </div>`;
}

export function templatesMarkup(settings: SettingsStore, agents: AgentsStore): Html {
  const templates = settings.cfg?.agent_templates ?? [];
  if (templates.length === 0) {
    return html`<div class="nb-set-empty"><span class="nb-set-empty-glyph">${EMPTY_GLYPH}</span><span class="nb-set-empty-title">${text('settings.templates.emptyTitle')}</span><p class="nb-set-hint">${text('settings.templates.emptyHint')}</p>${button({ label: text('settings.templates.add'), attrs: act('tpl-add') })}</div>`;
  }
  return html`<div class="nb-agent-cards">${templates.map((t) => templateCard(t, agents))}</div>
    <div class="nb-set-row">${button({ label: text('settings.templates.add'), variant: 'ghost', attrs: act('tpl-add') })}</div>
    <p class="nb-set-hint">${text('settings.templates.hint')}</p>`;
}

function field(label: string, control: Html): Html {
  return html`<label class="nb-set-field"><span class="nb-set-field-label">${label}</span>${control}</label>`;
}

function modalFrame(title: string, body: Html, saveLabel: string, saveAct: string): Html {
  return html`<header><span>${title}</span>${closeButton({ label: text('dialog.close'), attrs: { 'data-act': 'close-modal' } })}</header>
    <div class="body">${body}</div>
    <footer>${button({ label: text('confirm.cancel'), variant: 'ghost', attrs: act('close-modal') })}${button({ label: saveLabel, attrs: act(saveAct) })}</footer>`;
}

/**
 * The agent dialog: a new agent, or the one given. (The parser drops a text area's first line
 * feed, so each text area's content starts with one of its own: a value that begins with a line
 * feed keeps it.)
 */
export function agentModalMarkup(agent: AgentDef | null): Html {
  const env = (agent?.env ?? []).map(([k, v]) => `${k}=${v}`).join('\n');
  const body = html`${field(text('settings.agents.name'), textField({ value: agent?.name ?? '', attrs: { 'data-field': 'agent-name' } }))}
    ${field(text('settings.agents.command'), textField({ value: agent ? commandLine(agent.command, agent.args) : '', attrs: { 'data-field': 'agent-command', placeholder: COMMAND_PLACEHOLDER, spellcheck: 'false' } }))}
    ${field(text('settings.agents.env'), html`<textarea class="nb-field" rows="3" data-field="agent-env" placeholder="${ENV_PLACEHOLDER}" spellcheck="false">
${env}</textarea>`)}
    <p class="nb-set-hint nb-set-hint--danger" data-part="agent-error" hidden></p>
    <p class="nb-set-hint">${text('settings.agents.hint')}</p>`;
  return modalFrame(
    text(agent ? 'settings.agents.editTitle' : 'settings.agents.addTitle'),
    body,
    text(agent ? 'settings.agents.save' : 'settings.agents.addAgent'),
    'agent-save',
  );
}

/** The agent form as typed in the dialog. */
export function readAgentForm(dialog: Element): AgentForm {
  const value = (name: string) => dialog.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[data-field="${name}"]`)?.value ?? '';
  return { name: value('agent-name'), command: value('agent-command'), env: value('agent-env') };
}

/**
 * Why the form cannot be saved, as the text to show, or null when it can: an agent needs a
 * command, and every environment variable a name.
 */
export function agentFormProblem(form: AgentForm): { field: string; message: string } | null {
  if (form.command.trim() === '') return { field: 'agent-command', message: text('settings.agents.commandRequired') };
  if (envPairs(form.env).some(([name]) => name.trim() === '')) {
    return { field: 'agent-env', message: text('settings.agents.envNameRequired') };
  }
  return null;
}

/**
 * The template dialog: a new template, or the one given. The agent list offers the agents of
 * the page; a template whose agent is no longer among them keeps its stored id as a choice.
 */
export function templateModalMarkup(t: AgentTemplate | null, agents: AgentsStore): Html {
  const options = agents.agents.map((a, i) => ({ value: a.id, label: a.name, selected: t ? a.id === t.agent_id : i === 0 }));
  if (t && t.agent_id !== '' && !agents.agents.some((a) => a.id === t.agent_id)) {
    options.unshift({ value: t.agent_id, label: t.agent_id, selected: true });
  }
  const cwd = textField({ value: t?.cwd ?? '', classes: 'nb-flex-1', attrs: { 'data-field': 'tpl-cwd', readonly: true, placeholder: text('agents.dialog.noDirectory') } });
  const body = html`${field(text('settings.templates.name'), textField({ value: t?.name ?? '', attrs: { 'data-field': 'tpl-name' } }))}
    ${field(text('settings.templates.description'), textField({ value: t?.description ?? '', attrs: { 'data-field': 'tpl-description', placeholder: text('settings.templates.descriptionPlaceholder') } }))}
    ${field(text('settings.templates.agent'), selectBox({ options, attrs: { 'data-field': 'tpl-agent' } }))}
    <div class="nb-set-field"><span class="nb-set-field-label">${text('settings.templates.directory')}</span><div class="nb-set-row nb-set-row--tight">${cwd}${button({ label: text('agents.dialog.choose'), variant: 'secondary', attrs: act('tpl-choose-dir') })}</div></div>
    ${field(text('settings.templates.instructions'), html`<textarea class="nb-field" rows="4" data-field="tpl-instructions">
${t?.instructions ?? ''}</textarea>`)}`;
  return modalFrame(
    text(t ? 'settings.templates.editTitle' : 'settings.templates.addTitle'),
    body,
    text(t ? 'settings.agents.save' : 'settings.templates.add'),
    'tpl-save',
  );
}

export function readTemplateForm(dialog: Element) {
  const value = (name: string) =>
    dialog.querySelector<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>(`[data-field="${name}"]`)?.value ?? '';
  return {
    name: value('tpl-name'),
    description: value('tpl-description'),
    agentId: value('tpl-agent'),
    cwd: value('tpl-cwd'),
    instructions: value('tpl-instructions'),
  };
}

// ---- handlers ----------------------------------------------------------------------------------

function openAgentModal(host: SettingsHost, editId: string | null): void {
  const agent = editId === null ? null : (host.store.settings.cfg?.agents ?? []).find((a) => a.id === editId);
  if (agent === undefined || host.agentModal) return;
  const child = host.openChild('nb-set-modal nb-agent-modal', () => {
    if (host.agentModal === child) host.agentModal = host.agentModalEditId = null;
  });
  host.agentModal = child;
  host.agentModalEditId = editId;
  setHtml(child, agentModalMarkup(agent));
  child.showModal();
  child.querySelector<HTMLInputElement>('[data-field="agent-name"]')?.focus();
}

async function saveAgent(host: SettingsHost): Promise<void> {
  const child = host.agentModal;
  if (!child) return;
  const form = readAgentForm(child);
  const problem = agentFormProblem(form);
  const error = child.querySelector<HTMLElement>('[data-part="agent-error"]')!;
  error.hidden = problem === null;
  error.textContent = problem?.message ?? '';
  if (problem) {
    child.querySelector<HTMLElement>(`[data-field="${problem.field}"]`)?.focus();
    return;
  }
  const settings = host.store.settings;
  const id = host.agentModalEditId;
  try {
    await (id === null ? settings.addAgent(form) : settings.updateAgent(id, form));
  } catch (e) {
    console.error('saving the agent failed', e);
    return;
  }
  if (host.agentModal === child) child.close();
}

async function deleteAgent(host: SettingsHost, id: string): Promise<void> {
  const s = host.store.settings;
  const agent = (s.cfg?.agents ?? []).find((a) => a.id === id);
  if (!agent) return;
  if (await host.confirm({ message: text('settings.agents.deleteConfirm', { name: agent.name || agent.command }) })) {
    await s.removeAgent(id).catch((e) => console.error('removing the agent failed', e));
  }
}

function openTemplateModal(host: SettingsHost, editId: string | null): void {
  const root = host.store;
  const t = editId === null ? null : (root.settings.cfg?.agent_templates ?? []).find((x) => x.id === editId);
  if (t === undefined || host.templateModal) return;
  const child = host.openChild('nb-set-modal nb-tpl-modal', () => {
    if (host.templateModal === child) host.templateModal = host.templateModalEditId = null;
  });
  host.templateModal = child;
  host.templateModalEditId = editId;
  setHtml(child, templateModalMarkup(t, root.agents));
  child.showModal();
  child.querySelector<HTMLInputElement>('[data-field="tpl-name"]')?.focus();
}

async function saveTemplate(host: SettingsHost): Promise<void> {
  const child = host.templateModal;
  if (!child) return;
  const form = readTemplateForm(child);
  const settings = host.store.settings;
  const id = host.templateModalEditId;
  try {
    await (id === null ? settings.addTemplate(form) : settings.updateTemplate(id, form));
  } catch (e) {
    console.error('saving the template failed', e);
    return;
  }
  if (host.templateModal === child) child.close();
}

async function chooseTemplateDir(host: SettingsHost): Promise<void> {
  const child = host.templateModal;
  const dir = await host.store.agents.pickDirectory();
  const field = child?.querySelector<HTMLInputElement>('[data-field="tpl-cwd"]');
  if (dir !== null && field) field.value = dir;
}

async function deleteTemplate(host: SettingsHost, id: string): Promise<void> {
  const s = host.store.settings;
  const t = (s.cfg?.agent_templates ?? []).find((x) => x.id === id);
  if (!t) return;
  if (await host.confirm({ message: text('settings.templates.deleteConfirm', { name: t.name || t.description }) })) {
    await s.removeTemplate(id).catch((e) => console.error('removing the template failed', e));
  }
}

/** The id a control names (its `data-id`). */
const idOf = (el: HTMLElement) => el.dataset.id ?? '';

export const agentsClicks: Clicks = {
  'agent-add': (host) => openAgentModal(host, null),
  'agent-edit': (host, el) => openAgentModal(host, idOf(el)),
  'agent-delete': (host, el) => void deleteAgent(host, idOf(el)),
  'agent-guide': (_host, el) => void openExternal(docsUrl(`agent-${idOf(el)}`)),
  'agent-save': (host) => void saveAgent(host),
};

export const templatesClicks: Clicks = {
  'tpl-add': (host) => openTemplateModal(host, null),
  'tpl-edit': (host, el) => openTemplateModal(host, idOf(el)),
  'tpl-delete': (host, el) => void deleteTemplate(host, idOf(el)),
  'tpl-save': (host) => void saveTemplate(host),
  'tpl-choose-dir': (host) => void chooseTemplateDir(host),
};
