import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { ModelsStore } from '../src/stores/models_store.ts';
import { FIRST_RUN_KEY, OnboardingStore } from '../src/stores/onboarding_store.ts';
import { SettingsStore, agentFields, envPairs } from '../src/stores/settings_store.ts';
import { initTexts, text } from '../src/texts.ts';
import type { AgentDef, AgentTemplate, Config, Model } from '../src/types.ts';
import { deferred, fakeShell, flush, type Reply } from './support/fake_shell.ts';

const AGENT: AgentDef = { id: 'agent-1', name: 'Mine', command: 'mine', args: [], env: [] };
const TEMPLATE: AgentTemplate = { id: 'tpl-1', name: 'Notes', description: '', agent_id: 'claude', cwd: '', instructions: 'x', enabled: false };
const model = (name: string): Model => ({ name, engine: 'whisper', repo: '', files: [], size_mb: 100, multilingual: true });

function config(): Config {
  return {
    mic_device: 'default', system_audio_enabled: true, whisper_model: 'base', whisper_language: 'auto',
    start_at_login: false, mcp_port: 9000, calendar_auto_spans: false, agents: [AGENT], agent_templates: [TEMPLATE],
    recent_cwds: [], skipped_events: [], consent_ack: false,
  };
}

function settings(table: Record<string, Reply> = {}) {
  const shell = fakeShell({
    get_config: config(),
    set_config: null,
    list_mic_devices: () => { throw 'no devices'; },
    get_storage_info: { dir: '/home/u/meetings', display: '~/meetings' },
    list_models: [model('base'), model('small')],
    model_downloaded: (a: Record<string, unknown>) => a.name === 'base',
    calendar_list_accounts: [],
    agents_catalog: { entries: [], npx_ok: true },
    get_status: null,
    ...table,
  });
  const reloads: string[] = [];
  const status = { load: async () => void reloads.push('status') };
  const calendar = { resetConnectFlow: () => void reloads.push('reset'), loadAccounts: async () => void reloads.push('accounts') };
  const agents = { reloadAgents: async () => void reloads.push('agents'), reloadTemplates: async () => void reloads.push('templates') };
  let s!: SettingsStore;
  const models = new ModelsStore(shell.backend, (p) => s.applyPatch(p));
  s = new SettingsStore(shell.backend, status, models, calendar, agents);
  return { shell, s, models, reloads };
}

test('agent forms: the command line splits on blanks, the environment on the first "="', () => {
  assert.deepEqual(agentFields({ name: ' Foo ', command: '  npx  -y   foo ', env: '' }), { name: 'Foo', command: 'npx', args: ['-y', 'foo'], env: [] });
  assert.deepEqual(agentFields({ name: '', command: '', env: '' }), { name: '', command: '', args: [], env: [] });
  assert.deepEqual(envPairs('A=1\nB\nC=x=y\n =v'), [['A', '1'], ['C', 'x=y'], ['', 'v']]);
});

test('opening: every read in one step; the microphone list falls back; the catalog refreshes only the first time', async () => {
  const { shell, s, reloads } = settings();
  assert.equal(s.mcpUrl, 'http://127.0.0.1:8730/mcp');
  let loaded = 0;
  s.loaded.subscribe(() => loaded++);
  s.openDialog('agents');
  await flush();
  assert.deepEqual([s.devices, s.storage?.display, s.mcpUrl, loaded], [['default'], '~/meetings', 'http://127.0.0.1:9000/mcp', 1]);
  assert.deepEqual(reloads, ['reset', 'accounts']);
  s.setSection('general');
  s.setSection('agents');
  await flush();
  assert.deepEqual(shell.calls.filter(([c]) => c === 'agents_catalog').map(([, a]) => a), [{ refresh: true }, { refresh: false }]);
});

test('a patch before the settings were read is sent as it is; list edits read the stored list first', async () => {
  await initTexts('en-US');
  const { shell, s, reloads } = settings();
  const cfg = () => s.cfg;
  await s.applyPatch({ consent_ack: true });
  assert.equal(cfg(), null);
  await Promise.all([
    s.addAgent({ name: 'Two', command: 'two --acp', env: 'K=v' }),
    s.addTemplate({ name: ' T ', description: '', agentId: 'mine', cwd: '', instructions: '  ' }),
  ]);
  const patches = shell.calls.filter(([c]) => c === 'set_config').map(([, a]) => a.patch as Record<string, unknown>);
  assert.equal(shell.calls.filter(([c]) => c === 'get_config').length, 1);
  const agents = patches[1].agents as AgentDef[];
  assert.deepEqual(agents.map((a) => a.name), ['Mine', 'Two']);
  assert.match(agents[1].id, /^agent-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const templates = patches[2].agent_templates as AgentTemplate[];
  assert.deepEqual(templates.map((t) => [t.name, t.instructions, t.enabled]), [['Notes', 'x', false], ['T', text('agents.defaultInstructions'), true]]);
  assert.deepEqual(reloads, ['status', 'status', 'agents', 'status', 'templates']);
  // Editing a disabled template keeps it disabled; an unknown id sends the list unchanged.
  await s.updateTemplate('tpl-1', { name: 'N', description: 'd', agentId: 'codex', cwd: '/w', instructions: 'y' });
  assert.deepEqual(cfg()?.agent_templates[0], { id: 'tpl-1', name: 'N', description: 'd', agent_id: 'codex', cwd: '/w', instructions: 'y', enabled: false });
  await s.removeAgent('nobody');
  assert.deepEqual(cfg()?.agents.map((a) => a.name), ['Mine', 'Two']);
});

test('a failed patch reads the settings again and reaches the caller', async () => {
  const { shell, s, reloads } = settings({ set_config: () => { throw 'invalid value: integer `80`, expected u16 in 1024..=65535'; } });
  await s.open();
  reloads.length = 0;
  await assert.rejects(s.applyPatch({ mcp_port: 80 }), (e) => typeof e === 'string' && e.startsWith('invalid value'));
  assert.equal(s.cfg?.mcp_port, 9000);
  assert.deepEqual(reloads, []);
  assert.deepEqual(shell.names().slice(-2), ['set_config', 'get_config']);
});

test('models: one download at a time, the downloaded model becomes the configured one; a failed one changes nothing', async () => {
  const log = mock.method(console, 'error', () => {});
  try {
    const gate = deferred<null>();
    const { shell, models } = settings({ download_model: (a: Record<string, unknown>) => (a.name === 'small' ? gate.promise : (() => { throw 'download failed for medium: HTTP 404'; })()) });
    await models.load();
    assert.deepEqual([...models.downloaded], ['base']);
    const downloading = models.download('small');
    assert.equal(models.downloading, 'small');
    await models.download('base');
    gate.resolve(null);
    await downloading;
    assert.deepEqual([models.downloading, models.downloaded.has('small')], [null, true]);
    await models.download('medium');
    assert.deepEqual([models.downloading, models.downloaded.has('medium'), models.downloadOp.error], [null, false, 'download failed for medium: HTTP 404']);
    assert.deepEqual(shell.calls.filter(([c]) => c === 'download_model' || c === 'set_config'), [
      ['download_model', { name: 'small' }],
      ['set_config', { patch: { whisper_model: 'small' } }],
      ['download_model', { name: 'medium' }],
    ]);
  } finally {
    log.mock.restore();
  }
});

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) } as Storage;
}

test('onboarding: shown until finished; steps; continue selects or downloads, then checks permissions', async () => {
  const storage = memoryStorage();
  const { shell, models, s } = settings({ permissions_check: () => { throw 'no'; }, download_model: null, list_models: [model('tiny'), model('base')] });
  const o = new OnboardingStore(shell.backend, models, (p) => s.applyPatch(p), () => storage);
  assert.equal(new OnboardingStore(shell.backend, models, async () => {}, () => null).shouldShow, false);
  assert.equal(o.shouldShow, true);
  await o.open();
  assert.deepEqual([o.active, o.step, o.chosen], [true, 0, 'tiny']);
  o.back();
  assert.equal(o.step, 0);
  o.next();
  await o.continueFromModel();
  assert.deepEqual([o.step, o.perms], [2, null]);
  o.choose('base');
  await o.continueFromModel();
  o.next();
  o.next();
  assert.equal(o.step, 3);
  shell.table.set_config = () => { throw 'disk full'; };
  await o.finish();
  assert.deepEqual([o.active, storage.getItem(FIRST_RUN_KEY), o.shouldShow], [false, '1', false]);
  assert.deepEqual(shell.calls.filter(([c]) => ['download_model', 'set_config', 'permissions_check'].includes(c)), [
    ['download_model', { name: 'tiny' }],
    ['set_config', { patch: { whisper_model: 'tiny' } }],
    ['permissions_check', {}],
    ['set_config', { patch: { whisper_model: 'base' } }],
    ['permissions_check', {}],
    ['set_config', { patch: { consent_ack: true } }],
  ]);
});
