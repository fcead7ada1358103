import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig, type Plugin } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url))

// The theme must be on the document before the first paint, so a classic
// script in <head> sets it. The backend's content policy admits no inline
// scripts, so the build emits it as a hashed file under /assets/; the dev
// server, which has no such policy, inlines it.
function themeBoot(): Plugin {
  const source = readFileSync(here('./theme-boot.js'), 'utf8')
  const hash = createHash('sha256').update(source).digest('hex').slice(0, 8)
  const fileName = `assets/theme-boot-${hash}.js`
  let build = false
  return {
    name: 'tovarin-theme-boot',
    configResolved(config) {
      build = config.command === 'build'
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName, source })
    },
    transformIndexHtml() {
      return [
        build
          ? { tag: 'script', attrs: { src: `/${fileName}` }, injectTo: 'head-prepend' }
          : { tag: 'script', children: source, injectTo: 'head-prepend' },
      ]
    },
  }
}

const backend = process.env.TOVARIN_BACKEND || 'http://127.0.0.1:19824'

export default defineConfig({
  plugins: [vue(), themeBoot()],
  resolve: { alias: { '@': here('./src') } },
  // Nothing is copied verbatim: every file the page loads goes through the
  // bundler and lands, hashed, under /assets/.
  publicDir: false,
  build: {
    outDir: process.env.TOVARIN_WEB_OUT || 'dist/personal',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 1500,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        manualChunks: {
          'vendor-vue': ['vue', 'vue-router', 'pinia'],
          'vendor-element': ['element-plus', '@element-plus/icons-vue'],
        },
      },
    },
  },
  server: {
    proxy: {
      '/api': { target: backend },
      '/ws': { target: backend.replace(/^http/, 'ws'), ws: true },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // Mounting a page with Element Plus takes seconds on a busy machine;
    // no test waits on time, so a generous limit only avoids false alarms.
    testTimeout: 30_000,
  },
})
