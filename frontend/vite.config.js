import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build passes the launcher's setting in; `npm run dev` and the unit tests read the
// project's default, so the page never carries an address of its own.
function defaultLANManifestURL() {
  const fromBuild = process.env.ORVN_DEFAULT_LAN_MANIFEST_URL;
  if (fromBuild) return fromBuild;
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const match = cmake.match(/set\(ORVN_DEFAULT_LAN_MANIFEST_URL\s+"([^"]*)"/);
  if (!match) throw new Error('ORVN_DEFAULT_LAN_MANIFEST_URL fehlt in CMakeLists.txt');
  return match[1];
}

export default defineConfig({
  // The window serves the page from its own root, so every asset path stays relative.
  base: './',
  plugins: [svelte()],
  define: {
    __ORVN_DEFAULT_LAN_MANIFEST_URL__: JSON.stringify(defaultLANManifestURL()),
  },
  build: {
    // One script and one style sheet, nothing inlined: the window allows only its own files.
    assetsInlineLimit: 0,
    modulePreload: false,
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    testTimeout: 10000,
  },
});
