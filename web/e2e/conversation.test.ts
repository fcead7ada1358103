// The pages around a conversation against the real backend and the
// scripted fake model: attachments, artifacts, the run side panel, side
// questions, the sandbox files, and the to-do and activity pages.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { ElementHandle, Page } from 'puppeteer-core'
import { ARTIFACTS, USER, type World, mounted, signInAnyway, startWorld } from './harness'

const SHOTS = join(ARTIFACTS, 'conversation')
const REPORT = '# 周报\n\n- 完成了附件\n'
const TEXT_FILE = '附件里的暗号是 蓝鲸-42。\n'
// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

const turns = [
  { match: '读一下附件', steps: [{ text: '收到附件。' }] },
  { match: '把周报写进文件', steps: [
    { tool_calls: [{ id: 'call-write', name: 'file', arguments: JSON.stringify({ action: 'write', path: 'weekly-report.md', content: REPORT }) }] },
    { text: '周报已写好。' },
  ] },
]

let world: World
let base: string
let page: Page
let dir: string

beforeAll(async () => {
  world = await startWorld('conversation', { accounts: [USER], reply: '自动回答', turns })
  base = world.backend.base
  dir = join(world.dir, 'uploads')
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, 'secret.txt'), TEXT_FILE)
  writeFileSync(join(dir, 'dot.png'), PNG)
  writeFileSync(join(dir, 'sandbox-note.txt'), '沙箱里的文件\n')
  page = await world.browser.newPage()
  await page.setViewport({ width: 1440, height: 860 })
  await signInAnyway(page, world)
  mkdirSync(SHOTS, { recursive: true })
})

afterAll(async () => {
  await world?.close()
})

async function shot(name: string) {
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' })
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
  await page.screenshot({ path: join(SHOTS, `${name}.png`) as `${string}.png` })
}

async function bothThemes(name: string) {
  for (const mode of ['light', 'dark'] as const) {
    await page.evaluate((m) => {
      document.documentElement.classList.toggle('dark', m === 'dark')
      localStorage.setItem('tovarin_theme', m)
    }, mode)
    await shot(`${name}-${mode}`)
  }
}

async function send(text: string) {
  await page.waitForFunction(() => !document.querySelector('.stop-button'), { timeout: 30_000 })
  await page.click('.message-input textarea', { clickCount: 3 })
  await page.type('.message-input textarea', text)
  await page.waitForFunction(() => !(document.querySelector('.send-button') as HTMLButtonElement)?.disabled, { timeout: 15_000 })
  await page.click('.send-button')
}

async function lastAnswerDone() {
  await page.waitForFunction(
    () => {
      const all = document.querySelectorAll('.chat-message.role-assistant')
      return all.length > 0 && all[all.length - 1].getAttribute('data-status') === 'done'
    },
    { timeout: 30_000 },
  )
}

// Bytes of a route fetched as the page does, with the token in the header.
function fetchText(path: string) {
  return page.evaluate(async (p) => {
    const res = await fetch(p, { headers: { Authorization: `Bearer ${localStorage.getItem('tovarin_access_token')}` } })
    return { status: res.status, text: await res.text() }
  }, path)
}

async function tab(name: string) {
  const tabs = await page.$$('.run-side-panel .el-tabs__item')
  for (const t of tabs) if ((await t.evaluate((e) => e.textContent?.trim())) === name) return t.click()
  throw new Error(`no tab ${name}`)
}

async function attach(file: string) {
  const input = (await page.$('.attachment-input')) as ElementHandle<HTMLInputElement>
  await input.uploadFile(join(dir, file))
}

async function messageText(): Promise<string> {
  return page.evaluate(() => {
    const boxes = Array.from(document.querySelectorAll('.el-message'))
    return boxes.map((b) => (b as HTMLElement).innerText).join('\n')
  })
}

describe('attachments', () => {
  it('a text file reaches the model inlined; an image shows its preview', async () => {
    await page.goto(`${base}/`)
    await page.waitForSelector('.chat-page .message-input textarea')
    await attach('secret.txt')
    await page.waitForSelector('.attachment-chip.done[data-name="secret.txt"]', { timeout: 15_000 })
    await send('读一下附件')
    await lastAnswerDone()
    const sent = await (await fetch(`${world.fakes.control}/model/last-request`)).json()
    expect(JSON.stringify(sent)).toContain('蓝鲸-42')
    // Sent files leave the input once the turn is over.
    await page.waitForFunction(() => !document.querySelector('.attachment-chip'), { timeout: 30_000 })

    await attach('dot.png')
    await page.waitForSelector('.attachment-chip.done img.attachment-preview', { timeout: 15_000 })
    const src = await page.$eval('.attachment-preview', (e) => (e as HTMLImageElement).src)
    expect(src.startsWith('blob:')).toBe(true)
    await page.click('.attachment-remove')
    expect(await page.$('.attachment-chip')).toBeNull()
  })
})

describe('the run side panel', () => {
  it('a file the tool writes appears live as an artifact whose download has the same bytes', async () => {
    // A conversation of its own: the tools offered follow the conversation.
    await page.click('.new-conversation')
    await page.waitForFunction(() => !new URL(location.href).searchParams.get('c'))
    await send('把周报写进文件')
    await lastAnswerDone()
    await page.waitForSelector('.artifact-item', { timeout: 30_000 })
    const name = await page.$eval('.artifact-item .artifact-name', (e) => e.textContent)
    expect(name).toContain('weekly-report.md')
    await lastAnswerDone()
    const conv = await page.evaluate(() => new URL(location.href).searchParams.get('c') ?? '')
    const id = await page.$eval('.artifact-item', (e) => (e as HTMLElement).dataset.id ?? '')
    const got = await fetchText(`/api/v1/chat/conversations/${conv}/artifacts/${id}/download`)
    expect(got).toEqual({ status: 200, text: REPORT })
    await bothThemes('side-panel-artifacts')
  })

  it('the trajectory lists the turn with its tool call', async () => {
    await tab('轨迹')
    await page.waitForFunction(
      () => Array.from(document.querySelectorAll('.trajectory-event')).some((e) => (e as HTMLElement).innerText.includes('file')),
      { timeout: 15_000 },
    )
    await bothThemes('side-panel-trajectory')
  })

  it('a side question is listed', async () => {
    await tab('顺便问')
    await page.type('.btw-input textarea', '现在几点了？')
    await page.click('.btw-send')
    await page.waitForFunction(
      () => Array.from(document.querySelectorAll('.btw-question')).some((e) => e.textContent === '现在几点了？'),
      { timeout: 15_000 },
    )
  })
})

describe('the sandbox files tab', () => {
  it('makes a folder, uploads, downloads the same bytes, deletes, and shows the refusal of a path leaving the root', async () => {
    await tab('文件')
    await page.waitForSelector('.sandbox-files .sandbox-new-folder input')
    await page.type('.sandbox-new-folder input', 'e2e-dir')
    await page.click('.sandbox-mkdir')
    await page.waitForSelector('.sandbox-node[data-path$="e2e-dir"]', { timeout: 15_000 })

    await page.click('.sandbox-dir input', { clickCount: 3 })
    await page.type('.sandbox-dir input', '/e2e-dir')
    const input = (await page.$('.sandbox-upload-input')) as ElementHandle<HTMLInputElement>
    await input.uploadFile(join(dir, 'sandbox-note.txt'))
    await page.waitForSelector('.sandbox-node[data-path$="sandbox-note.txt"]', { timeout: 15_000 })
    const path = await page.$eval('.sandbox-node[data-path$="sandbox-note.txt"]', (e) => (e as HTMLElement).dataset.path!)
    const got = await fetchText(`/api/v1/sandbox/file?path=${encodeURIComponent(path)}`)
    expect(got).toEqual({ status: 200, text: '沙箱里的文件\n' })
    await bothThemes('side-panel-files')

    await page.click('.sandbox-node[data-path$="sandbox-note.txt"] .sandbox-delete')
    await page.waitForSelector('.el-message-box', { visible: true })
    await page.click('.el-message-box .el-button--primary')
    await page.waitForFunction(() => !document.querySelector('.sandbox-node[data-path$="sandbox-note.txt"]'), { timeout: 15_000 })

    await page.click('.sandbox-new-folder input', { clickCount: 3 })
    await page.type('.sandbox-new-folder input', '../../escape')
    await page.click('.sandbox-mkdir')
    await page.waitForFunction(() => !!document.querySelector('.el-message--error'), { timeout: 15_000 })
    expect(await messageText()).toMatch(/路径|逃逸|非法/)
  })
})

describe('to-do and activity', () => {
  it('rows 14 and 15 show their cards; both pages in both themes', async () => {
    await page.goto(`${base}/todo`)
    await page.waitForSelector('.todo-page .el-card')
    await bothThemes('todo')
    await page.goto(`${base}/activity`)
    await page.waitForSelector('.activity-page .el-card')
    await bothThemes('activity')
  })

  it('the goal moves only along allowed transitions', async (ctx) => {
    if (!(await mounted(base, 'GET', '/api/v4/goal/active'))) return ctx.skip() // GET /api/v4/goal/active not mounted
    await page.goto(`${base}/todo`)
    await page.waitForSelector('.section-goal .goal-objective input, .section-goal .goal-status', { timeout: 15_000 })
    if (await page.$('.goal-objective input')) {
      await page.type('.goal-objective input', '把周报自动化')
      await page.click('.goal-create')
    }
    await page.waitForSelector('.goal-status[data-status="active"]', { timeout: 15_000 })
    const moves = () => page.$$eval('.goal-move', (els) => els.map((e) => (e as HTMLElement).dataset.to))
    expect(await moves()).toEqual(['paused', 'blocked', 'completed'])
    await page.click('.goal-move[data-to="paused"]')
    await page.waitForSelector('.goal-status[data-status="paused"]', { timeout: 15_000 })
    expect(await moves()).toEqual(['active', 'completed'])
  })

  it('a scheduled task from a cron expression runs now, its run is listed, its notice pops up and the count rises', async (ctx) => {
    if (!(await mounted(base, 'GET', '/api/v4/scheduler/list'))) return ctx.skip() // GET /api/v4/scheduler/list not mounted
    if (!(await mounted(base, 'GET', '/api/v4/notifications'))) return ctx.skip() // GET /api/v4/notifications not mounted
    await page.goto(`${base}/todo`)
    await page.waitForSelector('.schedule-description input')
    const before = await page.evaluate(() => Number(document.querySelector('.notice-bell .el-badge__content')?.textContent || 0))
    await page.type('.schedule-description input', '每天汇总一次')
    await page.type('.schedule-cron input', '0 9 * * *')
    await page.click('.schedule-create')
    await page.waitForSelector('.schedule-table .schedule-run', { timeout: 15_000 })
    await page.click('.schedule-table .schedule-run')
    await page.waitForSelector('.notice-popup', { timeout: 60_000 })
    await page.waitForFunction(
      (b) => Number(document.querySelector('.notice-bell .el-badge__content')?.textContent || 0) > b,
      { timeout: 15_000 },
      before,
    )
    await page.click('.schedule-table .schedule-runs')
    await page.waitForFunction(() => document.querySelectorAll('.run-table .el-table__row').length > 0, { timeout: 15_000 })
  })
})
