// Marks of the built-in agents, by agent id: small drawings of our own, one per agent, each an
// inline SVG of 1 em on a 24 × 24 grid with a title naming the agent. Custom agents have none.

interface IconDef {
  title: string;
  /** Gradient definitions, ids prefixed "nb-agent-" plus the agent id. */
  defs?: string;
  body: string;
}

const ICONS: Record<string, IconDef> = {
  claude: {
    title: 'Claude',
    // A burst of eight rays.
    body: '<g fill="#D97757"><path d="M11 2h2l.6 7.4L18.5 4l1.5 1.5-5.4 4.9L22 11v2l-7.4.6L20 18.5 18.5 20l-4.9-5.4L13 22h-2l-.6-7.4L5.5 20 4 18.5l5.4-4.9L2 13v-2l7.4-.6L4 5.5 5.5 4l4.9 5.4z"/></g>',
  },
  codex: {
    title: 'Codex',
    defs: '<linearGradient id="nb-agent-codex-g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#7A9BFF"/><stop offset="1" stop-color="#3A2CD9"/></linearGradient>',
    // A rounded tile with a prompt caret and a cursor bar in white.
    body: '<rect x="2" y="2" width="20" height="20" rx="6" fill="url(#nb-agent-codex-g)"/><path d="M7.5 9l3 3-3 3" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/><path d="M12.5 15.5h4" stroke="#fff" stroke-width="2" stroke-linecap="round"/>',
  },
  cursor: {
    title: 'Cursor',
    // A cube seen from a corner, one face darker.
    body: '<path d="M12 2l9 5v10l-9 5-9-5V7z" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/><path d="M12 12L3 7m9 5l9-5m-9 5v10" fill="none" stroke="currentColor" stroke-width="1.6"/><path d="M12 12l9-5v10l-9 5z" fill="currentColor" opacity=".45"/>',
  },
  gemini: {
    title: 'Gemini',
    defs: '<linearGradient id="nb-agent-gemini-a" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3186FF"/><stop offset="1" stop-color="#1A5FE0"/></linearGradient><linearGradient id="nb-agent-gemini-b" x1="0" y1="1" x2="1" y2="0"><stop offset="0" stop-color="#08B962"/><stop offset=".5" stop-color="#3186FF" stop-opacity="0"/></linearGradient><linearGradient id="nb-agent-gemini-c" x1="1" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#FA4340"/><stop offset=".5" stop-color="#3186FF" stop-opacity="0"/></linearGradient>',
    // A four-pointed star with curved sides.
    body: '<path d="M12 2c.6 5.4 4.6 9.4 10 10-5.4.6-9.4 4.6-10 10-.6-5.4-4.6-9.4-10-10 5.4-.6 9.4-4.6 10-10z" fill="url(#nb-agent-gemini-a)"/><path d="M12 2c.6 5.4 4.6 9.4 10 10-5.4.6-9.4 4.6-10 10-.6-5.4-4.6-9.4-10-10 5.4-.6 9.4-4.6 10-10z" fill="url(#nb-agent-gemini-b)"/><path d="M12 2c.6 5.4 4.6 9.4 10 10-5.4.6-9.4 4.6-10 10-.6-5.4-4.6-9.4-10-10 5.4-.6 9.4-4.6 10-10z" fill="url(#nb-agent-gemini-c)"/>',
  },
  hermes: {
    title: 'Hermes Agent',
    // A winged staff.
    body: '<g fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"><path d="M12 4v17"/><path d="M12 6c-3-2.5-6.5-2.5-9-1 2 .8 4 2 5.5 3.5M12 6c3-2.5 6.5-2.5 9-1-2 .8-4 2-5.5 3.5"/><path d="M9 11c2 1.5 4 1.5 6 3s-2 3-3 3-3 1.5 0 3"/></g>',
  },
  kimi: {
    title: 'Kimi',
    // A K beside a dot.
    body: '<g fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><path d="M5 4v16"/><path d="M16 4l-8 8 8 8"/></g><circle cx="19.5" cy="6" r="2" fill="currentColor"/>',
  },
  openclaw: {
    title: 'OpenClaw',
    defs: '<linearGradient id="nb-agent-openclaw-a" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#FF4D4D"/><stop offset="1" stop-color="#C81E2B"/></linearGradient><linearGradient id="nb-agent-openclaw-b" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#00E5CC"/><stop offset="1" stop-color="#00A896"/></linearGradient><radialGradient id="nb-agent-openclaw-c"><stop offset="0" stop-color="#1B2233"/><stop offset="1" stop-color="#050810"/></radialGradient>',
    // A round body with two raised claws and teal eyes.
    body: '<circle cx="12" cy="14" r="7" fill="url(#nb-agent-openclaw-a)"/><path d="M4 9C2 6 3 3 5.5 2.5 5 4.5 6 6 7.5 7zM20 9c2-3 1-6-1.5-6.5.5 2-.5 3.5-2 4.5z" fill="url(#nb-agent-openclaw-a)"/><circle cx="9.5" cy="13" r="1.8" fill="url(#nb-agent-openclaw-c)"/><circle cx="14.5" cy="13" r="1.8" fill="url(#nb-agent-openclaw-c)"/><circle cx="9.9" cy="12.6" r=".6" fill="url(#nb-agent-openclaw-b)"/><circle cx="14.9" cy="12.6" r=".6" fill="url(#nb-agent-openclaw-b)"/>',
  },
  opencode: {
    title: 'opencode',
    // A square frame with a filled lower half.
    body: '<rect x="4" y="3" width="16" height="18" fill="none" stroke="currentColor" stroke-width="2"/><rect x="8" y="12" width="8" height="5" fill="currentColor"/>',
  },
  pi: {
    title: 'Pi',
    // The letter pi.
    body: '<g fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"><path d="M4 7h16"/><path d="M9 7v12"/><path d="M15 7v9c0 2 1 3 3 3"/></g>',
  },
  qwen: {
    title: 'Qwen',
    defs: '<linearGradient id="nb-agent-qwen-g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#6336E7" stop-opacity=".84"/><stop offset="1" stop-color="#6F69F7" stop-opacity=".84"/></linearGradient>',
    // A hexagon with an open centre.
    body: '<path d="M12 2l8.7 5v10L12 22l-8.7-5V7z" fill="url(#nb-agent-qwen-g)"/><path d="M12 7.5l3.9 2.25v4.5L12 16.5l-3.9-2.25v-4.5z" fill="#fff"/>',
  },
};

const STYLE = 'flex:none;line-height:1';

/** The agent's mark as SVG markup, or null for an id without one (custom agents, aliases). */
export function iconForAgent(id: string): string | null {
  const def = Object.prototype.hasOwnProperty.call(ICONS, id) ? ICONS[id] : undefined;
  if (!def) return null;
  const defs = def.defs ? `<defs>${def.defs}</defs>` : '';
  return `<svg class="nb-agent-icon" width="1em" height="1em" viewBox="0 0 24 24" style="${STYLE}" xmlns="http://www.w3.org/2000/svg" role="img"><title>${def.title}</title>${defs}${def.body}</svg>`;
}

export const agentIconIds = Object.keys(ICONS);
