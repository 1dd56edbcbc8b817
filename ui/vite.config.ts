import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// Relative asset paths: the shell serves these files from its own origin.
export default defineConfig({
  base: './',
  plugins: [svelte()],
  build: { outDir: 'build', emptyOutDir: true },
  test: { include: ['tests/unit/**/*.test.ts'], environment: 'node' },
});
