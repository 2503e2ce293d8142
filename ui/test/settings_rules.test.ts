import assert from 'node:assert/strict';
import { test } from 'node:test';

import { agentFormProblem, agentMark } from '../src/views/settings_agents.ts';
import { validPort } from '../src/views/settings_general.ts';
import { meetingLabel } from '../src/views/settings_recording.ts';
import { clientGuides } from '../src/views/mcp_guides.ts';
import type { CalendarEvent } from '../src/types.ts';

test('a port is sent only when it is a whole number from 1024 to 65535', () => {
  const cases: [string, number | null][] = [
    ['1023', null], ['65536', null], ['8730.5', null], ['', null], ['  ', null], ['abc', null], ['-1', null],
    ['1024', 1024], ['65535', 65535], ['8730', 8730], ['1e4', 10000],
  ];
  for (const [typed, want] of cases) assert.equal(validPort(typed), want, JSON.stringify(typed));
});

test('a skipped meeting reads as its agenda title, else as its provider and the end of its id', () => {
  const ev: CalendarEvent = {
    provider: 'google', id: 'e1', title: 'Review', start: '2026-12-12T09:30:00+00:00', end: '2026-12-12T10:00:00+00:00',
    all_day: false, declined: false, cancelled: false, evidence: 'meeting',
  };
  const cases: [string, RegExp | string][] = [
    ['google:e1', /^Review · \d\d:\d\d( [AP]M)?$/],
    ['google:abcdef123456', 'Google Calendar · …123456'],
    ['microsoft:x', 'Microsoft Outlook · …x'],
    ['ics:https://a.example/cal.ics', 'Calendar link (ICS) · …al.ics'],
    ['caldav:a:b:cdefgh', 'caldav · …cdefgh'],
    ['nocolon', 'nocolon · …'],
  ];
  for (const [key, want] of cases) {
    const got = meetingLabel(key, [ev]);
    if (typeof want === 'string') assert.equal(got, want, key);
    else assert.match(got, want, key);
  }
});

test('the agent form needs a command and a name for every variable; marks fall back to "?"', () => {
  const cases: [string, string, string | null][] = [
    ['', '', 'agent-command'],
    ['   ', 'A=1', 'agent-command'],
    ['acp', '=1', 'agent-env'],
    ['acp', 'A=1\n  = 2', 'agent-env'],
    ['acp', 'A=1\n\nno equals sign\nB=', null],
    ['acp --x', '', null],
  ];
  for (const [command, env, field] of cases) {
    assert.equal(agentFormProblem({ name: '', command, env })?.field ?? null, field, JSON.stringify([command, env]));
  }
  assert.deepEqual([agentMark(''), agentMark('x', '✳'), agentMark('Émile'), agentMark('😀 bot')], ['?', '✳', 'É', '😀']);
});

test('the client snippets carry the address as given, and the JSON ones parse', () => {
  const url = 'http://127.0.0.1:9100/mcp';
  const g = clientGuides(url);
  assert.deepEqual(g.map((c) => [c.slug, c.kind, c.language]), [
    ['mcp-claude-code', 'direct', 'shell'], ['mcp-claude-desktop', 'bridge', 'json'], ['mcp-codex-cli', 'direct', 'shell'],
    ['mcp-codex-ide', 'direct', 'toml'], ['mcp-cursor', 'direct', 'json'],
  ]);
  assert.deepEqual(JSON.parse(g[1].snippet), { mcpServers: { nimbrel: { command: 'npx', args: ['-y', 'mcp-remote@latest', url] } } });
  assert.equal(g[1].snippet.split('\n').length, 8);
  assert.deepEqual(JSON.parse(g[4].snippet), { mcpServers: { nimbrel: { url, type: 'streamableHttp' } } });
  assert.equal(g[4].snippet.split('\n').length, 8);
  assert.equal(g[3].snippet, `[mcp_servers.nimbrel]\nurl = "${url}"`);
  assert.ok(g.every((c) => !c.snippet.endsWith('\n')));
});
