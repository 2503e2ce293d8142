// The page test harness's transport: commands and events over a WebSocket to the Node
// stand-in of the back end. Injected before the page's own scripts; never part of the page.
// Node tests use it too, to drive the stores against the stand-in without a browser.
import type { Payload, Transport } from '../../src/bridge.ts';

interface Reply {
  id?: number;
  ok?: boolean;
  result?: unknown;
  error?: unknown;
  event?: string;
  payload?: Payload;
}

export function wsTransport(url: string): Transport {
  const socket = new WebSocket(url);
  const opened = new Promise<void>((resolve, reject) => {
    socket.addEventListener('open', () => resolve());
    socket.addEventListener('error', () => reject('the test back end is not reachable'));
  });
  const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let deliver: (name: string, payload: Payload) => void = () => {};
  let next = 1;

  socket.addEventListener('message', (m) => {
    const msg = JSON.parse(String(m.data)) as Reply;
    if (msg.event !== undefined) {
      deliver(msg.event, msg.payload ?? null);
      return;
    }
    const w = msg.id === undefined ? undefined : waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id!);
    if (msg.ok) w.resolve(msg.result ?? null);
    else w.reject(msg.error);
  });

  return {
    async call(cmd, args) {
      await opened;
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args }));
      });
    },
    attach(d) {
      deliver = d;
    },
  };
}

declare global {
  interface Window {
    __nimbrelTestSocket?: string;
  }
}

if (typeof window !== 'undefined' && window.__nimbrelTestSocket) {
  window.__nimbrelTransport = wsTransport(window.__nimbrelTestSocket);
}
