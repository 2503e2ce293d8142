// What the MCP connection guide tells for each client application: how it reaches the local
// server, where its settings go and the ready-made command line or configuration, built from
// the server address. The server is named "nimbrel" in every snippet.

export type GuideKind = 'direct' | 'bridge';

export interface ClientGuide {
  name: string;
  /** The documentation page on the web site: /docs/SLUG. */
  slug: string;
  kind: GuideKind;
  stepsKey: string;
  language: 'shell' | 'json' | 'toml';
  snippet: string;
  remarkKey: string | null;
}

/** A JSON document indented by two blanks per level, without a final line feed. */
function json(value: unknown): string {
  return JSON.stringify(value, null, 2);
}

/** The bridge configuration: the arguments stand on one line. */
function bridgeJson(url: string): string {
  const args = ['-y', 'mcp-remote@latest', url].map((a) => JSON.stringify(a)).join(', ');
  return ['{', '  "mcpServers": {', '    "nimbrel": {', '      "command": "npx",', `      "args": [${args}]`, '    }', '  }', '}'].join('\n');
}

/** A TOML basic string: the JSON string form, which TOML reads the same for these texts. */
function tomlString(s: string): string {
  return JSON.stringify(s);
}

export function clientGuides(url: string): ClientGuide[] {
  return [
    {
      name: 'Claude Code CLI',
      slug: 'mcp-claude-code',
      kind: 'direct',
      stepsKey: 'mcp.guide.runInTerminal',
      language: 'shell',
      snippet: `claude mcp add --transport http nimbrel ${url}`,
      remarkKey: 'mcp.guide.claudeCode.caveat',
    },
    {
      name: 'Claude Desktop',
      slug: 'mcp-claude-desktop',
      kind: 'bridge',
      stepsKey: 'mcp.guide.claudeDesktop.steps',
      language: 'json',
      snippet: bridgeJson(url),
      remarkKey: 'mcp.guide.claudeDesktop.caveat',
    },
    {
      name: 'Codex CLI',
      slug: 'mcp-codex-cli',
      kind: 'direct',
      stepsKey: 'mcp.guide.runInTerminal',
      language: 'shell',
      snippet: `codex mcp add nimbrel --url ${url}`,
      remarkKey: null,
    },
    {
      name: 'Codex IDE / Desktop',
      slug: 'mcp-codex-ide',
      kind: 'direct',
      stepsKey: 'mcp.guide.codexIde.steps',
      language: 'toml',
      snippet: `[mcp_servers.nimbrel]\nurl = ${tomlString(url)}`,
      remarkKey: 'mcp.guide.codexIde.caveat',
    },
    {
      name: 'Cursor',
      slug: 'mcp-cursor',
      kind: 'direct',
      stepsKey: 'mcp.guide.cursor.steps',
      language: 'json',
      snippet: json({ mcpServers: { nimbrel: { url, type: 'streamableHttp' } } }),
      remarkKey: null,
    },
  ];
}
