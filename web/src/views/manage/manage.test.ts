import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import { createAppRouter } from '@/router'
import ModelDialog from './ModelDialog.vue'
import UsersView from './UsersView.vue'
import SettingsView from './SettingsView.vue'

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}
const ok = (data: unknown) => json(200, { data, request_id: 'r', code: 0 })

type Route = (body: unknown, url: string) => Response
let routes: Record<string, Route> = {}
let sent: { method: string; url: string; body: unknown }[] = []

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('tovarin_access_token', 'a')
  document.body.innerHTML = ''
  sent = []
  routes = {}
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const method = init.method ?? 'GET'
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined
    sent.push({ method, url, body })
    const path = url.split('?')[0]
    const route = routes[`${method} ${path}`]
    return route ? route(body, url) : json(404, { code: 404, message: 'not found' })
  })
})
afterEach(() => vi.unstubAllGlobals())

function plugins() {
  return { plugins: [createPinia(), ElementPlus, createAppRouter(createMemoryHistory())] }
}

describe('model dialog', () => {
  const stored = {
    name: 'm1',
    provider: 'openai',
    display_name: 'M1',
    api_base: 'http://127.0.0.1:1/v1',
    max_tokens: 8192,
    capabilities: ['chat', 'function_calling'],
    available: true,
  }

  async function editAndSave(key: string) {
    routes['PUT /api/v4/llm/models/m1'] = () => ok({ name: 'm1', provider: 'openai', updated: true })
    const w = mount(ModelDialog, { props: { modelValue: true, model: stored }, global: plugins(), attachTo: document.body })
    await flushPromises()
    const keyInput = document.querySelector<HTMLInputElement>('.field-api-key input')!
    expect(keyInput.value).toBe('')
    if (key) {
      keyInput.value = key
      keyInput.dispatchEvent(new Event('input'))
    }
    document.querySelector<HTMLButtonElement>('.save-button')!.click()
    await flushPromises()
    w.unmount()
    return sent.find((s) => s.method === 'PUT')!.body as Record<string, unknown>
  }

  it('sends no key on an edit whose key field stays empty, and the new key when typed', async () => {
    const kept = await editAndSave('')
    expect(kept).not.toHaveProperty('api_key')
    expect(kept).not.toHaveProperty('name')
    expect(kept).toMatchObject({ provider: 'openai', max_tokens: 8192 })
    sent = []
    expect(await editAndSave('sk-new')).toMatchObject({ api_key: 'sk-new' })
  })

  it('shows the server rule message as answered and a failed test as a result', async () => {
    routes['POST /api/v4/llm/models'] = () =>
      json(400, { message: '自定义会话模型必须支持 function_calling 能力，无法添加', request_id: 'r', code: 40001 })
    routes['POST /api/v4/llm/models/test'] = () =>
      ok({ success: false, latency_ms: 3, model: 'x', provider: 'openai', error: 'HTTP 401: Incorrect API key provided' })
    const w = mount(ModelDialog, { props: { modelValue: true, model: null }, global: plugins(), attachTo: document.body })
    await flushPromises()
    document.querySelector<HTMLButtonElement>('.test-button')!.click()
    await flushPromises()
    expect(document.querySelector('.test-result')?.getAttribute('data-success')).toBe('false')
    expect(document.body.textContent).toContain('Incorrect API key provided')
    document.querySelector<HTMLButtonElement>('.save-button')!.click()
    await flushPromises()
    expect(document.querySelector('.dialog-save-error')?.textContent).toContain('自定义会话模型必须支持 function_calling 能力，无法添加')
    w.unmount()
  })
})

describe('account page costs', () => {
  const days = [
    { date: '2025-03-06', cost: 10 },
    { date: '2025-03-07', cost: 36 },
  ]

  async function mountWithTrend(mock: boolean) {
    routes['GET /api/v1/auth/me'] = () => ok({ id: 'acc-1', username: 'admin', role: 'admin', tenant_id: 'default', account_id: 'acc-1' })
    routes['GET /api/v1/billing/transactions'] = () => ok({ items: [], total: 0, synced_at: '' })
    routes['GET /api/v1/billing/transactions/summary'] = () =>
      ok({ total_quota: 0, chat_total_quota: 0, total_prompt_tokens: 0, total_completion_tokens: 0, total_cache_tokens: 0 })
    routes['GET /api/v1/billing/summary'] = () => ok({ llm_tokens: 0, month_total: 0, sandbox_minutes: 0, today_total: 0 })
    routes['GET /api/v1/billing/departments'] = () => ok({ items: [], total: 0 })
    routes['GET /api/v1/billing/trend'] = () => ok({ items: days, days: 2, mock })
    const w = mount(UsersView, { global: plugins(), attachTo: document.body })
    await flushPromises()
    return w
  }

  it('draws stored costs and says there are none instead of drawing a sample series', async () => {
    const real = await mountWithTrend(false)
    expect(real.findAll('.cost-bar')).toHaveLength(2)
    real.unmount()

    const sample = await mountWithTrend(true)
    expect(sample.findAll('.cost-bar')).toHaveLength(0)
    expect(sample.find('.no-cost-data').text()).toContain('暂无成本数据')
    expect(sample.find('.synced-at').attributes('data-kind')).toBe('no-account')
    sample.unmount()
  })

  it('shows the sync refusals as the server gives them', async () => {
    const w = await mountWithTrend(false)
    for (const [status, body] of [
      [503, { message: 'Hub 未连接', request_id: 'r', code: 50300 }],
      [400, { message: '未登录账户，无法同步', request_id: 'r', code: 40001 }],
    ] as const) {
      routes['POST /api/v1/billing/transactions/sync'] = () => json(status, body)
      await w.find('.sync-button').trigger('click')
      await flushPromises()
      expect(w.find('.sync-result').text()).toContain(body.message)
    }
    w.unmount()
  })
})

describe('settings', () => {
  const tools = (sets: string[]) => sets.map((t, i) => ({ name: `tool_${i}`, description: '', toolset: t, tags: null }))
  let active = 'full'
  const catalogue: Record<string, string[]> = { full: ['core', 'exec', 'memory', 'search'], minimal: ['core', 'search'] }
  const viewOf = (p: string) => ({
    profile: p,
    toolset_allowlist: p === 'minimal' ? ['core', 'search', 'goal'] : ['*'],
    toolset_blocklist: null,
    active_tool_count: catalogue[p].length,
  })

  beforeEach(() => {
    active = 'full'
    routes['GET /api/v4/profile'] = () => json(200, { code: 0, data: viewOf(active) })
    routes['POST /api/v4/profile/switch'] = (b) => {
      active = (b as { profile: string }).profile
      return json(200, { code: 0, data: viewOf(active) })
    }
    routes['GET /api/v4/tools/catalog'] = () => json(200, { tools: tools(catalogue[active]), total: catalogue[active].length })
    routes['GET /api/v1/persona/list'] = () => ok({ items: [{ name: 'default', description: '', is_default: true }] })
    routes['GET /api/v1/persona/preview'] = () => ok({ name: 'default', preview: '（无人格文件）' })
  })

  it('switches among the five profiles and lists the catalogue the switch left', async () => {
    const w = mount(SettingsView, { global: plugins(), attachTo: document.body })
    await flushPromises()
    expect(w.findAll('.profile-switch label').map((l) => l.text())).toEqual(['minimal', 'coding', 'messaging', 'enterprise', 'full'])
    expect(w.find('.catalog-total').text()).toBe('共 4 个')
    await w.find('.profile-minimal input').setValue(true)
    await flushPromises()
    expect(sent.find((s) => s.url === '/api/v4/profile/switch')?.body).toEqual({ profile: 'minimal' })
    expect(w.find('.profile-name').text()).toBe('minimal')
    expect(w.find('.catalog-total').text()).toBe(`共 ${w.find('.profile-count').text()} 个`)
    expect(w.findAll('.catalog-table .el-table__row')).toHaveLength(2)
    w.unmount()
  })

  it('keeps the page working where a route is not mounted', async () => {
    delete routes['GET /api/v4/profile']
    const w = mount(SettingsView, { global: plugins(), attachTo: document.body })
    await flushPromises()
    expect(w.find('.api-error-card').text()).toContain('功能未启用')
    expect(w.find('.catalog-total').text()).toBe('共 4 个')
    w.unmount()
  })
})
