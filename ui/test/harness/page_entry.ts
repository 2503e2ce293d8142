// Bundle of the page's modules for tests that drive them one by one in the browser.
import '../../src/styles/index.css';
import '../../src/views/confirm_dialog.css';
import '../../src/views/markdown_dialog.css';

import * as atoms from '../../src/atoms.ts';
import { createBackend, createBus } from '../../src/bindings.ts';
import * as bridge from '../../src/bridge.ts';
import * as html from '../../src/html.ts';
import { iconForAgent } from '../../src/views/agent_icons.ts';
import { confirmDialog } from '../../src/views/confirm_dialog.ts';
import * as markdown from '../../src/views/markdown_dialog.ts';
import * as transcriptList from '../../src/views/transcript_list.ts';
import { ReactiveElement, subscribeStream } from '../../src/reactive_element.ts';
import * as shell from '../../src/shell.ts';
import { OpRunner } from '../../src/stores/op_runner.ts';
import { Signal } from '../../src/stores/signal.ts';
import * as texts from '../../src/texts.ts';
import * as util from '../../src/util.ts';
import { preload } from '../../src/views.ts';
import * as mobx from 'mobx';

const backend = createBackend(bridge.invoke, bridge.listen);
const bus = createBus(bridge.listen);

declare global {
  interface Window {
    nb: Record<string, unknown>;
  }
}

window.nb = {
  atoms,
  backend,
  bus,
  bridge,
  html,
  confirmDialog,
  markdown,
  iconForAgent,
  ReactiveElement,
  subscribeStream,
  shell,
  OpRunner,
  Signal,
  texts,
  util,
  mobx,
  preload,
  transcriptList,
};
