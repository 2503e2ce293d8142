// `nb-agent-composer`: the message editor at the foot of the span panel. A send starts a
// session, prompts the open one (queued while it works) or resumes an ended one; Stop cancels
// the turn, and a second Stop offers to end the agent. The editor is a small rich-text field
// whose light markdown (see composer_markdown.ts) is sent as text.
import { button, chip, icon, popover, popoverItem, popoverLabel, popoverSeparator } from '../atoms.ts';
import { html, raw, setHtml, type Html } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import { copyText } from '../shell.ts';
import type { AppStore } from '../stores/app_store.ts';
import { text } from '../texts.ts';
import type { AgentInfo } from '../types.ts';
import { iconForAgent } from './agent_icons.ts';
import { editorToMarkdown, inlineToHtml, lineBlockHtml, listMarker, listOpenTag, markdownToEditor } from './composer_markdown.ts';
import { confirmDialog } from './confirm_dialog.ts';

type Menu = 'agents' | 'recent' | 'session';

const BLOCK_SELECTOR = 'div, li, p';

/** The last non-empty part of a path, or the whole path. */
export function folderName(path: string): string {
  return path.split('/').filter((p) => p !== '').at(-1) ?? path;
}

function agentMark(agent: AgentInfo | null): { iconSvg?: Html; glyph?: string } {
  if (!agent) return {};
  const svg = iconForAgent(agent.id);
  if (svg !== null) return { iconSvg: raw(svg) };
  const first = agent.name.codePointAt(0);
  return first === undefined ? {} : { glyph: String.fromCodePoint(first) };
}

/** The caret's distance, in characters, from the end of `block`. */
function caretFromEnd(block: Element, sel: Selection): number | null {
  if (sel.rangeCount === 0) return null;
  const range = sel.getRangeAt(0);
  if (!block.contains(range.endContainer)) return null;
  const after = document.createRange();
  after.selectNodeContents(block);
  after.setStart(range.endContainer, range.endOffset);
  return after.toString().length;
}

/** Puts the caret `fromEnd` characters before the end of `block` (at its end for 0). */
function placeCaret(block: Element, fromEnd = 0): void {
  const sel = getSelection();
  if (!sel) return;
  const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
  const range = document.createRange();
  let left = fromEnd;
  let placed = false;
  for (let i = texts.length - 1; i >= 0 && !placed; i--) {
    const len = texts[i].data.length;
    if (left <= len) {
      range.setStart(texts[i], len - left);
      placed = true;
    } else {
      left -= len;
    }
  }
  if (!placed) {
    range.selectNodeContents(block);
    range.collapse(fromEnd === 0 ? false : true);
  }
  range.collapse(true);
  sel.removeAllRanges();
  sel.addRange(range);
}

export class AgentComposer extends ReactiveElement<AppStore> {
  openMenu: Menu | null = null;
  #input: HTMLElement | null = null;
  #composing = false;
  readonly #onDocClick = (e: MouseEvent) => {
    if (!(e.target as Element).closest?.('[data-field="chips"]')) this.#closeMenu();
  };
  readonly #onDocKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') this.#closeMenu();
  };

  constructor() {
    super();
    this.addEventListener('click', (e) => this.#onClick(e));
  }

  protected observe(): void {
    if (!this.#input) this.#build();
    this.auto(() => this.#drawControls());
    this.on(this.store.agents.queueRestored, (prompts) => this.#restore(prompts));
  }

  dispose(): void {
    super.dispose();
    this.#listen(false);
  }

  #build(): void {
    setHtml(
      this,
      html`<div class="nb-composer-wrap">
        <div class="nb-composer">
          <div class="nb-composer-input is-empty" data-field="input" dir="auto" contenteditable="true" role="textbox" aria-multiline="true"></div>
          <div class="nb-composer-row"><div class="nb-composer-chips" data-field="chips"></div><div class="nb-composer-action" data-field="action"></div></div>
        </div>
        <p class="nb-composer-hint" data-field="hint">${text('composer.contextHint')}</p>
      </div>`,
    );
    const input = this.querySelector<HTMLElement>('[data-field="input"]')!;
    input.addEventListener('input', (e) => {
      if ((e as InputEvent).isComposing || this.#composing) return;
      this.#typed();
    });
    input.addEventListener('compositionstart', () => {
      this.#composing = true;
    });
    input.addEventListener('compositionend', () => {
      this.#composing = false;
      this.#typed();
    });
    input.addEventListener('keydown', (e) => this.#onKey(e));
    input.addEventListener('paste', (e) => {
      e.preventDefault();
      this.#insertText(e.clipboardData?.getData('text/plain') ?? '');
    });
    input.addEventListener('drop', (e) => {
      e.preventDefault();
      const at = document.caretRangeFromPoint?.(e.clientX, e.clientY);
      if (at && input.contains(at.startContainer)) {
        const sel = getSelection()!;
        sel.removeAllRanges();
        sel.addRange(at);
      }
      this.#insertText(e.dataTransfer?.getData('text/plain') ?? '');
    });
    this.#input = input;
  }

  get draft(): string {
    return editorToMarkdown(this.#input?.innerHTML ?? '').trim();
  }

  // ---- controls --------------------------------------------------------------------------------

  #resolvedAgent(): AgentInfo | null {
    const agents = this.store.agents;
    const session = agents.session;
    if (session && session.agentId) return agents.agents.find((a) => a.id === session.agentId) ?? agents.draftAgent;
    return agents.draftAgent;
  }

  #drawControls(): void {
    const agents = this.store.agents;
    const session = agents.session;
    const agent = this.#resolvedAgent();
    const input = this.#input!;
    input.dataset.placeholder = text(agent ? 'composer.placeholder' : 'composer.placeholderNoAgent');
    const resumable = session !== null && session.status === 'dead' && session.canResume;
    const hint = this.querySelector<HTMLElement>('[data-field="hint"]')!;
    hint.textContent = text(resumable ? 'composer.resumeHint' : 'composer.contextHint');
    hint.hidden = !(session === null || resumable);
    setHtml(this.querySelector('[data-field="chips"]')!, this.#chips(agent));
    this.#drawAction();
  }

  #chips(agent: AgentInfo | null): Html {
    const agents = this.store.agents;
    const session = agents.session;
    const menu = this.openMenu;
    if (session) {
      const locked = chip({ label: agent?.name ?? '', locked: true, classes: 'nb-composer-agent', ...agentMark(agent) });
      if (!session.cwd) return locked;
      const items = html`${popoverItem({ label: text('composer.reveal'), attrs: { 'data-act': 'reveal-dir' } })}${popoverItem({ label: text('composer.copyPath'), attrs: { 'data-act': 'copy-path' } })}`;
      return html`${locked}${this.#folderChip(session.cwd, 'toggle-session-menu', menu === 'session' && popover(items))}`;
    }
    if (!agent) {
      return button({ label: text('composer.configureAgents'), variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-act': 'configure-agent' } });
    }
    const agentItems = agents.availableAgents.map((a) =>
      popoverItem({ label: a.name, checked: a.id === agents.draftAgentId, attrs: { 'data-act': 'choose-agent', 'data-agent-id': a.id }, ...agentMark(a) }),
    );
    const agentMenu =
      menu === 'agents' &&
      popover(html`${popoverLabel(text('composer.agentsLabel'))}${agentItems}${popoverSeparator()}${popoverItem({ label: text('composer.configureAgents'), attrs: { 'data-act': 'configure-agent' } })}`);
    const agentChip = html`<span class="nb-popover-anchor">${chip({ label: agent.name, attrs: { 'data-act': 'toggle-agent-menu' }, ...agentMark(agent) })}${agentMenu}</span>`;
    const cwd = agents.draftCwd;
    if (cwd === null) {
      return html`${agentChip}${button({ label: text('composer.chooseDirectory'), variant: 'ghost', size: 'sm', attrs: { type: 'button', 'data-act': 'pick-directory' } })}`;
    }
    const recent = agents.recentCwds.map((d) =>
      popoverItem({ label: folderName(d), checked: d === cwd, attrs: { 'data-act': 'choose-dir', 'data-dir': d, title: d } }),
    );
    const recentMenu =
      menu === 'recent' &&
      popover(html`${popoverLabel(text('composer.recentLabel'))}${recent}${popoverSeparator()}${popoverItem({ label: text('composer.chooseDirectory'), iconName: 'folder', attrs: { 'data-act': 'pick-directory' } })}`);
    return html`${agentChip}${this.#folderChip(cwd, 'toggle-recent-menu', recentMenu)}`;
  }

  #folderChip(path: string, act: string, menu: Html | false): Html {
    return html`<span class="nb-popover-anchor">${chip({ label: folderName(path), iconName: 'folder', attrs: { 'data-act': act, title: path } })}${menu}</span>`;
  }

  #missingReason(empty: boolean): string | null {
    const agents = this.store.agents;
    if (!agents.session) {
      if (!agents.draftAgent) return text('composer.needAgent');
      if (agents.draftCwd === null) return text('composer.needDirectory');
    }
    return empty ? text('composer.needDraft') : null;
  }

  #drawAction(): void {
    const agents = this.store.agents;
    const session = agents.session;
    const working = session !== null && (session.status === 'running' || session.status === 'starting');
    const empty = this.draft === '';
    this.#input!.classList.toggle('is-empty', (this.#input!.textContent ?? '') === '' && !this.#input!.querySelector('li'));
    const host = this.querySelector('[data-field="action"]')!;
    if (working && empty) {
      const label = text(agents.cancelRequested ? 'composer.forceStop' : 'composer.stop');
      setHtml(host, html`<button type="button" class="nb-composer-stop" data-act="stop" title="${label}" aria-label="${label}"><span class="nb-composer-stop-square"></span></button>`);
      return;
    }
    const reason = this.#missingReason(empty);
    const label = reason ?? text(working ? 'composer.queue' : 'composer.send');
    const tooltip = reason !== null && html`<span class="nb-composer-tooltip">${reason}</span>`;
    setHtml(
      host,
      html`${tooltip}<button type="button" class="nb-composer-send" data-act="send" title="${label}" aria-label="${label}"${reason !== null && raw(' disabled')}>${icon(working ? 'queue' : 'enter')}</button>`,
    );
  }

  // ---- menus and clicks ------------------------------------------------------------------------

  #listen(on: boolean): void {
    document.removeEventListener('click', this.#onDocClick, true);
    document.removeEventListener('keydown', this.#onDocKey, true);
    if (on) {
      document.addEventListener('click', this.#onDocClick, true);
      document.addEventListener('keydown', this.#onDocKey, true);
    }
  }

  #setMenu(menu: Menu | null): void {
    this.openMenu = menu;
    this.#listen(menu !== null);
    this.#drawControls();
  }

  #closeMenu(): void {
    if (this.openMenu !== null) this.#setMenu(null);
  }

  #onClick(e: MouseEvent): void {
    if (!this.hasStore) return;
    const el = (e.target as Element).closest<HTMLElement>('[data-act]');
    if (!el) return;
    const root = this.store;
    const agents = root.agents;
    const act = el.dataset.act!;
    const toggles: Record<string, Menu> = { 'toggle-agent-menu': 'agents', 'toggle-recent-menu': 'recent', 'toggle-session-menu': 'session' };
    if (toggles[act]) {
      this.#setMenu(this.openMenu === toggles[act] ? null : toggles[act]);
      return;
    }
    const folder = agents.session?.cwd ?? agents.draftCwd;
    switch (act) {
      case 'configure-agent':
        this.#closeMenu();
        root.settings.openDialog('agents');
        break;
      case 'pick-directory':
        this.#closeMenu();
        void agents.pickDirectory().then((dir) => {
          if (dir) agents.setDraftCwd(dir);
        });
        break;
      case 'choose-agent':
        agents.setDraftAgent(el.dataset.agentId!);
        this.#closeMenu();
        break;
      case 'choose-dir':
        agents.setDraftCwd(el.dataset.dir!);
        this.#closeMenu();
        break;
      case 'reveal-dir':
        if (folder) void agents.revealOutput(folder);
        this.#closeMenu();
        break;
      case 'copy-path':
        if (folder) void copyText(folder);
        this.#closeMenu();
        break;
      case 'send':
        void this.submit();
        break;
      case 'stop':
        void this.#stop();
        break;
    }
  }

  async #stop(): Promise<void> {
    const agents = this.store.agents;
    if (!agents.cancelRequested) {
      await agents.cancel();
      return;
    }
    const yes = await confirmDialog({ message: text('composer.forceStopConfirm'), confirmLabel: text('composer.forceStopAction') });
    if (yes) await agents.forceStop();
  }

  /** Sends the draft by the store's meaning of a send; the editor is cleared only when it was taken. */
  async submit(): Promise<void> {
    const message = this.draft;
    if (!message) return;
    const agents = this.store.agents;
    let taken = false;
    switch (agents.submitKind) {
      case 'start':
        if (!agents.draftAgent || agents.draftCwd === null) return;
        taken = await agents.startDraft(message);
        break;
      case 'resume':
        taken = await agents.resumeWith(message);
        break;
      case 'prompt':
        taken = await agents.prompt(message);
        break;
    }
    if (taken) this.clear();
  }

  clear(): void {
    this.#input!.replaceChildren();
    this.#drawAction();
  }

  #restore(prompts: string[]): void {
    if (prompts.length === 0) return;
    const current = this.draft;
    const joined = prompts.join('\n\n');
    setHtml(this.#input!, raw(markdownToEditor(current ? `${current}\n\n${joined}` : joined)));
    this.#drawAction();
  }

  // ---- editing ---------------------------------------------------------------------------------

  /** The caret's block, made when the editor holds loose text outside any block. */
  #caretBlock(): HTMLElement | null {
    const input = this.#input!;
    const sel = getSelection();
    const node = sel && sel.rangeCount > 0 ? sel.getRangeAt(0).startContainer : null;
    if (!node || !input.contains(node)) return null;
    const start = node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
    const block = start?.closest<HTMLElement>(BLOCK_SELECTOR);
    if (block && block !== input && input.contains(block)) return block;
    // Loose inline content at the top (an emptied editor takes typed text this way): gather it
    // into a line block, keeping the caret where it was.
    const loose = [...input.childNodes].filter((n) => !(n instanceof HTMLElement && n.matches('div, p, ul, ol')));
    if (loose.length === 0) return null;
    const fromEnd = caretFromEnd(input, sel!) ?? 0;
    const wrapper = document.createElement('div');
    input.insertBefore(wrapper, loose[0]);
    for (const n of loose) wrapper.appendChild(n);
    const afterWrapper = [...input.childNodes].slice([...input.childNodes].indexOf(wrapper) + 1);
    const tail = afterWrapper.reduce((n, el) => n + (el.textContent?.length ?? 0), 0);
    placeCaret(wrapper, Math.max(0, fromEnd - tail));
    return wrapper;
  }

  #typed(): void {
    const block = this.#caretBlock();
    if (block) this.#redrawBlock(block);
    this.#drawAction();
  }

  #redrawBlock(block: HTMLElement): void {
    const source = editorToMarkdown(block.innerHTML);
    const marker = block.tagName === 'DIV' && !block.closest('ul, ol') ? listMarker(source) : null;
    if (marker) {
      const list = document.createElement('div');
      list.innerHTML = `${listOpenTag(marker)}<li>${lineBlockHtml(marker.rest)}</li>${marker.numbered ? '</ol>' : '</ul>'}`;
      const made = list.firstElementChild!;
      block.replaceWith(made);
      placeCaret(made.querySelector('li')!);
      return;
    }
    const wanted = lineBlockHtml(source);
    if (block.innerHTML === wanted) return;
    const fromEnd = caretFromEnd(block, getSelection()!) ?? 0;
    block.innerHTML = wanted;
    placeCaret(block, fromEnd);
  }

  #onKey(e: KeyboardEvent): void {
    // Keys that end an input method's composition belong to it.
    if (e.isComposing || this.#composing || e.keyCode === 229) return;
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const input = this.#input!;
    const block = this.#caretBlock();
    const item = block?.closest('li');
    if (e.shiftKey) {
      const line = document.createElement('div');
      line.innerHTML = '<br>';
      let top: Node | null = block;
      while (top && top.parentNode !== input) top = top.parentNode;
      if (top) top.parentNode!.insertBefore(line, top.nextSibling);
      else input.appendChild(line);
      placeCaret(line);
    } else if (item) {
      this.#enterInItem(item);
    } else {
      void this.submit();
      return;
    }
    this.#drawAction();
  }

  #enterInItem(item: HTMLLIElement): void {
    const list = item.parentElement!;
    if ((item.textContent ?? '') === '') {
      const line = document.createElement('div');
      line.innerHTML = '<br>';
      list.parentNode!.insertBefore(line, list.nextSibling);
      item.remove();
      if (!list.querySelector('li')) list.remove();
      placeCaret(line);
      return;
    }
    const next = document.createElement('li');
    next.innerHTML = '<br>';
    item.after(next);
    placeCaret(next);
  }

  /** Replaces the selection with plain text taken as markdown; the caret goes after it. */
  #insertText(plain: string): void {
    const sel = getSelection();
    const input = this.#input!;
    if (!plain || !sel || sel.rangeCount === 0 || !input.contains(sel.getRangeAt(0).startContainer)) return;
    const range = sel.getRangeAt(0);
    range.deleteContents();
    const single = !plain.includes('\n') && !plain.includes('\r') && !listMarker(plain);
    const t = document.createElement('template');
    t.innerHTML = single ? inlineToHtml(plain) : markdownToEditor(plain);
    const last = t.content.lastChild;
    if (single) {
      range.insertNode(t.content);
    } else {
      // Lines and lists go after the caret's line, never inside it or inside one of its marks.
      let top: Node = range.startContainer;
      while (top.parentNode && top.parentNode !== input) top = top.parentNode;
      if (top.parentNode === input) input.insertBefore(t.content, top.nextSibling);
      else input.appendChild(t.content);
    }
    if (last) {
      const after = document.createRange();
      if (single) after.setStartAfter(last);
      else {
        after.selectNodeContents(last);
        after.collapse(false);
      }
      after.collapse(true);
      sel.removeAllRanges();
      sel.addRange(after);
    }
    this.#drawAction();
  }
}

if (!customElements.get('nb-agent-composer')) customElements.define('nb-agent-composer', AgentComposer);
