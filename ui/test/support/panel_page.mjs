// The page with a span's panel open against the stand-in: a day of lines, one span over some
// of them, agents, and the session commands an agent conversation needs.
import { openDay } from './app_page.mjs';
import { DAY, lines, span } from './lines.ts';

export const LINES = lines(8);
/** A span over lines 2..5; line 6 follows it and must survive its purge. */
export const SPAN = span(LINES, 2, 5, { id: 'sp1', title: 'Q3 plan: budget/hiring' });
export const DETAIL = { span: SPAN, lines: LINES.slice(2, 6) };
export const AGENTS = [
  { id: 'claude', name: 'Claude Code', builtin: true, logo: '✳', command: 'npx', args: [], env: [] },
  { id: 'my-agent', name: 'My agent', builtin: false, logo: '', command: 'my-acp', args: [], env: [] },
];
export const TEMPLATES = [
  { id: 'tpl-1', name: 'Notes <b>', description: 'weekly', agent_id: 'claude', cwd: '/home/u/notes', instructions: 'Write notes.', enabled: true },
  { id: 'tpl-2', name: 'Off', description: '', agent_id: 'claude', cwd: '/x', instructions: 'x', enabled: false },
];

/** The stand-in's agent and span replies; `over` replaces any of them. */
export function panelTable(over = {}) {
  return {
    list_spans: [SPAN],
    get_span: ({ id }) => (id === SPAN.id ? DETAIL : null),
    list_agents: AGENTS,
    agents_catalog: { entries: [], npx_ok: true },
    get_config: { agent_templates: TEMPLATES, recent_cwds: ['/home/u/work', '/home/u/notes'], last_agent_id: 'claude', last_cwd: '/home/u/work' },
    agent_sessions: [],
    agent_span_summaries: {},
    agent_start: 'sess-1',
    agent_prompt: null,
    edit_span: ({ id, title, notes }) => ({ ...SPAN, id, title, notes }),
    delete_span: null,
    purge_range: 4,
    'plugin:opener|open_url': null,
    'plugin:clipboard-manager|write_text': null,
    ...over,
  };
}

/** The page on the fixture day with the span's panel open and its title shown. */
export async function openPanel(h, over = {}) {
  const page = await openDay(h, { day: DAY, lines: LINES, spans: [SPAN] }, panelTable(over));
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.evaluate(() => document.querySelector('nb-app').store.spans.openDetail('sp1'));
  await page.waitForFunction(() => document.querySelector('.nb-panel-title')?.value !== undefined && document.querySelector('nb-agent-composer .nb-composer-input'));
  return page;
}

/** An "agent:update" event of the session on the span. */
export function update(event, sessionId = 'sess-1') {
  return { span_id: SPAN.id, session_id: sessionId, at: '2026-12-12T10:30:00+01:00', event };
}
