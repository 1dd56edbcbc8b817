import { defineConfig } from 'vitest/config';

// The built page in Debian's Chromium; `npm run build` must have run first.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 20_000,
    hookTimeout: 30_000,
    // Each file drives its own Chromium; two at a time is what CI's two cores take.
    maxWorkers: 2,
    minWorkers: 1,
  },
});
