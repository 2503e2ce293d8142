// The settings dialog's Agents and Templates sections in Chromium against the stand-in: the
// detection result, custom agents and templates edited through their dialogs, and the form
// checks that refuse an agent without a command or a variable without a name.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { config, openSettings, patches, until, useViewHarness } from './support/settings_page.mjs';


const entry = (id, name, over = {}) => ({
  id, name, logo: '', command: 'npx', args: ['-y', `${id}-acp`], detect_command: [], auth_command: null,
  needs_npx: true, installed: true, version: '1.2.0', ...over,
});
const CATALOG = {
  npx_ok: false,
  entries: [
    entry('claude', 'Claude Code', { logo: '✳' }),
    entry('codex', 'Codex', { version: null }),
    entry('gemini', 'Gemini CLI', { authenticated: false }),
    entry('goose', 'Goose', { installed: false, version: null }),
  ],
};
const CUSTOM = [
  { id: 'agent-1', name: 'My <agent>', command: 'my-acp', args: ['--stdio', '-v'], env: [['TOKEN', 'a=b'], ['MODE', 'fast']] },
  { id: 'agent-2', name: '', command: 'bare-acp', args: [], env: [] },
];
const AGENTS = [
  { id: 'claude', name: 'Claude Code', builtin: true, logo: '✳', command: 'npx', args: [], env: [] },
  { id: 'agent-1', name: 'My <agent>', builtin: false, logo: '', command: 'my-acp', args: [], env: [] },
];

const kit = useViewHarness();
const { sent, shot, confirm } = kit;

test('Agents: the detected built-ins, the custom agents, and the agent dialog refusing what cannot run', async () => {
  const page = await openSettings(kit.h, config({ agents: CUSTOM }), { agents_catalog: CATALOG, list_agents: AGENTS, 'plugin:opener|open_url': null }, { section: 'agents' });
  await page.waitForSelector('[data-agent="goose"]');
  const cards = await page.$$eval('[data-part="agents"] .nb-agent-card', (cs) => {
    // The built-in agents show their icon (named by its title), the others a letter.
    const markOf = (c) => {
      const m = c.querySelector('.nb-agent-mark');
      const svg = m.querySelector('svg');
      return svg ? `icon ${svg.querySelector('title').textContent}` : m.textContent;
    };
    return cs.map((c) => [
      markOf(c),
      c.querySelector('.nb-agent-name').textContent,
      c.querySelector('.nb-agent-cmd').textContent,
      c.querySelector('.nb-badge').textContent,
      c.querySelector('.nb-set-hint')?.textContent ?? '',
    ]);
  });
  assert.deepEqual(cards, [
    ['icon Claude', 'Claude Code', 'npx -y claude-acp', 'Installed · v1.2.0', ''],
    ['icon Codex', 'Codex', 'npx -y codex-acp', 'Installed · v', ''],
    ['icon Gemini', 'Gemini CLI', 'npx -y gemini-acp', 'Installed · v1.2.0', 'Installed but not signed in – sign in from your terminal to use it.'],
    ['G', 'Goose', 'npx -y goose-acp', 'Not found', ''],
    ['M', 'My <agent>', 'my-acp --stdio -v', 'Custom', ''],
    ['?', 'bare-acp', 'bare-acp', 'Custom', ''],
  ]);
  assert.equal(await page.textContent('[data-part="agents"] > .nb-set-hint--danger'), "npx wasn't found – built-in agents need Node.js installed to run.");
  assert.deepEqual(sent('agents_catalog'), [{ refresh: false }, { refresh: true }]);
  await shot(page, 'settings-agents');
  await page.click('[data-agent="goose"] [data-act="agent-guide"]');
  await until(() => sent('plugin:opener|open_url').length === 1);
  assert.deepEqual(sent('plugin:opener|open_url'), [{ url: 'https://nimbrel.app/docs/agent-goose' }]);

  // Editing shows the command line and one line per variable, in their stored order.
  await page.click('[data-agent="agent-1"] [data-act="agent-edit"]');
  await page.waitForSelector('.nb-agent-modal[open]');
  const form = await page.evaluate(() => {
    const d = document.querySelector('.nb-agent-modal');
    const v = (f) => d.querySelector(`[data-field="${f}"]`).value;
    return [d.querySelector('header span').textContent, v('agent-name'), v('agent-command'), v('agent-env'), document.activeElement.dataset.field];
  });
  assert.deepEqual(form, ['Edit agent', 'My <agent>', 'my-acp --stdio -v', 'TOKEN=a=b\nMODE=fast', 'agent-name']);
  await page.click('.nb-agent-modal [data-act="close-modal"] >> nth=1');
  await page.waitForFunction(() => !document.querySelector('.nb-agent-modal'));

  // A new agent: an empty command, then a variable without a name, are refused with a message.
  await page.click('[data-act="agent-add"]');
  await page.fill('[data-field="agent-name"]', 'Local');
  await page.click('[data-act="agent-save"]');
  const problem = () => page.evaluate(() => [document.querySelector('[data-part="agent-error"]').textContent, document.activeElement.dataset.field]);
  assert.deepEqual(await problem(), ['Enter the command that starts the agent.', 'agent-command']);
  await page.fill('[data-field="agent-command"]', '  local-acp   --flag ');
  await page.fill('[data-field="agent-env"]', 'GOOD=1\n =oops');
  await page.click('[data-act="agent-save"]');
  assert.deepEqual(await problem(), ['Every environment line needs a name before the “=”.', 'agent-env']);
  await shot(page, 'settings-agent-dialog');
  assert.deepEqual(patches(kit.h), []);
  await page.fill('[data-field="agent-env"]', 'GOOD=1\nno equals sign\n');
  await page.click('[data-act="agent-save"]');
  await page.waitForFunction(() => !document.querySelector('.nb-agent-modal'));
  const added = patches(kit.h)[0].agents;
  assert.deepEqual(added.slice(0, 2), CUSTOM);
  assert.match(added[2].id, /^agent-/);
  assert.deepEqual({ ...added[2], id: '' }, { id: '', name: 'Local', command: 'local-acp', args: ['--flag'], env: [['GOOD', '1']] });
  await page.waitForFunction(() => document.querySelectorAll('[data-part="agents"] .nb-agent-card').length === 7);

  // Deleting names an agent without a name by its command, and asks first.
  await page.click('[data-agent="agent-2"] [data-act="agent-delete"]');
  assert.equal(await page.textContent('.nb-confirm-message'), 'Delete the agent "bare-acp"?');
  await confirm(page, true);
  await until(() => patches(kit.h).length === 2);
  assert.deepEqual(patches(kit.h)[1].agents.map((a) => a.id), ['agent-1', added[2].id]);

  // Closing the settings dialog closes an open editing dialog with it.
  await page.click('[data-act="agent-add"]');
  await page.waitForSelector('.nb-agent-modal[open]');
  await page.evaluate(() => document.querySelector('.nb-settings-dialog').close());
  await page.waitForFunction(() => !document.querySelector('.nb-agent-modal'));
  assert.deepEqual(kit.h.errors, []);
  await page.close();
});

test('Templates: the empty state, adding, switching, and a template whose agent is gone keeps it', async () => {
  const templates = [
    { id: 'tpl-1', name: 'Notes', description: 'weekly <sync>', agent_id: 'claude', cwd: '/home/u/notes', instructions: 'Write notes.', enabled: true },
    { id: 'tpl-2', name: '', description: 'Orphan', agent_id: 'removed-agent', cwd: '', instructions: 'x', enabled: false },
  ];
  const page = await openSettings(kit.h, config({ agent_templates: [] }), { list_agents: AGENTS, pick_directory: '/home/u/out' }, { section: 'templates' });
  await page.waitForSelector('.nb-set-empty');
  assert.equal(await page.textContent('.nb-set-empty-title'), 'No templates yet');

  // A new template: the first agent is chosen, a folder is picked, blank instructions get the default.
  await page.click('.nb-set-empty [data-act="tpl-add"]');
  await page.waitForSelector('.nb-tpl-modal[open]');
  assert.equal(await page.inputValue('[data-field="tpl-agent"]'), 'claude');
  await page.fill('[data-field="tpl-name"]', ' Summary ');
  await page.click('[data-act="tpl-choose-dir"]');
  await page.waitForFunction(() => document.querySelector('[data-field="tpl-cwd"]').value === '/home/u/out');
  await page.click('[data-act="tpl-save"]');
  await page.waitForFunction(() => !document.querySelector('.nb-tpl-modal'));
  const first = patches(kit.h)[0].agent_templates;
  assert.deepEqual({ ...first[0], id: '' }, {
    id: '', name: 'Summary', description: '', agent_id: 'claude', cwd: '/home/u/out', enabled: true,
    instructions: 'Write meeting notes into a new markdown file in this directory. Include decisions and action items with owners.',
  });
  await page.close();

  const page2 = await openSettings(kit.h, config({ agent_templates: templates }), { list_agents: AGENTS }, { section: 'templates' });
  await page2.waitForSelector('[data-template="tpl-2"]');
  const cards = await page2.$$eval('.nb-tpl-card', (cs) =>
    cs.map((c) => [
      c.querySelector('.nb-toggle-input').checked,
      c.querySelector('.nb-agent-name').textContent,
      c.querySelector('.nb-tpl-desc')?.textContent ?? '',
      c.querySelector('.nb-tpl-meta').textContent,
    ]),
  );
  assert.deepEqual(cards, [
    [true, 'Notes', 'weekly <sync>', 'ClaudeClaude Code·/home/u/notes'],
    [false, '', 'Orphan', 'rremoved-agent·No directory selected'],
  ]);
  await shot(page2, 'settings-templates');

  // Switching sends the whole list with only that template's flag changed, each time.
  const before = patches(kit.h).length;
  await page2.click('[data-template="tpl-1"] .nb-toggle-input');
  await until(() => patches(kit.h).length === before + 1);
  await page2.click('[data-template="tpl-1"] .nb-toggle-input');
  await until(() => patches(kit.h).length === before + 2);
  const [off, on] = patches(kit.h).slice(before).map((p) => p.agent_templates);
  assert.deepEqual(off, [{ ...templates[0], enabled: false }, templates[1]]);
  assert.deepEqual(on, templates);

  // The orphan's stored agent is offered and kept.
  await page2.click('[data-template="tpl-2"] [data-act="tpl-edit"]');
  await page2.waitForSelector('.nb-tpl-modal[open]');
  const options = await page2.$$eval('[data-field="tpl-agent"] option', (os) => os.map((o) => [o.value, o.selected]));
  assert.deepEqual(options, [['removed-agent', true], ['claude', false], ['agent-1', false]]);
  await page2.fill('[data-field="tpl-description"]', 'Orphan, kept');
  await page2.click('[data-act="tpl-save"]');
  await page2.waitForFunction(() => !document.querySelector('.nb-tpl-modal'));
  const saved = patches(kit.h).at(-1).agent_templates[1];
  assert.deepEqual([saved.agent_id, saved.description], ['removed-agent', 'Orphan, kept']);

  // Deleting asks with the name, or the description when there is none.
  await page2.click('[data-template="tpl-2"] [data-act="tpl-delete"]');
  assert.equal(await page2.textContent('.nb-confirm-message'), 'Delete the template "Orphan, kept"?');
  await confirm(page2, false);
  assert.deepEqual(kit.h.errors, []);
  await page2.close();
});
