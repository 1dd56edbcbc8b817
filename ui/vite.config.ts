import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// Relative asset paths: the shell serves these files from its own origin.
// `npm run dev` serves the page where a development build's window looks
// for it: port 1420, and no other port when that one is taken.
export default defineConfig({
  base: './',
  plugins: [svelte()],
  server: { port: 1420, strictPort: true },
  build: { outDir: 'build', emptyOutDir: true },
  test: { include: ['tests/unit/**/*.test.ts'], environment: 'node' },
});
