import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api, answerKindFor, errorFromBody, setAuthLostHandler, NOT_MOUNTED_TEXT } from './http'
import { tokens, TokenKeys } from './tokens'

type Route = (req: Request) => Response | Promise<Response>

// A fetch that answers per "METHOD path" and records every request.
function fakeFetch(routes: Record<string, Route>) {
  const calls: Request[] = []
  const fn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const req = new Request(new URL(String(input), 'http://page.test'), init)
    calls.push(req)
    const key = `${req.method} ${new URL(req.url).pathname}`
    const route = routes[key]
    if (!route) return json(404, { code: 404, message: 'not found' })
    return route(req)
  })
  vi.stubGlobal('fetch', fn)
  return calls
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

beforeEach(() => {
  localStorage.clear()
  setAuthLostHandler(() => {})
})
afterEach(() => vi.unstubAllGlobals())

describe('answers', () => {
  it.each([
    ['/api/v1/health', 'envelope'],
    ['/api/v1/chat/approval', 'plain'],
    ['/api/v1/chat/approval/pending', 'plain'],
    ['/api/v1/chat/clarification', 'plain'],
    ['/api/v4/profile/switch', 'plain'],
    ['/api/v4/tools/catalog', 'plain'],
    ['/api/v4/content-cards/feed', 'plain'],
    ['/api/v1/netstatus', 'plain'],
    ['/api/v1/account/login', 'plain'],
    ['/api/v1/search?q=x', 'plain'],
    ['/api/v1/chat/conversations/c1/artifacts/a1/download', 'bytes'],
    ['/api/v1/chat/conversations/c1/artifacts', 'envelope'],
  ])('%s answers %s', (path, kind) => {
    expect(answerKindFor(path)).toBe(kind)
  })

  it.each([
    ['envelope message', 400, { message: '请求参数格式错误', request_id: 'r', code: 40001 }, '请求参数格式错误', false],
    ['plain error', 409, { error: 'already answered' }, 'already answered', false],
    ['hub detail', 401, { detail: 'invalid password' }, 'invalid password', false],
    ['proxy text', 502, { message: 'hub_unreachable: connection refused', request_id: 'r', code: 50001 }, 'hub_unreachable: connection refused', false],
    ['route not mounted', 404, { code: 404, message: 'not found' }, NOT_MOUNTED_TEXT, true],
    ['method not mounted on a mounted path', 405, { code: 405, message: 'method not allowed' }, NOT_MOUNTED_TEXT, true],
    ['envelope 404 is not the bare one', 404, { code: 40400, message: 'not found', request_id: 'r' }, 'not found', false],
    ['no body', 503, undefined, 'HTTP 503', false],
    ['empty texts', 500, { message: '', error: '' }, 'HTTP 500', false],
  ])('%s', (_, status, body, text, notMounted) => {
    const e = errorFromBody(status, body)
    expect(e.message).toBe(text)
    expect(e.status).toBe(status)
    expect(e.notMounted).toBe(notMounted)
  })

  it('unwraps the envelope and reads null items as empty', async () => {
    fakeFetch({
      'GET /api/v1/list': () => json(200, { data: { items: null, total: 0 }, request_id: 'r', code: 0 }),
      'GET /api/v1/netstatus': () => json(200, { online: true }),
    })
    expect(await api('/api/v1/list')).toEqual({ items: [], total: 0 })
    expect(await api('/api/v1/netstatus')).toEqual({ online: true })
  })

  it('raises the shown text for a failed call', async () => {
    fakeFetch({ 'POST /api/v1/account/login': () => json(401, { detail: '用户名或密码错误' }) })
    await expect(api('/api/v1/account/login', { method: 'POST', body: {} })).rejects.toMatchObject({
      status: 401,
      message: '用户名或密码错误',
    })
  })
})

describe('headers', () => {
  it('sends the local token everywhere and the cloud token only to the hub proxies', async () => {
    localStorage.setItem(TokenKeys.access, 'local-a')
    localStorage.setItem(TokenKeys.hubAccess, 'cloud-a')
    const calls = fakeFetch({
      'GET /api/v1/account/profile': () => json(200, {}),
      'POST /api/v1/account/login': () => json(200, {}),
      'GET /api/v1/queue': () => json(200, { data: {}, code: 0 }),
    })
    await api('/api/v1/account/profile')
    await api('/api/v1/account/login', { method: 'POST', body: {} })
    await api('/api/v1/queue')
    expect(calls.map((c) => [c.headers.get('Authorization'), c.headers.get('X-Hub-Authorization')])).toEqual([
      ['Bearer local-a', 'Bearer cloud-a'],
      ['Bearer local-a', null],
      ['Bearer local-a', null],
    ])
  })
})

describe('renewal', () => {
  function signedIn() {
    tokens.setLocal({ access_token: 'old', refresh_token: 'r1' })
  }

  it('concurrent 401s share one refresh and each retries once with the new token', async () => {
    signedIn()
    let refreshes = 0
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const calls = fakeFetch({
      'GET /api/v1/a': (req) =>
        req.headers.get('Authorization') === 'Bearer new' ? json(200, { data: 'a', code: 0 }) : json(401, {}),
      'GET /api/v1/b': (req) =>
        req.headers.get('Authorization') === 'Bearer new' ? json(200, { data: 'b', code: 0 }) : json(401, {}),
      'POST /api/v1/auth/refresh': async () => {
        refreshes++
        await gate
        return json(200, { data: { access_token: 'new', refresh_token: 'r2' }, code: 0 })
      },
    })
    const all = Promise.all([api('/api/v1/a'), api('/api/v1/b'), api('/api/v1/a')])
    await vi.waitFor(() => expect(refreshes).toBe(1))
    release()
    expect(await all).toEqual(['a', 'b', 'a'])
    expect(refreshes).toBe(1)
    expect(calls.filter((c) => c.url.endsWith('/api/v1/a'))).toHaveLength(4)
    expect(tokens.access()).toBe('new')
  })

  it('a 401 arriving after the renewal retries with the new token without renewing again', async () => {
    signedIn()
    let refreshes = 0
    let releaseSlow!: () => void
    const slowGate = new Promise<void>((r) => (releaseSlow = r))
    fakeFetch({
      'GET /api/v1/fast': (req) =>
        req.headers.get('Authorization') === 'Bearer new' ? json(200, { data: 'fast', code: 0 }) : json(401, {}),
      'GET /api/v1/slow': async (req) => {
        if (req.headers.get('Authorization') === 'Bearer new') return json(200, { data: 'slow', code: 0 })
        await slowGate
        return json(401, {})
      },
      'POST /api/v1/auth/refresh': () => {
        refreshes++
        return json(200, { data: { access_token: 'new', refresh_token: 'r2' }, code: 0 })
      },
    })
    const slow = api('/api/v1/slow')
    expect(await api('/api/v1/fast')).toBe('fast')
    releaseSlow()
    expect(await slow).toBe('slow')
    expect(refreshes).toBe(1)
  })

  it('a failed refresh drops the local pair and goes to sign-in once', async () => {
    signedIn()
    localStorage.setItem(TokenKeys.hubAccess, 'cloud-a')
    const lost = vi.fn()
    setAuthLostHandler(lost)
    fakeFetch({
      'GET /api/v1/a': () => json(401, { message: 'token 无效或已过期', code: 40100 }),
      'POST /api/v1/auth/refresh': () => json(401, { message: 'refresh token 无效', code: 40100 }),
    })
    const results = await Promise.allSettled([api('/api/v1/a'), api('/api/v1/a'), api('/api/v1/a')])
    expect(results.every((r) => r.status === 'rejected')).toBe(true)
    expect(lost).toHaveBeenCalledTimes(1)
    expect(tokens.access()).toBe('')
    // The cloud pair is kept: it is not this backend's to drop.
    expect(tokens.hubAccess()).toBe('cloud-a')
  })

  it('a 401 of a hub proxy renews the cloud token, not the local pair', async () => {
    signedIn()
    localStorage.setItem(TokenKeys.hubAccess, 'cloud-old')
    localStorage.setItem(TokenKeys.hubRefresh, 'cloud-r')
    const calls = fakeFetch({
      'GET /api/v1/search': (req) =>
        req.headers.get('X-Hub-Authorization') === 'Bearer cloud-new' ? json(200, { results: [] }) : json(401, { detail: 'expired' }),
      'POST /api/v1/account/refresh': () => json(200, { access_token: 'cloud-new' }),
    })
    expect(await api('/api/v1/search')).toEqual({ results: [] })
    expect(tokens.hubAccess()).toBe('cloud-new')
    expect(tokens.access()).toBe('old')
    expect(calls.some((c) => c.url.includes('/api/v1/auth/refresh'))).toBe(false)
  })

  it('a wrong password at the cloud login is shown, not refreshed', async () => {
    const lost = vi.fn()
    setAuthLostHandler(lost)
    const calls = fakeFetch({ 'POST /api/v1/account/login': () => json(401, { detail: 'bad credentials' }) })
    await expect(api('/api/v1/account/login', { method: 'POST', body: {} })).rejects.toThrow('bad credentials')
    expect(calls).toHaveLength(1)
    expect(lost).not.toHaveBeenCalled()
  })
})
