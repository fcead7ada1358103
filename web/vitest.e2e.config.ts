import { defineConfig } from 'vitest/config'

// Browser tests against a running backend: one file at a time, since each
// starts its own backend, fakes and browser.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 180_000,
  },
})
