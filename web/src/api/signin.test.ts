import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { finishPendingSignIn, signIn, signOut } from './signin'
import { tokens, TokenKeys } from './tokens'

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

// Answers per "METHOD path" in turn (the last answer repeats); records bodies.
function script(routes: Record<string, Array<(body: any) => Response>>) {
  const seen: Array<{ key: string; body: any; headers: Headers }> = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const key = `${init?.method ?? 'GET'} ${String(input)}`
      const body = init?.body ? JSON.parse(String(init.body)) : undefined
      seen.push({ key, body, headers: new Headers(init?.headers) })
      const list = routes[key]
      if (!list) return json(404, { code: 404, message: 'not found' })
      const next = list.length > 1 ? list.shift()! : list[0]
      return next(body)
    }),
  )
  return seen
}

const cloudReply = { account_id: 'acc-1', username: 'alice', access_token: 'cloud-a', refresh_token: 'cloud-r' }
const localPair = { data: { access_token: 'local-a', refresh_token: 'local-r', user: {} }, code: 0 }

beforeEach(() => localStorage.clear())
afterEach(() => vi.unstubAllGlobals())

describe('sign-in', () => {
  it('logs in at the cloud, then exchanges the cloud token', async () => {
    const seen = script({
      'POST /api/v1/account/login': [() => json(200, cloudReply)],
      'POST /api/v1/auth/login': [() => json(200, localPair)],
    })
    await signIn({ username: 'alice', password: 'pw' }, 'login')
    expect(seen.map((s) => [s.key, s.body])).toEqual([
      ['POST /api/v1/account/login', { username: 'alice', password: 'pw' }],
      ['POST /api/v1/auth/login', { username: 'alice', hub_token: 'cloud-a' }],
    ])
    expect(tokens.access()).toBe('local-a')
    expect(tokens.account()).toEqual({ account_id: 'acc-1', username: 'alice', email: '' })
  })

  it('keeps the cloud pair when the exchange fails, and the next load finishes it', async () => {
    script({
      'POST /api/v1/account/signup': [() => json(201, cloudReply)],
      'POST /api/v1/auth/login': [() => json(503, {}), () => json(200, localPair)],
    })
    await expect(signIn({ username: 'alice', password: 'pw', email: 'a@x' }, 'signup')).rejects.toThrow('HTTP 503')
    expect(tokens.hubAccess()).toBe('cloud-a')
    expect(tokens.access()).toBe('')

    expect(await finishPendingSignIn()).toBe(true)
    expect(tokens.access()).toBe('local-a')
  })

  it('a load with both pairs, or none, exchanges nothing', async () => {
    const seen = script({})
    expect(await finishPendingSignIn()).toBe(false)
    localStorage.setItem(TokenKeys.hubAccess, 'cloud-a')
    localStorage.setItem(TokenKeys.access, 'local-a')
    expect(await finishPendingSignIn()).toBe(false)
    expect(seen).toHaveLength(0)
  })

  it('a refused cloud token is renewed once before the exchange is retried', async () => {
    tokens.setCloud(cloudReply)
    const seen = script({
      'POST /api/v1/auth/login': [
        () => json(401, { message: '账户凭证无效或已过期，请重新登录', code: 40100 }),
        (body) => (body.hub_token === 'cloud-b' ? json(200, localPair) : json(401, {})),
      ],
      'POST /api/v1/account/refresh': [() => json(200, { access_token: 'cloud-b' })],
    })
    expect(await finishPendingSignIn()).toBe(true)
    expect(seen.map((s) => s.key)).toEqual([
      'POST /api/v1/auth/login',
      'POST /api/v1/account/refresh',
      'POST /api/v1/auth/login',
    ])
  })

  it('logout forgets every token even when the backend fails', async () => {
    tokens.setCloud(cloudReply)
    tokens.setLocal({ access_token: 'local-a', refresh_token: 'local-r' })
    script({ 'POST /api/v1/auth/logout': [() => json(500, {})] })
    await signOut()
    for (const key of Object.values(TokenKeys)) expect(localStorage.getItem(key)).toBeNull()
  })
})
