// The self-test's 30 pages in a real browser: signed in the way the
// self-test signs in, each page opened after its theme step, waiting for
// its element (no fixed pauses), with a screenshot under web-artifacts/.
// Then the backend's own self-test, once its browser routes exist.
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'puppeteer-core'
import { ARTIFACTS, USER, type World, mounted, seedHalfDoneSignIn, signInLikeSelfTest, startWorld } from './harness'
import { PAGE_ROWS, REQUIRED_ROWS, type RowResult, visitRow } from './pages'

const SESSION = 'web-e2e-selftest'

let world: World
let base: string
let page: Page

beforeAll(async () => {
  world = await startWorld(
    'pages',
    { accounts: [USER] },
    {
      TOVARIN_BROWSER_ALLOW_PRIVATE: '1',
      TOVARIN_BROWSER_SELFTEST_USER: USER.username,
      TOVARIN_BROWSER_SELFTEST_PASSWORD: USER.password,
    },
  )
  base = world.backend.base
  page = await world.browser.newPage()
  await page.setViewport({ width: 1280, height: 800 })
})

afterAll(async () => {
  await world?.close()
})

describe('page table', () => {
  it('every required row shows its element after the self-test pre-login', async () => {
    if (world.proxy) {
      // The self-test clicks and moves on at once. Once the proxy has
      // answered, the cloud pair is stored and the next load finishes the
      // sign-in even when the click's own exchange was cut off.
      await signInLikeSelfTest(page, base)
      await page.waitForFunction(() => !!localStorage.getItem('tovarin_hub_token'), { timeout: 15_000 })
    } else {
      console.warn('POST /api/v1/account/login is not mounted: signing in through a half-done sign-in instead')
      await seedHalfDoneSignIn(page, world.backend, world.fakes)
    }
    for (let i = 0; i < 3; i++) await page.goto(`${base}/login`)

    const results: RowResult[] = []
    for (const row of PAGE_ROWS) {
      const wait = REQUIRED_ROWS.has(row.num) ? 10_000 : 1_500
      results.push(await visitRow(page, base, row, join(ARTIFACTS, 'pages'), wait))
    }
    await page.evaluate("document.documentElement.classList.remove('dark'); localStorage.setItem('tovarin_theme','light');")

    console.table(results.map((r) => ({ num: r.row.num, name: r.row.name, found: r.found, ms: Math.round(r.ms) })))
    const missing = results.filter((r) => REQUIRED_ROWS.has(r.row.num) && !r.found).map((r) => r.row.num)
    expect(missing).toEqual([])
    // The dark rows were shown dark, the row after them light again.
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false)
  })

  it('the dark theme stored before a load is on the document before the page script runs', async () => {
    await page.evaluate(() => localStorage.setItem('tovarin_theme', 'dark'))
    await page.goto(`${base}/login`, { waitUntil: 'domcontentloaded' })
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true)
    await page.evaluate(() => localStorage.setItem('tovarin_theme', 'light'))
  })
})

interface SelfTestItem {
  num: number
  name: string
  status: string
  error?: string
}

describe('backend self-test', () => {
  async function selfTest(session: string, body: Record<string, string>) {
    const token = await page.evaluate(() => localStorage.getItem('tovarin_access_token'))
    const res = await fetch(`${base}/api/v4/browser/self-test?session_id=${session}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ base_url: base, ...body }),
    })
    expect(res.status).toBe(200)
    return ((await res.json()) as { data: { results: SelfTestItem[] } }).data.results
  }

  // A session whose browser did not start within the backend's wait (a
  // loaded machine) runs without one and skips every row; such a session
  // keeps its state, so the self-test tries again on a new one.
  const FALLBACK = 'browser session in fallback mode'
  let sessions = 0
  async function selfTestWithABrowser(body: Record<string, string>) {
    for (let attempt = 1; ; attempt++) {
      const session = `${SESSION}-${++sessions}`
      const results = await selfTest(session, body)
      if (attempt === 5 || !results.every((r) => r.error === FALLBACK)) return { session, results }
      console.warn(`self-test session ${session} has no browser (${FALLBACK}); trying a new session`)
    }
  }

  it('passes every required row, signed in on its session first, then on the settings alone', async (ctx) => {
    const token = await page.evaluate(() => localStorage.getItem('tovarin_access_token'))
    const auth = { Authorization: `Bearer ${token}` }
    if (!(await mounted(base, 'POST', `/api/v4/browser/self-test?session_id=${SESSION}`, auth))) {
      console.warn('POST /api/v4/browser/self-test is not mounted: the backend self-test is skipped')
      return ctx.skip()
    }
    if (!world.proxy) {
      console.warn('POST /api/v1/account/login is not mounted: the backend self-test cannot sign in, skipped')
      return ctx.skip()
    }
    const { session, results: first } = await selfTestWithABrowser({ username: USER.username, password: USER.password })
    expect(first).toHaveLength(30)
    const bad = first.filter((r) => REQUIRED_ROWS.has(r.num) && (r.status !== 'pass' || r.error))
    expect(bad).toEqual([])

    const second = await selfTest(session, {})
    expect(second.filter((r) => r.status === 'fail' || r.status === 'error')).toEqual([])
  })
})
