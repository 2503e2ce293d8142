// `nb-agent-stream`: the conversation of the open agent session in the span panel. Changes are
// drawn once per animation frame. The store tells which entries each event touched, so a frame
// groups only those and the entries added since the last one, and draws again only the blocks
// they changed (each block keeps its element): a long conversation costs per frame about what
// changed in it, wherever that lies (an update of a call in any group of the turn).
import { untracked } from 'mobx';

import { htmlToElement, raw } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { AgentEvent, SessionState } from '../types.ts';
import { interceptMarkdownLinks, openAgentOutput } from './markdown_dialog.ts';
import { blockMarkup } from './stream_blocks.ts';
import { regroup, type StreamBlock, type StreamGrouping } from './stream_grouping.ts';

export { groupStreamEvents } from './stream_grouping.ts';

/** Closer than this to the bottom, the view follows new content. */
const PIN_DISTANCE_PX = 48;

interface Snapshot {
  blocks: readonly StreamBlock[];
  /** The positions of the blocks added or changed since the last snapshot, in order. */
  changed: number[];
  status: SessionState;
  lineCount: number;
}

function working(status: SessionState): boolean {
  return status === 'running' || status === 'starting';
}

export class AgentStream extends ReactiveElement<AppStore> {
  pinned = true;
  readonly openTools = new Set<number>();
  readonly openCalls = new Set<string>();
  #container: HTMLElement | null = null;
  #cursor: HTMLElement | null = null;
  /** The markup each block was last drawn with. */
  #drawn: string[] = [];
  #drawnLineCount = -1;
  /** Expanded or folded: every tool group is drawn again. */
  #toolsStale = false;
  #grouping: StreamGrouping | null = null;
  #groupedEvents: readonly AgentEvent[] | null = null;
  #groupedRevision = 0;
  #frame = 0;

  constructor() {
    super();
    this.addEventListener('click', (e) => this.#onClick(e));
    this.addEventListener('scroll', () => {
      this.pinned = this.scrollHeight - this.scrollTop - this.clientHeight < PIN_DISTANCE_PX;
    });
    interceptMarkdownLinks(this);
  }

  protected observe(): void {
    const root = this.store;
    this.auto(() => {
      // The span shown, not its detail's other fields: a title edit keeps the expanded groups.
      const spanId = root.spans.detail?.span.id;
      const { viewSpanId, session } = root.agents;
      const sessionId = session?.sessionId;
      untracked(() => this.#shell(spanId !== undefined && viewSpanId === spanId && sessionId !== undefined));
    });
    // Follows the conversation through the store's revision and groups it only when a frame
    // is drawn, so a burst of events costs one grouping, not one per event.
    this.auto(() => {
      const agents = root.agents;
      if (!agents.session) return;
      void agents.conversationRevision;
      void agents.session.status;
      void root.spans.detail?.lines.length;
      this.#schedule();
    });
  }

  dispose(): void {
    super.dispose();
    if (this.#frame) cancelAnimationFrame(this.#frame);
    this.#frame = 0;
  }

  #shell(shown: boolean): void {
    this.openTools.clear();
    this.openCalls.clear();
    this.#drawn = [];
    this.#grouping = null;
    this.#groupedEvents = null;
    this.#cursor = null;
    this.replaceChildren();
    this.#container = null;
    if (!shown) return;
    const container = document.createElement('div');
    container.className = 'nb-stream';
    this.appendChild(container);
    this.#container = container;
    this.#draw();
  }

  #schedule(): void {
    if (this.#frame || !this.#container) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      this.#draw();
    });
  }

  /** The conversation as it is now; only what changed since the last snapshot is grouped. */
  #snapshot(): Snapshot | null {
    const root = this.store;
    const session = root.agents.session;
    if (!session) return null;
    const { events } = session;
    const changes = root.agents.conversationChanges;
    // The entries the store lists as touched since the last grouping, while it is the same
    // record's; anything else (another record, changes no longer listed) is grouped afresh.
    const same = this.#grouping !== null && events === this.#groupedEvents;
    const grouping = (this.#grouping = regroup(same ? this.#grouping : null, events, same ? changes.since(this.#groupedRevision) : null));
    this.#groupedEvents = events;
    this.#groupedRevision = changes.revision;
    return { blocks: grouping.blocks, changed: grouping.takeChanged(), status: session.status, lineCount: root.spans.detail?.lines.length ?? 0 };
  }

  /** Draws the blocks that changed, replacing the element of each whose markup differs. */
  #draw(): void {
    const container = this.#container;
    const snap = container && untracked(() => this.#snapshot());
    if (!container || !snap) return;
    if (snap.lineCount !== this.#drawnLineCount) {
      this.#drawn = [];
      this.#drawnLineCount = snap.lineCount;
    }
    const { blocks } = snap;
    const todo = new Set(snap.changed);
    for (let i = this.#drawn.length; i < blocks.length; i++) todo.add(i);
    if (this.#toolsStale) blocks.forEach((b, i) => b.kind === 'tools' && todo.add(i));
    this.#toolsStale = false;
    const open = { openTools: this.openTools, openCalls: this.openCalls };
    const elements = container.children;
    for (const i of [...todo].sort((a, b) => a - b)) {
      if (i >= blocks.length) continue;
      const el = elements[i] as HTMLElement | undefined;
      const markup = blockMarkup(blocks[i], i, open, snap.lineCount).toString();
      const drawn = el !== undefined && el !== this.#cursor;
      if (drawn && this.#drawn[i] === markup) continue;
      const fresh = htmlToElement(raw(markup));
      if (drawn) el.replaceWith(fresh);
      else container.insertBefore(fresh, this.#cursor);
      this.#drawn[i] = markup;
    }
    // Blocks only grow while a record is shown; anything past them is the cursor or stale.
    while (elements.length > blocks.length + (this.#cursor ? 1 : 0)) {
      const extra = this.#cursor ? this.#cursor.previousElementSibling : container.lastElementChild;
      if (!extra) break;
      extra.remove();
    }
    this.#drawn.length = Math.min(this.#drawn.length, blocks.length);
    this.#drawCursor(working(snap.status));
    if (this.pinned) this.scrollTop = this.scrollHeight;
  }

  #drawCursor(show: boolean): void {
    if (show && !this.#cursor) {
      const row = document.createElement('div');
      row.className = 'nb-stream-cursor-row';
      row.innerHTML = '<span class="nb-stream-cursor"></span>';
      this.#container!.appendChild(row);
      this.#cursor = row;
    } else if (!show && this.#cursor) {
      this.#cursor.remove();
      this.#cursor = null;
    }
  }

  /** Draws an expanded or folded group again at once, keeping the scroll offset unless pinned. */
  #redrawTools(): void {
    this.#toolsStale = true;
    const top = this.scrollTop;
    this.#draw();
    if (!this.pinned) this.scrollTop = top;
  }

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const el = (e.target as Element).closest<HTMLElement>('[data-act]');
    if (!el || !this.contains(el)) return;
    const agents = this.store.agents;
    const path = el.dataset.path ?? '';
    switch (el.dataset.act) {
      case 'view-file':
        openAgentOutput(agents, path);
        break;
      case 'open-file':
        void agents.openOutput(path);
        break;
      case 'reveal-file':
        void agents.revealOutput(path);
        break;
      case 'toggle-tools': {
        const index = Number(el.dataset.index);
        if (!Number.isInteger(index)) return;
        if (!this.openTools.delete(index)) this.openTools.add(index);
        this.#redrawTools();
        break;
      }
      case 'toggle-call': {
        const id = el.dataset.callId;
        if (id === undefined) return;
        if (!this.openCalls.delete(id)) this.openCalls.add(id);
        this.#redrawTools();
        break;
      }
    }
  }
}

if (!customElements.get('nb-agent-stream')) customElements.define('nb-agent-stream', AgentStream);

