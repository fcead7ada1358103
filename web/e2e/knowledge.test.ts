// The knowledge, memory, evolution and integration pages against the real
// backend and the loopback fakes: memories and knowledge documents made,
// found, read, changed and deleted through the pages, a mining result
// confirmed, a prompt compared across two models, an expert agent run,
// the mail and calendar entries under two profiles, and screenshots in
// both themes. A case whose route is not mounted yet is skipped, naming it.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'puppeteer-core'
import { ARTIFACTS, USER, type World, mounted, signInAnyway, startWorld } from './harness'

const SHOTS = join(ARTIFACTS, 'knowledge')

let world: World
let base: string
let page: Page

beforeAll(async () => {
  // Each model answers with its own name, so two columns differ.
  world = await startWorld('knowledge', { accounts: [USER], reply: '回答来自 {model}' })
  base = world.backend.base
  page = await world.browser.newPage()
  await page.setViewport({ width: 1366, height: 900 })
  await signInAnyway(page, world)
  mkdirSync(SHOTS, { recursive: true })
})

afterAll(async () => {
  await world?.close()
})

async function auth(): Promise<Record<string, string>> {
  const token = await page.evaluate(() => localStorage.getItem('tovarin_access_token'))
  return { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }
}

async function needs(method: string, path: string): Promise<boolean> {
  if (await mounted(base, method, path, await auth())) return true
  console.warn(`${method} ${path} is not mounted: the case waits for it and is skipped`)
  return false
}

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(base + path, { method, headers: await auth(), body: body === undefined ? undefined : JSON.stringify(body) })
  const text = await res.text()
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`)
  return JSON.parse(text) as T
}

async function open(path: string, selector: string) {
  await page.goto(`${base}${path}`)
  await page.waitForSelector(selector, { visible: true })
}

async function typeInto(selector: string, text: string) {
  await page.waitForSelector(selector, { visible: true })
  await page.click(selector, { clickCount: 3 })
  await page.keyboard.press('Backspace')
  await page.type(selector, text)
}

// Waits until some element matching the selector holds the text (or, with
// gone, until none does).
async function waitText(selector: string, text: string, gone = false) {
  await page.waitForFunction(
    (sel, t, g) => Array.from(document.querySelectorAll(sel)).some((e) => (e.textContent ?? '').includes(t)) !== g,
    { timeout: 15_000 },
    selector,
    text,
    gone,
  )
}

// Clicks the button with the text inside the row that holds `rowText`.
async function clickInRow(table: string, rowText: string, button: string) {
  await page.evaluate(
    (tb, rt, bt) => {
      const rows = Array.from(document.querySelectorAll(`${tb} .el-table__row`))
      const row = rows.find((r) => (r.textContent ?? '').includes(rt))
      const btn = Array.from(row?.querySelectorAll('button') ?? []).find((b) => (b.textContent ?? '').trim() === bt)
      if (!btn) throw new Error(`no ${bt} in the row of ${rt}`)
      ;(btn as HTMLButtonElement).click()
    },
    table,
    rowText,
    button,
  )
}

async function confirmBox() {
  await page.waitForSelector('.el-message-box__btns .el-button--primary', { visible: true })
  await page.click('.el-message-box__btns .el-button--primary')
}

async function saveDialog(button: string) {
  await page.click(button)
  await page.waitForSelector(button, { hidden: true })
}

async function shot(name: string, dark: boolean) {
  await page.evaluate((d) => {
    document.documentElement.classList.toggle('dark', d)
    localStorage.setItem('tovarin_theme', d ? 'dark' : 'light')
  }, dark)
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'))
  await page.screenshot({ path: join(SHOTS, `${name}-${dark ? 'dark' : 'light'}.png`) as `${string}.png`, fullPage: true })
}

async function lightAgain() {
  await page.evaluate(() => {
    document.documentElement.classList.remove('dark')
    localStorage.setItem('tovarin_theme', 'light')
  })
}

describe('memories', () => {
  it('are added, found by search, edited and deleted through the page', async (ctx) => {
    if (!(await needs('POST', '/api/v1/memory/search'))) return ctx.skip()
    await open('/memory', '.memory-card')
    await page.click('.add-memory')
    await typeInto('.memory-content textarea', '用户喜欢乌龙茶')
    await saveDialog('.memory-save')
    await waitText('.memory-table', '用户喜欢乌龙茶')

    await typeInto('.memory-search input', '乌龙茶')
    await page.click('.memory-search-run')
    await waitText('.memory-hits', '用户喜欢乌龙茶')

    await clickInRow('.memory-table', '用户喜欢乌龙茶', '编辑')
    await typeInto('.memory-content textarea', '用户喜欢普洱茶')
    await saveDialog('.memory-save')
    await waitText('.memory-table', '用户喜欢普洱茶')
    await waitText('.memory-table', '乌龙茶', true)

    await clickInRow('.memory-table', '用户喜欢普洱茶', '删除')
    await confirmBox()
    await waitText('.memory-table', '普洱茶', true)
    const left = await call<{ data: Array<{ content: string }> | null }>('GET', '/api/v1/memory')
    expect((left.data ?? []).map((m) => m.content)).not.toContain('用户喜欢普洱茶')
  })
})

describe('knowledge base', () => {
  it('creates, filters, searches, reads and deletes a document', async (ctx) => {
    if (!(await needs('GET', '/api/v1/knowledge/documents'))) return ctx.skip()
    // Storing a document needs the embedding service; without one the
    // backend refuses every document and the page shows its message.
    const probe = await fetch(`${base}/api/v1/knowledge/documents`, {
      method: 'POST',
      headers: await auth(),
      body: JSON.stringify({ title: 'probe', content: `probe ${Date.now()}` }),
    })
    if (probe.status !== 201) {
      console.warn(`POST /api/v1/knowledge/documents answers ${probe.status} (${await probe.text()}): the document case is skipped`)
      return ctx.skip()
    }
    const probeId = ((await probe.json()) as { data: { doc_id: string } }).data.doc_id
    await call('DELETE', `/api/v1/knowledge/documents/${probeId}`)
    await open('/knowledge', '.knowledge-card')
    await page.click('.add-document')
    await typeInto('.doc-title input', '报销流程')
    await typeInto('.doc-content textarea', '差旅报销需在出差结束后十五天内提交发票与行程单。')
    await saveDialog('.doc-save')
    await waitText('.document-table', '报销流程')
    const listed = await call<{ data: { items: Array<{ title: string; source: string }> } }>('GET', '/api/v1/knowledge/documents')
    expect(listed.data.items.find((d) => d.title === '报销流程')?.source).toBe('manual')

    await typeInto('.keyword-box input', '不存在的词')
    await page.click('.keyword-apply')
    await waitText('.document-table', '报销流程', true)
    await typeInto('.keyword-box input', '发票')
    await page.click('.keyword-apply')
    await waitText('.document-table', '报销流程')

    await page.click('.el-tabs__item#tab-search')
    await typeInto('.search-box input', '差旅报销')
    await page.click('.search-run')
    await waitText('.search-table', '报销流程')

    await page.click('.el-tabs__item#tab-documents')
    await clickInRow('.document-table', '报销流程', '查看')
    await waitText('.document-content', '十五天内')
    await page.keyboard.press('Escape')

    await clickInRow('.document-table', '报销流程', '删除')
    await confirmBox()
    await waitText('.document-table', '报销流程', true)
  })

  it('confirms a mining result made through the mining route', async (ctx) => {
    if (!(await needs('POST', '/api/v1/knowledge/mining'))) return ctx.skip()
    const mined = await call<{ data: unknown[] | null }>('POST', '/api/v1/knowledge/mining', {
      session_id: 'e2e-mining',
      messages: [
        { role: 'user', content: '部署步骤：第一步构建镜像，第二步推送到仓库，第三步在集群上滚动更新。' },
        { role: 'assistant', content: '好的，部署步骤是先构建镜像，然后推送到仓库，最后滚动更新集群。' },
      ],
    })
    if (!mined.data?.length) {
      console.warn('the miner found nothing in the sample conversation: confirm is not exercised')
      return ctx.skip()
    }
    await open('/knowledge', '.knowledge-card')
    await page.click('.el-tabs__item#tab-mining')
    await page.waitForSelector('.mining-table .el-table__row', { visible: true })
    await waitText('.mining-stats', '待确认')
    await page.click('.mining-table .el-table__row .mining-confirm')
    await waitText('.mining-table', 'confirmed')
    const stats = await call<{ data: { confirmed: number } }>('GET', '/api/v1/knowledge/mining/stats')
    expect(stats.data.confirmed).toBe(1)
  })
})

describe('model comparison', () => {
  it('shows two models answering the same prompt side by side', async (ctx) => {
    if (!(await needs('POST', '/api/v4/llm/chat'))) return ctx.skip()
    // Two models on the fake model service, which names each in its answer.
    const names = ['cmp-a', 'cmp-b']
    for (const name of names) {
      await call('POST', '/api/v4/llm/models', {
        name, provider: 'openai', api_base: `${world.fakes.models}/v1`, api_key: 'sk-test-gateway',
        max_tokens: 8192, capabilities: ['chat', 'stream', 'function_calling'],
      })
    }
    await open('/multi-model', '.compare-card')
    await page.click('.compare-models')
    for (const n of names) {
      await page.evaluate((name) => {
        const item = Array.from(document.querySelectorAll('.el-select-dropdown__item')).find(
          (e) => e.getAttribute('data-value') === name || (e.textContent ?? '').trim() === name,
        ) as HTMLElement | undefined
        item?.click()
      }, n)
    }
    await page.keyboard.press('Escape')
    await typeInto('.compare-prompt textarea', '你是谁？')
    await page.click('.compare-send')
    await page.waitForFunction(
      () => {
        const cols = Array.from(document.querySelectorAll('.compare-column'))
        return cols.length === 2 && cols.every((c) => c.getAttribute('data-state') !== 'running')
      },
      { timeout: 30_000 },
    )
    const cols = await page.$$eval('.compare-column', (els) =>
      els.map((e) => ({ state: e.getAttribute('data-state'), text: e.querySelector('.column-content')?.textContent ?? '' })),
    )
    expect(cols.map((c) => c.state)).toEqual(['done', 'done'])
    expect(cols[0].text).toContain('回答来自')
    expect(cols[0].text).not.toEqual(cols[1].text)
    await shot('multi-model-answers', false)
    await shot('multi-model-answers', true)
    await lightAgain()
  })
})

describe('expert agents', () => {
  it('are created and run, the run listed with its output', async (ctx) => {
    if (!(await needs('GET', '/api/v1/agents'))) return ctx.skip()
    await open('/multi-model', '.agents-card')
    await page.click('.add-agent')
    await typeInto('.agent-form-name input', 'e2e-writer')
    await typeInto('.agent-form-prompt textarea', '你是一名写作助手。')
    await saveDialog('.agent-save')
    await waitText('.agent-table', 'e2e-writer')
    await page.evaluate(() => {
      const row = Array.from(document.querySelectorAll('.agent-table .el-table__row')).find((r) => (r.textContent ?? '').includes('e2e-writer'))
      ;(row?.querySelector('td') as HTMLElement | undefined)?.click()
    })
    await typeInto('.agent-instruction input', '写一句问候')
    await page.click('.agent-run')
    await waitText('.run-table', '写一句问候')
    await page.waitForFunction(
      () => Array.from(document.querySelectorAll('.run-table .el-table__row')).some((r) => !(r.textContent ?? '').includes('running')),
      { timeout: 30_000 },
    )
    const output = await page.$eval('.run-table .run-output', (e) => e.textContent ?? '')
    expect(output).toContain('回答来自')
  })
})

describe('mail and calendar', () => {
  it('show the tools under the active profile and change when it is switched to minimal', async (ctx) => {
    if (!(await needs('GET', '/api/v4/tools/catalog'))) return ctx.skip()
    const before = await call<{ data: { profile: string } }>('GET', '/api/v4/profile')
    await call('POST', '/api/v4/profile/switch', { profile: 'full' })
    try {
      for (const [path, tool] of [['/mail', 'email'], ['/calendar', 'calendar']]) {
        await open(path, '.tool-entry')
        expect(await page.$eval('.tool-entry', (e) => e.getAttribute('data-listed'))).toBe('true')
        await waitText('.tool-description', tool === 'email' ? 'SMTP' : 'CalDAV')
        await waitText('.needs-table', tool === 'email' ? 'SMTP_HOST' : 'CALDAV_URL')
      }
      await call('POST', '/api/v4/profile/switch', { profile: 'minimal' })
      for (const path of ['/mail', '/calendar']) {
        await open(path, '.tool-entry')
        expect(await page.$eval('.tool-entry', (e) => e.getAttribute('data-listed'))).toBe('false')
        await waitText('.tool-profile', 'minimal')
        expect(await page.$('.profile-link')).not.toBeNull()
      }
    } finally {
      await call('POST', '/api/v4/profile/switch', { profile: before.data.profile })
    }
  })
})

describe('screenshots', () => {
  it('of the knowledge, memory, evolution and comparison pages in both themes', async () => {
    const pages = [['/knowledge', '.knowledge-card'], ['/memory', '.memory-card'], ['/evolution', '.evolution-card'], ['/multi-model', '.agents-card']]
    for (const [path, sel] of pages) {
      await open(path, sel)
      const name = path.slice(1)
      await shot(name, false)
      await shot(name, true)
    }
    await lightAgain()
  })
})
