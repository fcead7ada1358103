import { defineConfig } from 'vitest/config'

// Browser tests against a running backend. Run together, the files go one at
// a time, since each starts its own backend, fakes and browser; the test
// command runs each file as a CTest test of its own (web_e2e.<file>).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 120_000,
    // A loaded machine can be slow past a wait (a real browser that starts
    // late leaves the backend's session without one): a failed case runs
    // again (most begin with a page load) before it fails the file.
    retry: 2,
    hookTimeout: 180_000,
  },
})
