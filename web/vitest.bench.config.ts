import { defineConfig } from 'vitest/config'

// The page-load measurement of bench/web_load.sh; not part of the tests.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/bench/*.ts'],
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 180_000,
  },
})
