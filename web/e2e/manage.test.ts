// The management pages against the real backend and the loopback fakes:
// models (tested, saved, made default, switched, deleted), the tool
// profile, persona files, the theme, local skills, the syncs, and the
// screenshots of each page in both themes. A case whose route the backend
// does not mount yet is skipped, naming the route.
import { existsSync, mkdirSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'puppeteer-core'
import { ARTIFACTS, USER, type World, mounted, signInAnyway, startWorld } from './harness'

const SHOTS = join(ARTIFACTS, 'manage')
const GOOD_KEY = 'sk-good'
const MAX_OUTPUT = 8192

let world: World
let base: string
let page: Page
let downloads = ''

beforeAll(async () => {
  world = await startWorld('manage', {
    accounts: [USER],
    model_keys: [GOOD_KEY, 'sk-test-gateway'],
    max_output: MAX_OUTPUT,
    transactions: [
      { id: 'tx-1', type: 'usage', model_name: 'tovarin-flash', quota: 120, prompt_tokens: 50, completion_tokens: 20, created_at: '2025-03-01T09:30:00+08:00' },
      { id: 'tx-2', type: 'recharge', amount_yuan: 10, created_at: '2025-03-02T10:00:00+08:00' },
    ],
  })
  base = world.backend.base
  page = await world.browser.newPage()
  await page.setViewport({ width: 1366, height: 900 })
  await signInAnyway(page, world)
  mkdirSync(SHOTS, { recursive: true })
  downloads = join(world.dir, 'downloads')
  mkdirSync(downloads, { recursive: true })
  const cdp = await page.createCDPSession()
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads })
})

afterAll(async () => {
  await world?.close()
})

async function auth(): Promise<Record<string, string>> {
  const token = await page.evaluate(() => localStorage.getItem('tovarin_access_token'))
  return { Authorization: `Bearer ${token}` }
}

// Whether the route answers; when not, the case is skipped with its name.
async function needs(method: string, path: string): Promise<boolean> {
  if (await mounted(base, method, path, await auth())) return true
  console.warn(`${method} ${path} is not mounted: the case waits for it and is skipped`)
  return false
}

async function open(path: string, selector: string) {
  await page.goto(`${base}${path}`)
  await page.waitForSelector(selector, { visible: true })
}

async function setTheme(dark: boolean) {
  await page.evaluate((d) => {
    document.documentElement.classList.toggle('dark', d)
    localStorage.setItem('tovarin_theme', d ? 'dark' : 'light')
  }, dark)
}

async function shot(name: string) {
  // Menus and tags still unfolding would blur the picture.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'))
  await page.screenshot({ path: join(SHOTS, `${name}.png`) as `${string}.png` })
}

async function typeInto(selector: string, text: string) {
  await page.click(selector, { clickCount: 3 })
  await page.keyboard.press('Backspace')
  await page.type(selector, text)
}

// Clicks the element of a model's row.
async function inRow(model: string, selector: string) {
  await page.waitForFunction(
    (m, sel) => {
      const row = document.querySelector(`.model-name[data-name="${m}"]`)?.closest('tr')
      return !!row?.querySelector(sel)
    },
    {},
    model,
    selector,
  )
  await page.evaluate(
    (m, sel) => {
      const row = document.querySelector(`.model-name[data-name="${m}"]`)!.closest('tr')!
      ;(row.querySelector(sel) as HTMLElement).click()
    },
    model,
    selector,
  )
}

async function switchedOn(model: string): Promise<boolean> {
  return page.evaluate((m) => {
    const row = document.querySelector(`.model-name[data-name="${m}"]`)?.closest('tr')
    return !!row?.querySelector('.model-available.is-checked')
  }, model)
}

async function fillNewModel(name: string, key: string) {
  await page.click('.add-model')
  await page.waitForSelector('.model-dialog .field-name input', { visible: true })
  await typeInto('.model-dialog .field-name input', name)
  await typeInto('.model-dialog .field-api-base input', `${world.fakes.models}/v1`)
  await typeInto('.model-dialog .field-api-key input', key)
}

// A closing dialog's overlay takes clicks until its animation ends.
async function settled() {
  await page.waitForFunction(() => !document.querySelector('.el-overlay-dialog.is-closing'))
}

async function closeDialogs() {
  await page.keyboard.press('Escape')
  await settled()
}

describe('models', () => {
  it('a model at the fake service is tested before saving, saved, tested again, made default, switched off and on, and deleted', async () => {
    await open('/llms', '.model-table')
    await fillNewModel('fake-chat', GOOD_KEY)

    if (await needs('POST', '/api/v4/llm/models/test')) {
      await page.click('.model-dialog .test-button')
      await page.waitForSelector('.dialog-test-result .test-result[data-success="true"]', { timeout: 60_000 })
      // The service refused 65536 with its range: the limit is discovered.
      expect(await page.$eval('.dialog-test-result .test-max-tokens', (e) => e.textContent?.trim())).toBe(String(MAX_OUTPUT))
      expect(await page.$eval('.dialog-test-result .test-tool-calling', (e) => e.textContent?.trim())).toBe('支持')
    }
    await page.click('.model-dialog .save-button')
    await page.waitForSelector('.model-name[data-name="fake-chat"]')
    await settled()

    if (await needs('POST', '/api/v4/llm/models/fake-chat/test')) {
      await inRow('fake-chat', '.test-saved')
      await page.waitForSelector('.saved-test-dialog .test-result[data-success="true"]', { timeout: 30_000 })
      await closeDialogs()
    }

    await inRow('fake-chat', '.make-default')
    await page.waitForSelector('.default-note')
    await page.waitForFunction(() => !!document.querySelector('.model-name[data-name="fake-chat"]')?.closest('tr')?.querySelector('.default-tag'))

    await inRow('fake-chat', '.model-available')
    await page.waitForFunction(() => {
      const row = document.querySelector('.model-name[data-name="fake-chat"]')?.closest('tr')
      return row && !row.querySelector('.model-available.is-checked') && !row.querySelector('.model-available.is-disabled')
    })
    // The list leaves out switched-off models; the page still offers it.
    await page.reload()
    await page.waitForSelector('.model-name[data-name="fake-chat"]')
    expect(await switchedOn('fake-chat')).toBe(false)
    await inRow('fake-chat', '.model-available')
    await page.waitForFunction(() => !!document.querySelector('.model-name[data-name="fake-chat"]')?.closest('tr')?.querySelector('.model-available.is-checked'))
    const listed = await fetch(`${base}/api/v4/llm/models`, { headers: await auth() }).then((r) => r.json())
    expect(listed.data.map((m: { name: string }) => m.name)).toContain('fake-chat')

    await inRow('fake-chat', '.delete-model')
    await page.waitForSelector('.el-message-box', { visible: true })
    await page.click('.el-message-box__btns .el-button--primary')
    await page.waitForFunction(() => !document.querySelector('.model-name[data-name="fake-chat"]'))
  })

  it("a wrong key's test shows success false with its message", async (ctx) => {
    if (!(await needs('POST', '/api/v4/llm/models/test'))) return ctx.skip()
    await open('/llms', '.model-table')
    await fillNewModel('fake-wrong', 'sk-wrong')
    await page.click('.model-dialog .test-button')
    await page.waitForSelector('.dialog-test-result .test-result[data-success="false"]', { timeout: 60_000 })
    expect(await page.$eval('.dialog-test-result', (e) => e.textContent)).toContain('Incorrect API key provided')
    await closeDialogs()
  })

  it('screenshots of /llms with its edit dialog in both themes', async () => {
    const headers = { ...(await auth()), 'Content-Type': 'application/json' }
    const created = await fetch(`${base}/api/v4/llm/models`, {
      method: 'POST',
      headers,
      body: JSON.stringify({ name: 'fake-shown', display_name: '示例模型', provider: 'openai', api_base: `${world.fakes.models}/v1`,
        api_key: GOOD_KEY, max_tokens: 8192, capabilities: ['chat', 'stream', 'function_calling'] }),
    })
    expect(created.status).toBe(200)
    for (const dark of [false, true]) {
      await setTheme(dark)
      await open('/llms', '.model-name[data-name="fake-shown"]')
      await settled()
      await inRow('fake-shown', '.edit-model')
      await page.waitForSelector('.model-dialog .field-api-key input', { visible: true })
      // The key is write-only: the edit form never holds it.
      expect(await page.$eval('.model-dialog .field-api-key input', (e) => (e as HTMLInputElement).value)).toBe('')
      await shot(`llms-edit-${dark ? 'dark' : 'light'}`)
    }
    await setTheme(false)
    await fetch(`${base}/api/v4/llm/models/fake-shown`, { method: 'DELETE', headers })
  })
})

describe('account', () => {
  it("the frame's account entry leads to /users, which shows the identity and the usage sync's result", async () => {
    await open('/dashboard', '.user-chip')
    await page.click('.user-chip')
    await page.waitForSelector('.el-dropdown-menu__item', { visible: true })
    await page.evaluate(() => {
      const item = Array.from(document.querySelectorAll('.el-dropdown-menu__item')).find((e) => e.textContent?.trim() === '账户')
      ;(item as HTMLElement).click()
    })
    await page.waitForFunction(() => location.pathname === '/users')
    await page.waitForSelector('.account-card .account-id')
    await page.waitForFunction(() => document.querySelector('.account-card .account-id')?.textContent?.trim() === 'acc-tester')

    await page.click('.sync-button')
    await page.waitForSelector('.sync-result')
    const result = await page.$eval('.sync-result', (e) => e.textContent ?? '')
    expect(result).toContain('同步完成：新增 2 条')
    await page.waitForFunction(() => document.querySelectorAll('.usage-table .el-table__row').length === 2)
    expect(await page.$eval('.synced-at', (e) => e.getAttribute('data-kind'))).not.toBe('no-account')
  })
})

describe('settings', () => {
  it('switching the profile to "minimal" changes the catalogue count to the switch answer\'s', async (ctx) => {
    if (!(await needs('GET', '/api/v4/profile')) || !(await needs('GET', '/api/v4/tools/catalog'))) return ctx.skip()
    await open('/settings', '.profile-switch')
    await page.click('.profile-minimal')
    await page.waitForFunction(() => document.querySelector('.profile-name')?.textContent?.trim() === 'minimal')
    const count = await page.$eval('.profile-count', (e) => e.textContent?.trim())
    await page.waitForFunction((n) => document.querySelector('.catalog-total')?.textContent?.trim() === `共 ${n} 个`, {}, count)
  })

  it('a persona file edit survives a reload', async (ctx) => {
    if (!(await needs('GET', '/api/v1/persona/default'))) return ctx.skip()
    const marker = `e2e 人设标记 ${Date.now()}`
    const openPersona = async () => {
      await open('/settings', '.settings-page')
      await page.evaluate(() => (Array.from(document.querySelectorAll('.el-tabs__item')).find((e) => e.textContent?.trim() === '人设') as HTMLElement).click())
      await page.waitForSelector('.persona-editor textarea', { visible: true })
    }
    await openPersona()
    await page.click('.persona-editor textarea')
    await page.keyboard.down('Control')
    await page.keyboard.press('End')
    await page.keyboard.up('Control')
    await page.type('.persona-editor textarea', `\n${marker}`)
    await page.click('.persona-save')
    await page.waitForFunction((m) => document.querySelector('.persona-preview')?.textContent?.includes(m), {}, marker)
    await openPersona()
    await page.waitForFunction((m) => (document.querySelector('.persona-editor textarea') as HTMLTextAreaElement).value.includes(m), {}, marker)
  })

  it('applying a theme recolours this page and a second open page', async (ctx) => {
    if (!(await needs('POST', '/api/v1/theme/apply'))) return ctx.skip()
    const other = await world.browser.newPage()
    await other.goto(`${base}/dashboard`)
    await other.waitForSelector('.sidebar-container')
    // The new tab came to the front; a background tab runs no animation
    // frames, which the clicks and typing below wait for.
    await page.bringToFront()
    await open('/settings', '.settings-page')
    await page.evaluate(() => (Array.from(document.querySelectorAll('.el-tabs__item')).find((e) => e.textContent?.trim() === '主题') as HTMLElement).click())
    await page.waitForSelector('.theme-primary input', { visible: true })
    await typeInto('.theme-primary input', '#e4393c')
    await page.click('.theme-apply')
    await page.waitForSelector('.theme-note')
    for (const p of [page, other]) {
      await p.waitForFunction(() => document.documentElement.style.getPropertyValue('--tovarin-primary') === '#e4393c')
    }
    await other.close()
    await page.evaluate(() => document.documentElement.style.removeProperty('--tovarin-primary'))
  })
})

describe('skills', () => {
  it('a local skill is created, exported in both formats and imported back', async () => {
    const name = `e2e-skill-${Date.now()}`
    await open('/skillhub', '.skill-table')
    await page.click('.create-skill')
    await page.waitForSelector('.skill-create-dialog .skill-form-name input', { visible: true })
    await page.type('.skill-create-dialog .skill-form-name input', name)
    await page.type('.skill-create-dialog .skill-form-description textarea', '端到端测试技能')
    await page.click('.skill-create-submit')
    await page.waitForFunction((n) => Array.from(document.querySelectorAll('.skill-name')).some((e) => e.textContent?.trim() === n), {}, name)
    await settled()

    const clickInSkillRow = (sel: string) =>
      page.evaluate(
        (n, s) => {
          const el = Array.from(document.querySelectorAll('.skill-name')).find((e) => e.textContent?.trim() === n)!
          ;(el.closest('tr')!.querySelector(s) as HTMLElement).click()
        },
        name,
        sel,
      )
    await clickInSkillRow('.export-md')
    await clickInSkillRow('.export-yaml')
    const files = { md: join(downloads, `${name}.md`), yaml: join(downloads, `${name}.yaml`) }
    await expect.poll(() => existsSync(files.md) && existsSync(files.yaml), { timeout: 15_000 }).toBe(true)
    await expect.poll(() => readdirSync(downloads).some((f) => f.endsWith('.crdownload')), { timeout: 15_000 }).toBe(false)

    for (const [format, file] of [['tovarin', files.yaml], ['agentskills', files.md]] as const) {
      await settled()
      await page.click('.import-skill')
      await page.waitForSelector('.skill-import-dialog .import-submit', { visible: true })
      await page.evaluate((f) => {
        const label = Array.from(document.querySelectorAll('.skill-import-dialog .import-format .el-radio')).find((e) =>
          f === 'tovarin' ? e.textContent?.includes('YAML') : e.textContent?.includes('Markdown'),
        ) as HTMLElement
        label.click()
      }, format)
      const input = await page.$('.skill-import-dialog .import-file input[type="file"]')
      await input!.uploadFile(file)
      await page.click('.skill-import-dialog .import-submit')
      await page.waitForSelector('.skill-import-dialog .import-result', { visible: true })
      expect(await page.$eval('.skill-import-dialog .import-result', (e) => e.textContent)).toContain(name)
      await closeDialogs()
      await page.goto(`${base}/skillhub`)
      await page.waitForSelector('.skill-table')
    }
  })
})

describe('marketplace', () => {
  it('the sync trigger shows its result', async (ctx) => {
    if (!(await needs('GET', '/api/v1/marketplace/sync/status'))) return ctx.skip()
    await open('/mcp', '.sync-card')
    await page.click('.market-sync')
    await page.waitForSelector('.market-sync-note')
    expect(await page.$eval('.market-sync-note', (e) => e.textContent)).toContain('同步任务已触发，请在稍后查看同步状态')
  })
})

describe('screenshots', () => {
  it('/users, /mcp, /skillhub and /settings in both themes', async () => {
    for (const dark of [false, true]) {
      await setTheme(dark)
      for (const [path, sel] of [
        ['/users', '.usage-card'],
        ['/mcp', '.catalogue-card'],
        ['/skillhub', '.local-skills-card'],
        ['/settings', '.settings-page'],
      ]) {
        await open(path, sel)
        await shot(`${path.slice(1)}-${dark ? 'dark' : 'light'}`)
      }
    }
    await setTheme(false)
  })
})
