// `nb-agent-stream`: the conversation of the open agent session in the span panel. Changes are
// drawn once per animation frame; each block keeps its element, and a block that no later
// event can change (before the last block, and for tool groups, in an ended turn) is not drawn
// again, so a long conversation costs per frame about what its changing end costs.
import { untracked } from 'mobx';

import { htmlToElement, raw } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { AppStore } from '../stores/app_store.ts';
import type { SessionState } from '../types.ts';
import { interceptMarkdownLinks, openAgentOutput } from './markdown_dialog.ts';
import { blockMarkup, groupStreamEvents, type StreamBlock } from './stream_blocks.ts';

export { groupStreamEvents } from './stream_blocks.ts';

/** Closer than this to the bottom, the view follows new content. */
const PIN_DISTANCE_PX = 48;

interface Snapshot {
  blocks: StreamBlock[];
  status: SessionState;
  lineCount: number;
}

interface Drawn {
  html: string;
  kind: StreamBlock['kind'];
  frozen: boolean;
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
  #drawn: Drawn[] = [];
  #drawnLineCount = -1;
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

  /** The conversation as it is now. */
  #snapshot(): Snapshot | null {
    const root = this.store;
    const session = root.agents.session;
    if (!session) return null;
    return { blocks: groupStreamEvents(session.events), status: session.status, lineCount: root.spans.detail?.lines.length ?? 0 };
  }

  /** Draws the conversation, touching only the blocks whose markup changed. */
  #draw(): void {
    const container = this.#container;
    const snap = container && untracked(() => this.#snapshot());
    if (!container || !snap) return;
    if (snap.lineCount !== this.#drawnLineCount) {
      this.#drawn = [];
      this.#drawnLineCount = snap.lineCount;
    }
    const { blocks } = snap;
    const lastUser = blocks.findLastIndex((b) => b.kind === 'user');
    const turnOpen = working(snap.status);
    const frozen = (i: number) =>
      i < blocks.length - 1 && (i < lastUser || blocks[i].kind !== 'tools' || !turnOpen);
    const open = { openTools: this.openTools, openCalls: this.openCalls };
    const elements = container.children;
    for (let i = 0; i < blocks.length; i++) {
      const before = this.#drawn[i];
      const el = elements[i] as HTMLElement | undefined;
      if (before?.frozen && el && el !== this.#cursor) continue;
      const markup = blockMarkup(blocks[i], i, open, snap.lineCount).toString();
      if (before && before.html === markup && el && el !== this.#cursor) {
        before.frozen = frozen(i);
        continue;
      }
      const fresh = htmlToElement(raw(markup));
      if (el && el !== this.#cursor) el.replaceWith(fresh);
      else container.insertBefore(fresh, this.#cursor);
      this.#drawn[i] = { html: markup, kind: blocks[i].kind, frozen: frozen(i) };
    }
    // Blocks only grow while a record is shown; anything past them is the cursor or stale.
    while (elements.length > blocks.length + (this.#cursor ? 1 : 0)) {
      const extra = this.#cursor ? this.#cursor.previousElementSibling : container.lastElementChild;
      if (!extra) break;
      extra.remove();
    }
    this.#drawn.length = Math.min(this.#drawn.length, blocks.length);
    this.#drawCursor(turnOpen);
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
    for (const d of this.#drawn) {
      if (d?.kind === 'tools') {
        d.frozen = false;
        d.html = '';
      }
    }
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

