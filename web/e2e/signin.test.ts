// Signing in, out and staying signed in, in a real browser against the
// backend program and the fake hub.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'puppeteer-core'
import { USER, type World, firstVisible, leftLogin, signInAnyway, signInLikeSelfTest, startWorld } from './harness'

const LOGIN_ERROR = '用户名或密码错误'

let world: World
let base: string

beforeAll(async () => {
  world = await startWorld('signin', { accounts: [USER], login_error: LOGIN_ERROR })
  base = world.backend.base
  if (!world.proxy) console.warn('POST /api/v1/account/login is not mounted: the sign-in form tests are skipped')
})

afterAll(async () => {
  await world?.close()
})

async function freshPage(): Promise<Page> {
  const ctx = await world.browser.createBrowserContext()
  return ctx.newPage()
}

const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key)

describe('sign-in form', () => {
  it('signing in as the self-test does leaves /login, and /login still shows its card afterwards', async (ctx) => {
    if (!world.proxy) return ctx.skip()
    const page = await freshPage()
    await signInLikeSelfTest(page, base)
    await leftLogin(page)
    expect(await stored(page, 'tovarin_access_token')).toBeTruthy()
    for (let i = 0; i < 3; i++) {
      await page.goto(`${base}/login`)
      await page.waitForSelector('.login-card')
    }
    await page.goto(`${base}/`)
    await page.waitForSelector('.sidebar-container')
    expect(new URL(page.url()).pathname).toBe('/')
  })

  it('signs up through the switch', async (ctx) => {
    if (!world.proxy) return ctx.skip()
    const page = await freshPage()
    await page.goto(`${base}/login`)
    await (await firstVisible(page, '.login-switch a, .login-switch .el-link')).click()
    await page.waitForSelector('input[type="email"]', { visible: true })
    await (await firstVisible(page, 'input[type="text"]')).type('newcomer')
    await (await firstVisible(page, 'input[type="email"]')).type('new@example.com')
    await (await firstVisible(page, 'input[type="password"]')).type('new-pass')
    await (await firstVisible(page, '.login-btn')).click()
    // The machine already records its first account, so the local exchange
    // may refuse the newcomer; the cloud sign-up itself must have answered.
    await page.waitForFunction(() => !!localStorage.getItem('tovarin_hub_token'), { timeout: 15_000 })
    expect(JSON.parse((await stored(page, 'tovarin_account')) ?? '{}').username).toBe('newcomer')
  })

  it('a wrong password shows the hub detail', async (ctx) => {
    if (!world.proxy) return ctx.skip()
    const page = await freshPage()
    await signInLikeSelfTest(page, base, { ...USER, password: 'wrong' })
    const text = await (await page.waitForSelector('.login-error'))!.evaluate((e) => e.textContent)
    expect(text).toContain(LOGIN_ERROR)
    expect(new URL(page.url()).pathname).toBe('/login')
  })
})

describe('signed in', () => {
  let page: Page

  beforeAll(async () => {
    page = await freshPage()
    await signInAnyway(page, world)
  })

  it('opens the live-event socket on /ws with the token in its address', async () => {
    const cdp = await page.createCDPSession()
    await cdp.send('Network.enable')
    const opened = new Promise<{ url: string; status: number }>((ok) => {
      const urls = new Map<string, string>()
      cdp.on('Network.webSocketCreated', (e) => urls.set(e.requestId, e.url))
      // Only sockets this load created: one of the page before may still
      // answer its handshake.
      cdp.on('Network.webSocketHandshakeResponseReceived', (e) => {
        const url = urls.get(e.requestId)
        if (url) ok({ url, status: e.response.status })
      })
    })
    await page.goto(`${base}/dashboard`)
    const ws = await opened
    expect(ws.status).toBe(101)
    expect(new URL(ws.url).pathname).toBe('/ws')
    expect(new URL(ws.url).searchParams.get('token')).toBeTruthy()
    await cdp.detach()
  })

  it('a spoiled access token is renewed without leaving the page', async () => {
    await page.goto(`${base}/dashboard`)
    await page.evaluate(() => localStorage.setItem('tovarin_access_token', 'spoiled'))
    await page.goto(`${base}/dashboard`)
    await page.waitForFunction(() => localStorage.getItem('tovarin_access_token') !== 'spoiled', { timeout: 15_000 })
    await page.waitForSelector('.sidebar-container')
    expect(new URL(page.url()).pathname).toBe('/dashboard')
    expect(await stored(page, 'tovarin_access_token')).toBeTruthy()
  })

  it('the frame shows the account name and the backend version', async () => {
    await page.goto(`${base}/dashboard`)
    const chip = await (await page.waitForSelector('.user-chip'))!.evaluate((e) => e.textContent ?? '')
    expect(chip).toContain(USER.username)
    await page.waitForSelector('.app-footer .app-version')
    const health = (await (await fetch(`${base}/api/v1/health`)).json()) as { data: { version: string } }
    const footer = await page.$eval('.app-footer', (e) => e.textContent ?? '')
    expect(footer).toContain(health.data.version)
  })

  it('logout forgets the tokens and closes the protected pages', async () => {
    await page.goto(`${base}/dashboard`)
    await (await page.waitForSelector('.user-chip'))!.click()
    const item = await page.waitForSelector('xpath/.//li[contains(., "退出登录")]', { visible: true })
    // The menu zooms in: a click by coordinates may land on the item above
    // while it moves, so the item itself is clicked.
    await item!.evaluate((e) => (e as HTMLElement).click())
    await page.waitForFunction(() => location.pathname === '/login', { timeout: 15_000 })
    for (const key of ['tovarin_access_token', 'tovarin_refresh_token', 'tovarin_hub_token']) {
      expect(await stored(page, key)).toBeNull()
    }
    await page.goto(`${base}/dashboard`)
    await page.waitForSelector('.login-card')
    expect(new URL(page.url()).pathname).toBe('/login')
    expect(new URL(page.url()).searchParams.get('redirect')).toBe('/dashboard')
  })
})

describe('hub stopped', () => {
  it('shows the proxy text when the hub cannot be reached', async (ctx) => {
    if (!world.proxy) return ctx.skip()
    await world.fakes.stopHub()
    const page = await freshPage()
    await signInLikeSelfTest(page, base)
    const text = await (await page.waitForSelector('.login-error'))!.evaluate((e) => e.textContent)
    expect(text).toContain('hub_unreachable')
  })
})
