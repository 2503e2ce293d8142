// Atoms, escaping of hostile values, the confirm dialog and the base element, in Chromium.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useHarness } from './harness/harness.mjs';

let h;
let page;
useHarness(async (started) => {
  h = started;
  page = await h.open();
});

test('atoms render their classes and attributes', async () => {
  const got = await page.evaluate(() => {
    const a = window.nb.atoms;
    const el = (html) => a.htmlToElement(html);
    return {
      attrs: a.attrs({ disabled: true, title: 'say "hi"' }),
      danger: el(a.button({ label: 'Delete', variant: 'danger' })).className,
      smallGhost: el(a.button({ label: 'x', variant: 'ghost', size: 'sm', classes: 'nb-line-hint' })).className,
      disabled: el(a.button({ label: 'x', disabled: true })).disabled,
      size3: el(a.chipInput({ value: 'abc' })).size,
      size20: el(a.chipInput({ value: 'x'.repeat(20) })).size,
      fileName: el(a.fileChip('/home/u/notes/plan.md', { revealLabel: 'Show' })).querySelector('.nb-file-chip-open').textContent,
      folderName: el(a.fileChip('/home/u/out/', { revealLabel: 'Show' })).querySelector('.nb-file-chip-open').textContent,
      chipSplit: el(a.chip({ label: 'S', active: true, action: { label: 'Delete', iconName: 'trash', attrs: { 'data-act': 'del' } } })).className,
      lockedTag: el(a.chip({ label: 'L', locked: true })).tagName,
      icons: a.iconNames.length,
      pause: el(a.icon('pause')).getAttribute('fill'),
      badge: el(a.badge('x')).className + '|' + el(a.badge('x', 'neutral')).className,
      close: el(a.closeButton({ label: 'Close' })).outerHTML,
      meterField: el(a.levelMeter()).dataset.field,
    };
  });
  assert.deepEqual(got, {
    attrs: ' disabled title="say &quot;hi&quot;"',
    danger: 'nb-btn--danger',
    smallGhost: 'nb-line-hint nb-btn--ghost nb-btn--sm',
    disabled: true,
    size3: 8,
    size20: 20,
    fileName: 'plan.md',
    folderName: '/home/u/out/',
    chipSplit: 'nb-chip nb-chip--active nb-chip--split',
    lockedTag: 'SPAN',
    icons: 19,
    pause: 'currentColor',
    badge: 'nb-badge|nb-badge nb-badge--neutral',
    close: '<button class="nb-dialog-x" data-act="close" aria-label="Close">✕</button>',
    meterField: 'level',
  });
});

test('hostile markup in a line, a title or a path stays inert text', async () => {
  const evil = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>"\'&amp;';
  const got = await page.evaluate(async (evil) => {
    const a = window.nb.atoms;
    const host = document.createElement('div');
    document.body.appendChild(host);
    host.innerHTML =
      a.lineRow({ t: '2026-12-12T10:00:00+01:00', d: 1000, text: evil, lang: evil }, 3) +
      a.titlePill(evil) +
      a.chip({ label: evil, glyph: evil, attrs: { title: evil } }) +
      a.fileChip(`/tmp/${evil}`, { revealLabel: evil }) +
      a.button({ label: evil, attrs: { 'data-x': evil } }) +
      a.selectBox({ options: [{ value: evil, label: evil, selected: true }] }) +
      a.textField({ value: evil });
    void window.nb.confirmDialog({ message: evil });
    await new Promise((r) => setTimeout(r, 100));
    const dialog = document.querySelector('dialog.nb-confirm-dialog');
    const out = {
      imgs: document.querySelectorAll('img').length,
      scripts: [...document.querySelectorAll('script')].filter((s) => !s.src).length,
      pwned: window.pwned ?? null,
      lineText: host.querySelector('.nb-line .nb-text').textContent,
      lang: host.querySelector('.nb-lang').textContent,
      idx: host.querySelector('.nb-line').dataset.idx,
      pill: host.querySelector('.nb-title-pill').textContent,
      chipTitle: host.querySelector('.nb-chip').getAttribute('title'),
      path: host.querySelector('.nb-file-chip-open').dataset.path,
      dataX: host.querySelector('button[data-x]').dataset.x,
      option: host.querySelector('option').value,
      field: host.querySelector('input.nb-field').value,
      message: dialog.querySelector('.nb-confirm-message').textContent,
    };
    dialog.querySelector('[data-act="cancel"]').click();
    host.remove();
    return out;
  }, evil);
  assert.deepEqual(got, {
    imgs: 0,
    scripts: 0,
    pwned: null,
    lineText: evil,
    lang: evil,
    idx: '3',
    pill: evil,
    chipTitle: evil,
    path: `/tmp/${evil}`,
    dataX: evil,
    option: evil,
    field: evil,
    message: evil,
  });
});

async function ask(options) {
  await page.evaluate((o) => {
    window.answer = undefined;
    window.nb.confirmDialog(o).then((v) => (window.answer = v));
  }, options);
  await page.waitForSelector('dialog.nb-confirm-dialog[open]');
}

async function answer() {
  await page.waitForFunction(() => window.answer !== undefined);
  return page.evaluate(() => ({
    answer: window.answer,
    open: document.querySelector('dialog.nb-confirm-dialog').open,
    elements: document.querySelectorAll('nb-confirm-dialog').length,
  }));
}

test('the confirm dialog settles false on Escape, the backdrop and Cancel, true on Confirm', async () => {
  await ask({ message: 'Delete it?' });
  const labels = await page.evaluate(() =>
    [...document.querySelectorAll('dialog.nb-confirm-dialog footer button')].map((b) => [b.dataset.act, b.textContent, b.className]),
  );
  assert.deepEqual(labels, [
    ['cancel', 'Cancel', 'nb-btn nb-btn--secondary'],
    ['confirm', 'Delete', 'nb-btn nb-btn--danger'],
  ]);
  await page.keyboard.press('Escape');
  assert.deepEqual(await answer(), { answer: false, open: false, elements: 1 });

  await ask({ message: 'Delete it?' });
  await page.mouse.click(3, 3); // the backdrop, outside the dialog's content
  assert.deepEqual(await answer(), { answer: false, open: false, elements: 1 });

  await ask({ message: 'Delete it?', cancelLabel: 'Keep' });
  await page.click('dialog.nb-confirm-dialog [data-act="cancel"]');
  assert.deepEqual(await answer(), { answer: false, open: false, elements: 1 });

  await ask({ message: 'Stop the agent?', confirmLabel: 'Force stop' });
  assert.equal(await page.textContent('dialog.nb-confirm-dialog [data-act="confirm"]'), 'Force stop');
  // A click on the dialog's own text does nothing.
  await page.click('dialog.nb-confirm-dialog .nb-confirm-message');
  assert.equal(await page.evaluate(() => window.answer), undefined);
  await page.click('dialog.nb-confirm-dialog [data-act="confirm"]');
  assert.deepEqual(await answer(), { answer: true, open: false, elements: 1 });
});

test('a view starts when it has a store and is attached, once, and stops when removed', async () => {
  const got = await page.evaluate(() => {
    const { ReactiveElement, mobx } = window.nb;
    class TestView extends ReactiveElement {
      renders = 0;
      observe() {
        this.auto(() => {
          this.renders++;
          this.textContent = String(this.store.n);
        });
      }
    }
    customElements.define('nb-test-view', TestView);
    const store = mobx.observable({ n: 1 });
    const bump = mobx.action(() => store.n++);
    const v = document.createElement('nb-test-view');
    const out = {};
    try {
      void v.store;
    } catch (e) {
      out.early = e.message;
    }
    out.hasStore = v.hasStore;
    v.store = store; // detached: not started yet
    out.detached = v.renders;
    document.body.appendChild(v);
    out.attached = v.renders;
    v.store = store; // the same store again: still one reaction
    const before = v.renders;
    bump();
    out.oneReaction = v.renders - before;
    v.remove();
    bump();
    out.afterRemove = v.renders - before;
    document.body.appendChild(v);
    out.reattached = v.textContent;
    const w = document.createElement('nb-test-view');
    document.body.appendChild(w);
    out.withoutStore = w.renders;
    w.store = store;
    out.storeArrived = w.renders;
    v.remove();
    w.remove();
    return out;
  });
  assert.deepEqual(got, {
    early: 'store accessed before assignment',
    hasStore: false,
    detached: 0,
    attached: 1,
    oneReaction: 1,
    afterRemove: 1,
    reattached: '3',
    withoutStore: 0,
    storeArrived: 1,
  });
});

test('a stream cancelled before the host confirms unlistens on arrival and never delivers', async () => {
  const got = await page.evaluate(async () => {
    const { subscribeStream } = window.nb;
    const log = [];
    let emit;
    let confirm;
    const subscribe = (handler) => {
      emit = handler;
      return new Promise((res) => (confirm = () => res(async () => log.push('unlisten'))));
    };
    const cancel = subscribeStream(subscribe, (p) => log.push(`got ${p}`));
    emit(1);
    cancel();
    emit(2);
    confirm();
    await new Promise((r) => setTimeout(r, 0));
    emit(3);
    // A failed registration is simply absent.
    const cancel2 = subscribeStream(() => Promise.reject('listen failed'), () => log.push('never'));
    await new Promise((r) => setTimeout(r, 0));
    cancel2();
    return log;
  });
  assert.deepEqual(got, ['got 1', 'unlisten']);
});

test('the native transport: postMessage replies, failure texts and evaluated events', async () => {
  const got = await page.evaluate(async () => {
    const { Bridge, nativeTransport } = window.nb.bridge;
    const sent = [];
    const win = {
      webkit: {
        messageHandlers: {
          nimbrel: {
            postMessage: async (m) => {
              sent.push(m);
              if (m.cmd === 'get_span') return null;
              if (m.cmd === 'purge_day') throw new Error('invalid date: x');
              if (m.cmd === 'delete_span') return Promise.reject('bad span id: x');
              return { ok: m.args };
            },
          },
        },
      },
    };
    const b = new Bridge(nativeTransport(win));
    const events = [];
    const un = await b.listen('spans:changed', (e) => events.push(e));
    win.__nimbrel_event('spans:changed', null);
    win.__nimbrel_event('other', 1);
    await un();
    win.__nimbrel_event('spans:changed', null);
    const fail = (p) => p.then(() => 'resolved', (e) => e);
    return {
      ok: await b.invoke('save_span', { a: 1, notes: '', eventId: undefined, n: null }),
      nul: await b.invoke('get_span', { id: 'x' }),
      err1: await fail(b.invoke('purge_day', { date: 'x' })),
      err2: await fail(b.invoke('delete_span', { id: 'x' })),
      sent,
      events,
      noShell: await fail(new Bridge(nativeTransport({})).invoke('get_status')),
    };
  });
  assert.deepEqual(got, {
    ok: { ok: { a: 1, notes: '', n: null } },
    nul: null,
    err1: 'invalid date: x',
    err2: 'bad span id: x',
    sent: [
      { cmd: 'save_span', args: { a: 1, notes: '', n: null } },
      { cmd: 'get_span', args: { id: 'x' } },
      { cmd: 'purge_day', args: { date: 'x' } },
      { cmd: 'delete_span', args: { id: 'x' } },
    ],
    events: [{ event: 'spans:changed', payload: null }],
    noShell: 'the desktop shell is not available',
  });
});

test('openExternal and copyText never fail; copyText falls back to the web view clipboard', async () => {
  h.standin.reset({
    'plugin:opener|open_url': () => { throw 'Not allowed to open url file:///etc/passwd'; },
    'plugin:clipboard-manager|write_text': () => { throw 'Command plugin:clipboard-manager|write_text not allowed by ACL'; },
  });
  await h.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.standin.url });
  const got = await page.evaluate(async () => {
    const { shell } = window.nb;
    const r1 = await shell.openExternal('file:///etc/passwd').then(() => 'ok', () => 'rejected');
    const r2 = await shell.copyText('copied by fallback').then(() => 'ok', () => 'rejected');
    let clip = null;
    try {
      clip = await navigator.clipboard.readText();
    } catch (e) {
      clip = `unreadable: ${e}`;
    }
    return { r1, r2, clip };
  });
  assert.deepEqual(got, { r1: 'ok', r2: 'ok', clip: 'copied by fallback' });
  assert.deepEqual(h.standin.calls, [
    { cmd: 'plugin:opener|open_url', args: { url: 'file:///etc/passwd' } },
    { cmd: 'plugin:clipboard-manager|write_text', args: { text: 'copied by fallback' } },
  ]);
});

test('a style sheet that fails to load rejects the preload with its path', async () => {
  h.standin.broken.add('/assets/missing-00000000.css');
  const err = await page.evaluate(() =>
    window.nb.preload(['assets/missing-00000000.css']).then(() => 'resolved', (e) => e.message),
  );
  assert.equal(err, 'Unable to preload CSS for /assets/missing-00000000.css');
});
