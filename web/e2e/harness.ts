// What the browser tests run against: the loopback fakes (tovarin_fakes),
// the backend program (`tovarin-shell all --port 0`) in a fresh folder
// pointed at them, and headless Debian chromium through puppeteer-core.
// The programs come from the build tree (CTest passes their paths).

import { spawn, type ChildProcess } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import puppeteer, { type Browser, type Page } from 'puppeteer-core'

export const SHELL_BIN = process.env.TOVARIN_SHELL_BIN ?? resolve(__dirname, '../../build-test/src/app/tovarin-shell')
export const FAKES_BIN =
  process.env.TOVARIN_FAKES_BIN ?? resolve(__dirname, '../../build-test/tests/fixtures/tovarin_fakes')
export const CHROMIUM = process.env.TOVARIN_CHROMIUM ?? '/usr/bin/chromium'
export const ARTIFACTS = process.env.TOVARIN_WEB_ARTIFACTS ?? resolve(__dirname, '../../build-test/web-artifacts')

export const USER = { username: 'tester', password: 'tester-pass', account_id: 'acc-tester' }

export interface Fakes {
  hub: string
  models: string
  control: string
  stopHub(): Promise<void>
  close(): void
}

export interface Scenario {
  accounts?: Array<{ username: string; password: string; account_id?: string; email?: string }>
  login_error?: string
  reply?: string
  turns?: Array<{ match: string; steps: Array<Record<string, unknown>> }>
  // Keys the fake model service takes, and the largest max_tokens it admits.
  model_keys?: string[]
  max_output?: number
  // The cloud account's usage records.
  transactions?: Array<Record<string, unknown>>
}

// A fresh scratch folder, removed by the caller.
export function scratch(prefix: string): string {
  return mkdtempSync(join(tmpdir(), `tovarin-web-${prefix}-`))
}

function firstLine(child: ChildProcess, what: string, match: (line: string) => string | null, ms = 60_000) {
  return new Promise<string>((ok, fail) => {
    const seen: string[] = []
    const timer = setTimeout(() => fail(new Error(`${what} did not start in ${ms} ms:\n${seen.join('\n')}`)), ms)
    const onLine = (line: string) => {
      seen.push(line)
      const got = match(line)
      if (got !== null) {
        clearTimeout(timer)
        ok(got)
      }
    }
    createInterface({ input: child.stdout! }).on('line', onLine)
    if (child.stderr) createInterface({ input: child.stderr }).on('line', onLine)
    child.on('exit', (code) => {
      clearTimeout(timer)
      fail(new Error(`${what} ended (${code}):\n${seen.join('\n')}`))
    })
  })
}

export async function startFakes(dir: string, scenario: Scenario): Promise<Fakes> {
  const file = join(dir, 'scenario.json')
  writeFileSync(file, JSON.stringify(scenario))
  // Standard input stays a pipe: the fakes end when this process does.
  const child = spawn(FAKES_BIN, [file], { stdio: ['pipe', 'pipe', 'pipe'] })
  const line = await firstLine(child, 'tovarin_fakes', (l) => (l.startsWith('{') ? l : null))
  const addr = JSON.parse(line) as { hub: string; models: string; control: string }
  return {
    ...addr,
    async stopHub() {
      await fetch(`${addr.control}/hub/stop`, { method: 'POST' })
    },
    close() {
      child.kill('SIGTERM')
    },
  }
}

export interface Backend {
  base: string
  home: string
  close(): Promise<void>
}

// `tovarin-shell all --port 0` in its own folder, every outside address a
// fake (or a closed loopback port), with only the environment given here.
export async function startBackend(dir: string, fakes: Fakes, extra: Record<string, string> = {}): Promise<Backend> {
  const home = join(dir, 'home')
  mkdirSync(join(dir, 'configs'), { recursive: true })
  mkdirSync(home, { recursive: true })
  const env: Record<string, string> = {}
  for (const [k, v] of Object.entries(process.env)) if (v !== undefined && !k.startsWith('TOVARIN_')) env[k] = v
  for (const k of ['LLM_API_KEY', 'LLM_API_URL', 'NEWAPI_SYSTEM_TOKEN', 'DASHSCOPE_API_KEY', 'OPENAI_BASE_URL',
    'ANTHROPIC_API_KEY', 'ANTHROPIC_BASE_URL', 'DEEPSEEK_API_KEY', 'LLM_ROUTER_MODE', 'HUB_API_KEY']) delete env[k]
  Object.assign(env, {
    TOVARIN_HOME: home,
    TOVARIN_SERVER_PORT: '0',
    TOVARIN_AUTH_JWT_SECRET: randomBytes(32).toString('hex'),
    TOVARIN_HUB_URL: fakes.hub,
    LLM_NEWAPI_BASE_URL: fakes.models,
    OPENAI_API_KEY: 'sk-test-gateway',
    TOVARIN_DASHSCOPE_ROOT: 'http://127.0.0.1:9',
    TOVARIN_OPENAI_PUBLIC_BASE: 'http://127.0.0.1:9/v1',
    TOVARIN_ANTHROPIC_PUBLIC_BASE: 'http://127.0.0.1:9',
    // The sanitized build: a leak report at a killed exit is noise here.
    ASAN_OPTIONS: 'detect_leaks=0',
    ...extra,
  })
  const child = spawn(SHELL_BIN, ['all', '--port', '0'], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] })
  const base = await firstLine(child, 'tovarin-shell', (l) => {
    const m = /listening on (http:\/\/[0-9.]+:\d+)/.exec(l)
    return m ? m[1] : null
  }, 120_000)
  return {
    base,
    home,
    close: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done()
        child.once('exit', () => done())
        child.kill('SIGTERM')
        setTimeout(() => child.kill('SIGKILL'), 20_000).unref()
      }),
  }
}

export async function launchBrowser(dir: string): Promise<Browser> {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: join(dir, 'chromium'),
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--lang=zh-CN',
    ],
  })
}

// Whether a route is mounted: the route table answers an unmounted /api/
// path with its bare 404.
export async function mounted(base: string, method: string, path: string, headers: Record<string, string> = {}) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: method === 'GET' ? undefined : '{}',
  })
  if (res.status !== 404 && res.status !== 405) return true
  const text = (await res.text()).replace(/\s/g, '')
  // A bare 405: the path is mounted for other methods only.
  return text !== '{"code":404,"message":"notfound"}' && text !== '{"code":405,"message":"methodnotallowed"}'
}

// The first visible element matching the selector, as the self-test finds
// the login fields.
export async function firstVisible(page: Page, selector: string) {
  await page.waitForFunction(
    (sel) => Array.from(document.querySelectorAll(sel)).some((e) => (e as HTMLElement).offsetParent !== null),
    { timeout: 10_000 },
    selector,
  )
  const handles = await page.$$(selector)
  for (const h of handles) if (await h.isVisible()) return h
  throw new Error(`no visible ${selector}`)
}

// Signs in as the self-test does: the first visible text and password
// fields, then the button.
export async function signInLikeSelfTest(page: Page, base: string, user = USER) {
  await page.goto(`${base}/login`)
  await (await firstVisible(page, 'input[type="text"]')).type(user.username)
  await (await firstVisible(page, 'input[type="password"]')).type(user.password)
  await (await firstVisible(page, '.login-btn')).click()
}

export async function leftLogin(page: Page, ms = 15_000) {
  await page.waitForFunction(() => !location.pathname.startsWith('/login'), { timeout: ms })
}

// Without the account proxy, the sign-in can still be set up as a page
// left between its two steps would leave it: the machine's account is
// recorded and the cloud pair stored, and the next load finishes the
// exchange. Used only while the proxy is not part of this backend.
export async function seedHalfDoneSignIn(page: Page, backend: Backend, fakes: Fakes, user = USER) {
  const res = await fetch(`${fakes.hub}/api/v1/account/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: user.username, password: user.password }),
  })
  const cloud = (await res.json()) as { account_id: string; username: string; access_token: string; refresh_token: string }
  writeFileSync(
    join(backend.home, 'account.json'),
    JSON.stringify(
      { account_id: cloud.account_id, username: cloud.username, email: '', email_verified: true,
        access_token: '', refresh_token: '', token_version: 0, saved_at: new Date().toISOString() },
      null,
      2,
    ),
    { mode: 0o600 },
  )
  await page.goto(`${backend.base}/login`)
  await page.evaluate((c) => {
    localStorage.setItem('tovarin_hub_token', c.access_token)
    localStorage.setItem('tovarin_hub_refresh_token', c.refresh_token)
    localStorage.setItem('tovarin_account', JSON.stringify({ account_id: c.account_id, username: c.username, email: '' }))
  }, cloud)
  await page.goto(`${backend.base}/dashboard`)
  await page.waitForFunction(() => !!localStorage.getItem('tovarin_access_token'), { timeout: 15_000 })
}

export function removeScratch(dir: string) {
  rmSync(dir, { recursive: true, force: true })
}

export interface World {
  dir: string
  fakes: Fakes
  backend: Backend
  browser: Browser
  // Whether the backend mounts the account proxy the sign-in form needs.
  proxy: boolean
  close(): Promise<void>
}

// Fakes, backend and browser in one scratch folder, closed together.
export async function startWorld(name: string, scenario: Scenario, env: Record<string, string> = {}): Promise<World> {
  const dir = scratch(name)
  const fakes = await startFakes(dir, scenario)
  const backend = await startBackend(dir, fakes, env)
  const browser = await launchBrowser(dir)
  const proxy = await mounted(backend.base, 'POST', '/api/v1/account/login')
  return {
    dir,
    fakes,
    backend,
    browser,
    proxy,
    async close() {
      await browser.close()
      await backend.close()
      fakes.close()
      removeScratch(dir)
    },
  }
}

// Signs the page in: through the form as the self-test does when the
// account proxy is there, else through a half-done sign-in.
export async function signInAnyway(page: Page, world: World) {
  if (world.proxy) {
    await signInLikeSelfTest(page, world.backend.base)
    await leftLogin(page)
  } else {
    console.warn('POST /api/v1/account/login is not mounted: signing in through a half-done sign-in instead')
    await seedHalfDoneSignIn(page, world.backend, world.fakes)
  }
}
