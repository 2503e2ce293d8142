// Lets node's test runner import the page's TypeScript sources directly: .ts files are
// compiled on load with esbuild (types removed, nothing bundled).
import { readFileSync } from 'node:fs';
import { registerHooks } from 'node:module';
import { transformSync } from 'esbuild';

registerHooks({
  load(url, context, nextLoad) {
    if (url.startsWith('file:') && url.endsWith('.ts')) {
      const source = readFileSync(new URL(url), 'utf8');
      const { code } = transformSync(source, {
        loader: 'ts',
        format: 'esm',
        target: 'esnext',
        sourcefile: url,
        sourcemap: 'inline',
      });
      return { format: 'module', source: code, shortCircuit: true };
    }
    return nextLoad(url, context);
  },
});
