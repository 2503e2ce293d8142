// Builds the page into a folder: index.html at its top, every other file under assets/, named
// by module plus a content hash. Usage (after `npm ci` in ui/): node ui/build.mjs OUTDIR
//
// Scripts are ES modules split by esbuild: the entry module (src/index.ts, with the theme as
// its style sheet) and one module per view, src/views/NAME.ts, loaded in order by src/views.ts.
// A view's style sheet is the file src/views/NAME.css beside it; it is built on its own, and the
// entry module learns each view's preload set (its scripts and style sheets) from the build.
//
// TypeScript (strict), bundled by esbuild into ES modules; mobx for observable stores, markdown-it
// for agent messages. `node ui/build.mjs OUTDIR` (after `npm ci` in `ui/`) writes
// `OUTDIR/index.html` and `OUTDIR/assets/` (module, chunk, style sheet and font files named by
// content hash); the shell compiles that folder into the program and serves it, falling back to
// `index.html` for unknown paths. The page runs on one thread; its only concurrency is between
// awaited commands and events.
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const PLACEHOLDER = '@@nimbrel-preload-sets@@';
const VIEW_DIR = 'src/views/';

/**
 * Builds the page into outDir. Returns the list of files written (relative to outDir).
 * @param {string} outDir
 * @param {{minify?: boolean}} [opts]
 */
export async function buildPage(outDir, opts = {}) {
  const out = path.resolve(outDir);
  const assets = path.join(out, 'assets');
  const views = path.join(uiDir, VIEW_DIR);

  // Style sheets of views: src/views/NAME.css beside src/views/NAME.ts.
  const styled = readdirSync(views)
    .filter((f) => f.endsWith('.css') && existsSync(path.join(views, f.replace(/\.css$/, '.ts'))))
    .map((f) => f.replace(/\.css$/, ''));

  const options = {
    absWorkingDir: uiDir,
    entryPoints: [
      { in: 'src/index.ts', out: 'index' },
      ...styled.map((name) => ({ in: `${VIEW_DIR}${name}.css`, out: name })),
    ],
    bundle: true,
    splitting: true,
    format: 'esm',
    target: ['es2022'],
    platform: 'browser',
    outdir: assets,
    entryNames: '[name]-[hash]',
    chunkNames: '[name]-[hash]',
    assetNames: '[name]-[hash]',
    loader: { '.woff2': 'file', '.png': 'file' },
    minify: opts.minify ?? true,
    legalComments: 'none',
    metafile: true,
    write: false,
    logLevel: 'silent',
    // Filled in after the build, once every other file has its name.
    define: { __NB_PRELOAD__: JSON.stringify(PLACEHOLDER) },
  };

  const rel = (p) => path.relative(out, path.resolve(uiDir, p)).split(path.sep).join('/');

  const result = await esbuild.build(options);
  const sets = preloadSetsOf(result.metafile, styled, rel);

  const entryJs = result.outputFiles.find((f) => /^assets\/index-[^/]*\.js$/.test(rel(f.path)));
  const entryCss = result.outputFiles.find((f) => /^assets\/index-[^/]*\.css$/.test(rel(f.path)));
  if (!entryJs || !entryCss) throw new Error('build: entry module or its style sheet missing');
  for (const f of result.outputFiles) {
    if (f !== entryJs && f.text.includes(PLACEHOLDER)) throw new Error(`build: preload sets outside the entry module (${rel(f.path)})`);
  }
  const marker = JSON.stringify(PLACEHOLDER);
  if (entryJs.text.split(marker).length !== 2) throw new Error('build: preload marker not found once in the entry module');
  // No other module imports the entry module, so it may be renamed after this change.
  const entryBytes = Buffer.from(entryJs.text.replace(marker, () => JSON.stringify(sets)));

  // The entry's own name carries the hash of its final content (the preload sets included).
  const hash = createHash('sha256').update(entryBytes).digest('hex').slice(0, 8).toUpperCase();
  const entryName = `assets/index-${hash}.js`;

  rmSync(assets, { recursive: true, force: true });
  rmSync(path.join(out, 'index.html'), { force: true });
  mkdirSync(assets, { recursive: true });
  const written = [];
  for (const f of result.outputFiles) {
    const name = f === entryJs ? entryName : rel(f.path);
    writeFileSync(path.join(out, name), f === entryJs ? entryBytes : f.contents);
    written.push(name);
  }

  const template = readFileSync(path.join(uiDir, 'index.html'), 'utf8');
  const head =
    `    <script type="module" crossorigin src="/${entryName}"></script>\n` +
    `    <link rel="stylesheet" crossorigin href="/${rel(entryCss.path)}">\n  </head>`;
  writeFileSync(path.join(out, 'index.html'), template.replace('  </head>', head));
  written.push('index.html');
  return written.sort();
}

/**
 * The preload set of each view module: its own script, the scripts it imports (directly or
 * through them) other than the entry module, then the style sheets of all these modules.
 */
function preloadSetsOf(metafile, styled, rel) {
  const outputs = Object.entries(metafile.outputs);
  const byEntry = new Map();
  for (const [file, o] of outputs) if (o.entryPoint) byEntry.set(`${o.entryPoint}|${path.extname(file)}`, file);
  const entryFile = byEntry.get('src/index.ts|.js');

  const sets = {};
  for (const name of viewsOf(metafile)) {
    const own = byEntry.get(`${VIEW_DIR}${name}.ts|.js`);
    if (!own) continue;
    const scripts = importClosure(own, entryFile, (file) => metafile.outputs[file].imports);

    // The source modules these scripts hold, in import order, and their style sheets.
    const modules = importClosure(`${VIEW_DIR}${name}.ts`, 'src/index.ts', (input) => metafile.inputs[input]?.imports ?? []);
    const sheets = modules
      .map(viewName)
      .filter((m) => m && styled.includes(m))
      .map((m) => byEntry.get(`${VIEW_DIR}${m}.css|.css`))
      .filter(Boolean);

    sets[name] = [...scripts, ...sheets].map(rel);
  }
  return sets;
}

/**
 * `start` and every file it imports by import statement, directly or through others, depth first
 * in import order; `stop` and what only it imports are left out.
 */
function importClosure(start, stop, importsOf) {
  const files = [];
  const visit = (file) => {
    if (file === stop || files.includes(file)) return;
    files.push(file);
    for (const imp of importsOf(file)) if (imp.kind === 'import-statement') visit(imp.path);
  };
  visit(start);
  return files;
}

/** The view's name of a source path under src/views/, else undefined. */
function viewName(input) {
  return /^src\/views\/([^/]+)\.ts$/.exec(input)?.[1];
}

/** The views that are loaded: the modules under src/views/ that src/ imports dynamically. */
function viewsOf(metafile) {
  const names = new Set();
  for (const input of Object.values(metafile.inputs)) {
    for (const imp of input.imports ?? []) {
      const name = viewName(imp.path);
      if (imp.kind === 'dynamic-import' && name) names.add(name);
    }
  }
  return [...names];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: node ui/build.mjs OUTDIR');
    process.exit(2);
  }
  buildPage(outDir).then(
    (files) => console.log(`built ${files.length} files into ${path.resolve(outDir)}`),
    (e) => {
      console.error(e instanceof Error ? e.message : e);
      process.exit(1);
    },
  );
}
