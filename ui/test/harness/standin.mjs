// A Node stand-in for the desktop shell and back end: serves a built page folder with the
// shell's fallback rules and answers the page's commands over a WebSocket from a per-test
// table, recording each command's exact arguments; tests push events through it.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { WebSocketServer } from 'ws';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.json': 'application/json',
};

async function isFile(p) {
  try {
    return (await stat(p)).isFile();
  } catch {
    return false;
  }
}

/** The file answering a request path: exact, then ".html", then "/index.html", then index.html. */
export async function resolveAsset(root, urlPath, log = () => {}) {
  let p = decodeURIComponent(urlPath.split('?')[0]);
  if (p.startsWith('/')) p = p.slice(1);
  if (p === '') p = 'index.html';
  if (p.split('/').includes('..')) p = 'index.html';
  for (const candidate of [p, `${p}.html`, `${p}/index.html`]) {
    if (await isFile(path.join(root, candidate))) return candidate;
  }
  log(`Asset \`${p}\` not found; fallback to index.html`);
  return (await isFile(path.join(root, 'index.html'))) ? 'index.html' : null;
}

export class StandIn {
  /** Command name → a value (the result) or a function of the arguments (may throw a string). */
  table = {};
  /** Every command received, in order: {cmd, args}. */
  calls = [];
  /** Log lines of the asset server. */
  log = [];
  /** Request paths whose connection is dropped, to make a load fail. */
  broken = new Set();
  #sockets = new Set();

  constructor(root) {
    this.root = root;
  }

  async start() {
    this.http = createServer(async (req, res) => {
      if (this.broken.has((req.url ?? '/').split('?')[0])) {
        req.socket.destroy();
        return;
      }
      const file = await resolveAsset(this.root, req.url ?? '/', (l) => this.log.push(l));
      if (!file) {
        res.writeHead(404).end();
        return;
      }
      const body = await readFile(path.join(this.root, file));
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    });
    this.wss = new WebSocketServer({ server: this.http });
    this.wss.on('connection', (ws) => {
      this.#sockets.add(ws);
      ws.on('close', () => this.#sockets.delete(ws));
      ws.on('message', async (data) => {
        const { id, cmd, args } = JSON.parse(String(data));
        this.calls.push({ cmd, args });
        let reply;
        try {
          if (!Object.hasOwn(this.table, cmd)) throw `Command ${cmd} not found`;
          const entry = this.table[cmd];
          const result = typeof entry === 'function' ? await entry(args) : entry;
          reply = { id, ok: true, result: result === undefined ? null : result };
        } catch (e) {
          reply = { id, ok: false, error: typeof e === 'string' ? e : String(e) };
        }
        ws.send(JSON.stringify(reply));
      });
    });
    await new Promise((resolve) => this.http.listen(0, '127.0.0.1', resolve));
    const { port } = this.http.address();
    this.url = `http://127.0.0.1:${port}`;
    this.wsUrl = `ws://127.0.0.1:${port}`;
    return this;
  }

  /** Pushes an event to every connected page. */
  push(event, payload = null) {
    const msg = JSON.stringify({ event, payload });
    for (const ws of this.#sockets) ws.send(msg);
  }

  /** Forgets the table and the recorded calls. */
  reset(table = {}) {
    this.table = table;
    this.calls = [];
  }

  async stop() {
    for (const ws of this.#sockets) ws.terminate();
    await new Promise((resolve) => this.wss.close(() => resolve()));
    await new Promise((resolve) => this.http.close(() => resolve()));
  }
}
