// Measures the page's first load (bytes as sent gzipped) and, over several
// rounds, each page's time from navigation to its element. Run by
// bench/web_load.sh; prints one JSON report and writes it under
// web-artifacts/ of the build folder.
import { writeFileSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { afterAll, beforeAll, it } from 'vitest'
import type { HTTPResponse, Page } from 'puppeteer-core'
import { ARTIFACTS, USER, type World, signInAnyway, startWorld } from '../harness'
import { PAGE_ROWS, REQUIRED_ROWS, visitRow } from '../pages'

const ROUNDS = Number(process.env.TOVARIN_WEB_BENCH_ROUNDS ?? 5)

let world: World
let base: string

beforeAll(async () => {
  world = await startWorld('bench', { accounts: [USER] })
  base = world.backend.base
})

afterAll(async () => {
  await world?.close()
})

async function firstLoad(page: Page) {
  const files: Array<{ url: string; bytes: number; gzip: number }> = []
  const pending: Promise<void>[] = []
  const onResponse = (res: HTTPResponse) => {
    const url = res.url()
    if (!url.startsWith('http') || url.includes('/api/') || res.request().resourceType() === 'websocket') return
    pending.push(
      res
        .buffer()
        .then((b) => void files.push({ url: new URL(url).pathname, bytes: b.length, gzip: gzipSync(b, { level: 6 }).length }))
        .catch(() => {}),
    )
  }
  page.on('response', onResponse)
  await page.goto(`${base}/login`, { waitUntil: 'networkidle0' })
  page.off('response', onResponse)
  await Promise.all(pending)
  return {
    files: files.sort((a, b) => b.gzip - a.gzip),
    bytes: files.reduce((n, f) => n + f.bytes, 0),
    gzip: files.reduce((n, f) => n + f.gzip, 0),
  }
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

it('first load and page times', async () => {
  const ctx = await world.browser.createBrowserContext()
  const page = await ctx.newPage()
  await page.setViewport({ width: 1280, height: 800 })
  const load = await firstLoad(page)

  await signInAnyway(page, world)
  const times = new Map<number, number[]>()
  for (let round = 0; round < ROUNDS; round++) {
    for (const row of PAGE_ROWS) {
      if (!REQUIRED_ROWS.has(row.num)) continue
      const r = await visitRow(page, base, row, join(world.dir, 'shots'), 10_000)
      if (r.found) times.set(row.num, [...(times.get(row.num) ?? []), r.ms])
    }
  }
  const pages = PAGE_ROWS.filter((r) => times.has(r.num)).map((r) => ({
    num: r.num,
    name: r.name,
    path: r.path,
    median_ms: Math.round(median(times.get(r.num)!)),
    worst_ms: Math.round(Math.max(...times.get(r.num)!)),
  }))
  const report = { first_load: load, rounds: ROUNDS, pages }
  mkdirSync(ARTIFACTS, { recursive: true })
  writeFileSync(join(ARTIFACTS, 'web-load.json'), JSON.stringify(report, null, 2))
  console.log(JSON.stringify({ first_load_gzip: load.gzip, first_load_bytes: load.bytes }, null, 0))
  console.table(pages)
}, 600_000)
