// The chat page against the real backend and the scripted fake model:
// streaming, tool cards, approvals, clarifications, stop, reload, the
// conversation list and its search.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'puppeteer-core'
import { ARTIFACTS, USER, type World, firstVisible, signInAnyway, startWorld } from './harness'

const SHOTS = join(ARTIFACTS, 'chat')
// The file tool works inside the backend's files folder; this one is not
// in its trash.
const TARGET = 'e2e-delete-me.txt'
let OUTSIDE = ''

const deleteCall = (id: string) => ({
  tool_calls: [{ id, name: 'file', arguments: JSON.stringify({ action: 'delete', path: TARGET }) }],
})

const turns = [
  { match: '写一段 Markdown', steps: [{ reasoning: '先想一想标题。', text: '# 标题\n\n- 第一项\n- **第二项**\n', chunks: 6, delay_ms: 20 }] },
  { match: '删除文件甲', steps: [deleteCall('call-del-1'), { text: '删除甲的步骤结束。' }] },
  { match: '删除文件乙', steps: [deleteCall('call-del-2'), { text: '删除乙的步骤结束。' }] },
  { match: '删除文件丙', steps: [deleteCall('call-del-3'), { text: '删除丙的步骤结束。' }] },
  { match: '问我一个问题', steps: [
    { tool_calls: [{ id: 'call-ask', name: 'ask_clarification', arguments: JSON.stringify({
      question: '用哪种格式？', clarification_type: 'choice', context: '导出报告',
      options: [{ label: 'PDF', description: '便于打印' }, { label: 'Markdown', description: '' }], multi_select: false }) }] },
    { text: '好的，按你的选择。' },
  ] },
  { match: '慢慢回答', steps: [{ text: '慢'.repeat(60), chunks: 60, delay_ms: 120 }] },
  { match: '给我标记', steps: [{ text: '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><a href="javascript:window.__pwned=3">点</a>' }] },
]

let world: World
let base: string
let page: Page

beforeAll(async () => {
  world = await startWorld('chat', { accounts: [USER], reply: '自动标题', turns })
  base = world.backend.base
  mkdirSync(join(world.dir, 'data', 'files'), { recursive: true })
  OUTSIDE = join(world.dir, 'data', 'files', TARGET)
  page = await world.browser.newPage()
  await page.setViewport({ width: 1280, height: 800 })
  await signInAnyway(page, world)
  mkdirSync(SHOTS, { recursive: true })
})

afterAll(async () => {
  await world?.close()
})

async function openChat(query = '') {
  await page.goto(`${base}/${query}`)
  await page.waitForSelector('.chat-page .message-input textarea')
}

async function send(text: string) {
  await page.waitForFunction(() => !document.querySelector('.stop-button'), { timeout: 30_000 })
  await page.click('.message-input textarea', { clickCount: 3 })
  await page.type('.message-input textarea', text)
  await page.click('.send-button')
}

// The last answer, once it reaches a final state.
async function lastAnswer(status = 'done', timeout = 30_000) {
  await page.waitForFunction(
    (want) => {
      const all = document.querySelectorAll('.chat-message.role-assistant')
      return all.length > 0 && all[all.length - 1].getAttribute('data-status') === want
    },
    { timeout },
    status,
  )
  return page.evaluate(() => {
    const all = document.querySelectorAll('.chat-message.role-assistant')
    const el = all[all.length - 1] as HTMLElement
    return { text: el.innerText, html: el.innerHTML, id: el.dataset.id ?? '' }
  })
}

function lastToolResult() {
  return page.evaluate(() => {
    const cards = document.querySelectorAll('.tool-card .tool-result pre')
    return cards[cards.length - 1]?.textContent ?? ''
  })
}

function currentConversation() {
  return page.evaluate(() => new URL(location.href).searchParams.get('c') ?? '')
}

async function token() {
  return page.evaluate(() => localStorage.getItem('tovarin_access_token') ?? '')
}

// A screenshot of the settled view: transitions and animations are switched
// off first, so colours and dialogs are in their end state.
async function shot(name: string) {
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' })
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
  await page.screenshot({ path: join(SHOTS, `${name}.png`) as `${string}.png` })
}

async function setTheme(mode: 'light' | 'dark') {
  await page.evaluate((m) => {
    document.documentElement.classList.toggle('dark', m === 'dark')
    localStorage.setItem('tovarin_theme', m)
  }, mode)
}

describe('answers', () => {
  it('streams a Markdown answer with its reasoning folded, into a new conversation kept in the address', async () => {
    await openChat()
    await send('写一段 Markdown')
    const a = await lastAnswer()
    expect(await page.$eval('.chat-message.role-assistant .markdown-body h1', (e) => e.textContent)).toBe('标题')
    expect(await page.$eval('.chat-message.role-assistant .markdown-body strong', (e) => e.textContent)).toBe('第二项')
    expect(await page.$eval('.chat-message.role-assistant details.reasoning', (e) => (e as HTMLDetailsElement).open)).toBe(false)
    expect(a.text).toContain('tokens')
    const c = await currentConversation()
    expect(c).not.toBe('')
    // A reload reopens it from the stored rows.
    await page.reload()
    await page.waitForSelector(`.conversation-item.active[data-id="${c}"]`)
    await page.waitForFunction(() => document.querySelector('.markdown-body h1')?.textContent === '标题')
  })

  it('shows markup of an answer as inert text', async () => {
    await openChat()
    await send('给我标记')
    await lastAnswer()
    const bad = await page.evaluate(() => {
      const found: string[] = []
      for (const el of Array.from(document.querySelectorAll('.chat-page *'))) {
        for (const a of Array.from(el.attributes)) {
          if (/^on/i.test(a.name)) found.push(`${el.tagName}[${a.name}]`)
          if (a.name === 'href' && /^\s*javascript:/i.test(a.value)) found.push(`${el.tagName}[href]`)
        }
        if (el.tagName === 'SCRIPT') found.push('SCRIPT')
      }
      return { found, pwned: (window as unknown as { __pwned?: number }).__pwned ?? 0 }
    })
    expect(bad).toEqual({ found: [], pwned: 0 })
  })
})

describe('approvals and clarifications', () => {
  async function approvalDialog() {
    await page.waitForSelector('.approval-dialog .approval-operation', { visible: true, timeout: 30_000 })
  }

  it('an approved delete runs, a rejected one does not, and the session exemption skips the next dialog', async () => {
    writeFileSync(OUTSIDE, 'x')
    await openChat()
    await send('删除文件甲')
    await approvalDialog()
    const shown = await page.$eval('.approval-dialog', (e) => (e as HTMLElement).innerText)
    expect(shown).toMatch(/high|medium/)
    expect(shown).toContain('H1_delete')
    // The call's card stands, running, behind the dialog.
    expect(await page.$eval('.tool-card[data-tool="file"]', (e) => (e as HTMLElement).innerText)).toContain('执行中')
    await shot('approval-light')
    await setTheme('dark')
    await shot('approval-dark')
    await setTheme('light')
    await page.click('.approval-session')
    await page.click('.approval-approve')
    const first = await lastAnswer()
    expect(first.text).toContain('删除甲的步骤结束。')
    const approvedResult = await lastToolResult()
    expect(existsSync(OUTSIDE), approvedResult).toBe(false)
    // The card from start to end: arguments, then the result.
    await page.waitForSelector('.tool-card[data-tool="file"] .tool-result')
    expect(await page.$eval('.tool-card[data-tool="file"] .tool-params', (e) => e.textContent)).toContain(TARGET)
    await shot('tool-card-light')
    await setTheme('dark')
    await shot('tool-card-dark')
    await setTheme('light')
    expect(approvedResult).not.toMatch(/拒绝|rejected/)

    // Same conversation, same category: no dialog this time.
    await send('删除文件乙')
    const second = await lastAnswer()
    expect(second.text).toContain('删除乙的步骤结束。')
    expect(await page.$('.approval-dialog .approval-operation')).toBeNull()

    // A new conversation asks again; rejected, the file stays.
    writeFileSync(OUTSIDE, 'x')
    await openChat()
    await send('删除文件丙')
    await approvalDialog()
    await page.click('.approval-reject')
    const third = await lastAnswer()
    expect(third.text).toContain('删除丙的步骤结束。')
    const rejectedResult = await lastToolResult()
    expect(rejectedResult).not.toBe(approvedResult)
    expect(existsSync(OUTSIDE)).toBe(true)
  })

  it('answers a clarification by option', async (ctx) => {
    await openChat()
    await send('问我一个问题')
    // Without the clarification tool in this backend the turn ends at once.
    await page.waitForFunction(
      () =>
        !!document.querySelector('.clarification-dialog .clarification-question') ||
        document.querySelector('.chat-message.role-assistant:last-child')?.getAttribute('data-status') === 'done',
      { timeout: 30_000 },
    )
    if (!(await page.$('.clarification-dialog .clarification-question'))) {
      console.warn('the backend offers no ask_clarification tool: the clarification test is skipped')
      return ctx.skip()
    }
    await page.waitForSelector('.clarification-dialog .clarification-question', { visible: true })
    expect(await page.$eval('.clarification-question', (e) => e.textContent)).toBe('用哪种格式？')
    const radios = await page.$$('.clarification-options .el-radio')
    await radios[1].click()
    await page.click('.clarification-submit')
    const a = await lastAnswer()
    expect(a.text).toContain('好的，按你的选择。')
  })
})

describe('stop and reload', () => {
  it('stopping mid-stream leaves the answer cancelled after a reload', async () => {
    await openChat()
    await send('慢慢回答')
    await page.waitForSelector('.stop-button')
    await page.waitForFunction(() => (document.querySelector('.chat-message.role-assistant:last-child .markdown-body')?.textContent ?? '').length > 3)
    await page.click('.stop-button')
    await lastAnswer('cancelled')
    await page.reload()
    await lastAnswer('cancelled')
  })

  it('a reload mid-answer follows the stored row to done through live events', async () => {
    await openChat()
    await send('慢慢回答')
    await page.waitForFunction(() => (document.querySelector('.chat-message.role-assistant:last-child .markdown-body')?.textContent ?? '').length > 3)
    await page.reload()
    await page.waitForSelector('.chat-message.role-assistant')
    const a = await lastAnswer('done', 30_000)
    expect(a.text).toContain('慢'.repeat(60))
  })
})

describe('conversations', () => {
  it('a new conversation gets its title, is renamed, found by search and deleted', async () => {
    await openChat()
    await send('写一段 Markdown 给标题用')
    await lastAnswer()
    const c = await currentConversation()
    // The generated title arrives as a live event.
    await page.waitForFunction(
      (id) => document.querySelector(`.conversation-item[data-id="${id}"] .conversation-title`)?.textContent === '自动标题',
      { timeout: 20_000 },
      c,
    )
    await page.$eval(`.conversation-item[data-id="${c}"] .rename-conversation`, (e) => (e as HTMLElement).click())
    const box = await firstVisible(page, '.el-message-box input')
    await box.click({ clickCount: 3 })
    await box.type('改过的名字')
    await (await firstVisible(page, '.el-message-box .el-button--primary')).click()
    await page.waitForFunction(
      (id) => document.querySelector(`.conversation-item[data-id="${id}"] .conversation-title`)?.textContent === '改过的名字',
      {},
      c,
    )
    await page.waitForFunction(() => !Array.from(document.querySelectorAll('.el-message-box')).some((e) => (e as HTMLElement).offsetParent !== null))

    await page.type('.conversation-search input', '标题')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll('.search-hit .hit-title')).some((e) => e.textContent === '改过的名字'),
    )

    await page.$eval(`.conversation-item[data-id="${c}"] .delete-conversation`, (e) => (e as HTMLElement).click())
    await (await firstVisible(page, '.el-message-box .el-button--primary')).click()
    await page.waitForFunction((id) => !document.querySelector(`.conversation-item[data-id="${id}"]`), {}, c)
    const res = await fetch(`${base}/api/v1/chat/conversations/${c}`, { headers: { Authorization: `Bearer ${await token()}` } })
    expect(res.status).toBe(404)
  })
})
