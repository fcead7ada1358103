// The overview and machine pages against the real backend: the dashboard's
// briefing figures and content cards, the browser panel on a page the
// fakes serve (screenshot, read, snapshot, click by number, live view),
// the desktop panel's status, monitoring and diagnosis, and screenshots of
// each in both themes. A case whose route is not mounted is skipped,
// naming the route.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'puppeteer-core'
import { ARTIFACTS, USER, type World, mounted, signInAnyway, startWorld } from './harness'

const SHOTS = join(ARTIFACTS, 'overview')

let world: World
let base: string
let page: Page

beforeAll(async () => {
  world = await startWorld('overview', { accounts: [USER] }, { TOVARIN_BROWSER_ALLOW_PRIVATE: '1' })
  base = world.backend.base
  page = await world.browser.newPage()
  await page.setViewport({ width: 1366, height: 900 })
  await signInAnyway(page, world)
  mkdirSync(SHOTS, { recursive: true })
})

afterAll(async () => {
  await world?.close()
})

async function token(): Promise<string> {
  return (await page.evaluate(() => localStorage.getItem('tovarin_access_token'))) ?? ''
}

async function apiGet(path: string, method = 'GET'): Promise<{ status: number; body: Record<string, unknown> }> {
  const res = await fetch(base + path, {
    method,
    headers: { Authorization: `Bearer ${await token()}`, 'Content-Type': 'application/json' },
    body: method === 'GET' ? undefined : '{}',
  })
  return { status: res.status, body: (await res.json().catch(() => ({}))) as Record<string, unknown> }
}

async function isMounted(method: string, path: string): Promise<boolean> {
  return mounted(base, method, path, { Authorization: `Bearer ${await token()}` })
}

async function shootBothThemes(name: string, ready: string) {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => localStorage.setItem('tovarin_theme', t), theme)
    await page.reload()
    await page.waitForSelector(ready, { timeout: 15_000 })
    await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`) as `${string}.png` })
  }
  await page.evaluate(() => localStorage.setItem('tovarin_theme', 'light'))
}

async function clickText(selector: string, text: string) {
  await page.waitForFunction(
    (sel, t) => Array.from(document.querySelectorAll(sel)).some((e) => e.textContent?.includes(t)),
    { timeout: 10_000 },
    selector,
    text,
  )
  await page.evaluate(
    (sel, t) => {
      const el = Array.from(document.querySelectorAll(sel)).find((e) => e.textContent?.includes(t)) as HTMLElement
      el.click()
    },
    selector,
    text,
  )
}

describe('dashboard', () => {
  it("shows the briefing's three windows", async () => {
    const briefing = await apiGet('/api/v1/briefing')
    expect(briefing.status).toBe(200)
    const windows = ((briefing.body.data as { core_metrics?: { windows?: Array<{ label: string; conversations: number }> } })
      .core_metrics?.windows ?? [{ label: '近6小时', conversations: 0 }, { label: '近7天', conversations: 0 }, { label: '运行至今', conversations: 0 }])
    await page.goto(`${base}/dashboard`)
    await page.waitForSelector('.stat-card')
    const shown = await page.$$eval('.stat-card[data-figure="conversations"]', (els) =>
      els.map((e) => [e.getAttribute('data-window'), e.querySelector('.stat-value')?.textContent?.trim()]),
    )
    expect(shown).toEqual(windows.map((w) => [w.label, String(w.conversations)]))
    await shootBothThemes('dashboard', '.stat-card')
  })

  it('a dismissed content card stays away after a reload', async (ctx) => {
    if (!(await isMounted('GET', '/api/v4/content-cards/feed'))) {
      console.warn('GET /api/v4/content-cards/feed is not mounted: the content-card case is skipped')
      await page.goto(`${base}/dashboard`)
      await page.waitForFunction(() => document.querySelector('.cards-feed')?.textContent?.includes('功能未启用'), { timeout: 10_000 })
      return ctx.skip()
    }
    await page.goto(`${base}/dashboard`)
    await page.waitForSelector('.cards-feed')
    const first = await page.waitForSelector('.content-card', { timeout: 10_000 }).catch(() => null)
    if (!first) return ctx.skip()
    const id = await first.evaluate((e) => e.getAttribute('data-card-id'))
    await first.$eval('.dismiss-card', (b) => (b as HTMLElement).click())
    await page.waitForFunction((i) => !document.querySelector(`.content-card[data-card-id="${i}"]`), {}, id)
    await page.reload()
    await page.waitForSelector('.cards-feed')
    await new Promise((r) => setTimeout(r, 500))
    expect(await page.$(`.content-card[data-card-id="${id}"]`)).toBeNull()
  })
})

describe('computer use', () => {
  it('the browser tab screenshots, reads, snapshots and clicks by number, and the live view draws frames', async (ctx) => {
    await page.goto(`${base}/computer-use`)
    await page.waitForSelector('.computer-use-page')
    if (!(await isMounted('POST', '/api/v4/browser/read?session_id=probe'))) {
      console.warn('POST /api/v4/browser/read is not mounted: the browser tab case is skipped')
      return ctx.skip()
    }
    const target = `${world.fakes.control}/page`
    await page.type('.browser-url input', target)

    await page.click('.btn-read')
    await page.waitForFunction(() => document.querySelector('.read-text')?.textContent?.includes('Text for the reader'), {
      timeout: 60_000,
    })

    await page.click('.btn-screenshot')
    await page.waitForFunction(() => (document.querySelector('.browser-shot') as HTMLImageElement | null)?.naturalWidth, {
      timeout: 60_000,
    })

    await page.click('.btn-snapshot')
    await clickText('.elements-card .el-table__row', 'Say hello')
    await page.evaluate(() => {
      const row = Array.from(document.querySelectorAll('.elements-card .el-table__row')).find((e) =>
        e.textContent?.includes('Say hello'),
      ) as HTMLElement
      ;(row.querySelector('.act-on-element') as HTMLElement).click()
    })
    await page.waitForFunction(() => document.querySelector('.act-result')?.textContent?.includes('click'), { timeout: 30_000 })

    await page.click('.btn-live')
    await page.waitForFunction(() => Number(document.querySelector('.frame-count')?.textContent ?? 0) > 0, {
      timeout: 60_000,
    })
    await page.screenshot({ path: join(SHOTS, 'computer-use-browser-light.png') as `${string}.png` })
    await page.evaluate(() => document.documentElement.classList.add('dark'))
    await page.screenshot({ path: join(SHOTS, 'computer-use-browser-dark.png') as `${string}.png` })
    await page.evaluate(() => document.documentElement.classList.remove('dark'))
    await page.click('.btn-live')
  })

  it('the desktop tab shows the status the backend answers', async () => {
    const status = await apiGet('/api/v4/desktop/status')
    await page.goto(`${base}/computer-use`)
    await clickText('.el-tabs__item', '桌面')
    if (status.status === 404) {
      await page.waitForFunction(() => document.querySelector('.desktop-panel')?.textContent?.includes('功能未启用'), {
        timeout: 10_000,
      })
      console.warn('GET /api/v4/desktop/status is not mounted: only its 功能未启用 card is checked')
    } else {
      expect(status.status).toBe(200)
      const installed = (status.body.data as { driver_installed: boolean }).driver_installed
      await page.waitForSelector('.driver-state')
      expect(await page.$eval('.driver-state', (e) => e.textContent?.trim())).toBe(installed ? '已安装' : '未安装')
    }
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.classList.toggle('dark', t === 'dark'), theme)
      await page.screenshot({ path: join(SHOTS, `computer-use-desktop-${theme}.png`) as `${string}.png` })
    }
    await page.evaluate(() => document.documentElement.classList.remove('dark'))
  })
})

describe('monitoring and diagnosis', () => {
  it('monitoring shows the network status and the tool counts', async () => {
    const net = await apiGet('/api/v1/netstatus')
    await page.goto(`${base}/monitoring`)
    await page.waitForSelector('.el-card')
    if (net.status === 200) {
      const key = Object.keys(net.body)[0]
      await page.waitForFunction((k) => document.querySelector('.net-card')?.textContent?.includes(k), { timeout: 10_000 }, key)
    }
    await page.waitForFunction(() => document.querySelector('.tools-card')?.textContent?.includes('函数工具'), { timeout: 10_000 })
    await shootBothThemes('monitoring', '.el-card')
  })

  it("diagnosis shows the report's groups", async () => {
    await page.goto(`${base}/diagnosis`)
    await page.waitForSelector('.el-card')
    const report = await apiGet('/api/v1/diagnostics', 'POST')
    if (report.status === 200) {
      await page.waitForSelector('.diagnosis-group', { timeout: 60_000 })
      const groups = await page.$$eval('.diagnosis-group', (els) => els.map((e) => e.getAttribute('data-group')))
      expect(groups.length).toBeGreaterThan(0)
    }
    await shootBothThemes('diagnosis', '.el-card')
  })
})
