import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter, toSignIn } from '@/router'
import { setAuthLostHandler } from '@/api/http'
import { tokens } from '@/api/tokens'
import { startLiveEvents } from '@/live'
import { useEventStore } from '@/stores/events'

const opened: FakeWS[] = []
class FakeWS {
  onopen = null
  onclose = null
  onmessage = null
  onerror = null
  closed = false
  constructor(readonly url: string) {
    opened.push(this)
  }
  close() {
    this.closed = true
  }
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

async function signedInAt(path: string) {
  setActivePinia(createPinia())
  tokens.setLocal({ access_token: 'a1', refresh_token: 'r1' })
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  return router
}

beforeEach(() => {
  localStorage.clear()
  opened.length = 0
  vi.stubGlobal('WebSocket', FakeWS)
})
afterEach(() => vi.unstubAllGlobals())

describe('session.reauth', () => {
  it('renews the sign-in and reconnects with the new token', async () => {
    const router = await signedInAt('/dashboard')
    vi.stubGlobal('fetch', async () => json(200, { data: { access_token: 'a2', refresh_token: 'r2' }, code: 0 }))
    const socket = startLiveEvents()
    expect(opened.map((s) => new URL(s.url).searchParams.get('token'))).toEqual(['a1'])

    useEventStore().dispatch({ type: 'session.reauth', data: null })
    await vi.waitFor(() => expect(opened).toHaveLength(2))
    expect(opened[0].closed).toBe(true)
    expect(new URL(opened[1].url).searchParams.get('token')).toBe('a2')
    expect(router.currentRoute.value.path).toBe('/dashboard')
    socket.stop()
  })

  it('goes to sign-in with the way back when the renewal fails', async () => {
    const router = await signedInAt('/llms')
    setAuthLostHandler(() => toSignIn(router))
    vi.stubGlobal('fetch', async () => json(401, { message: 'refresh token 无效', code: 40100 }))
    const socket = startLiveEvents()
    useEventStore().dispatch({ type: 'session.reauth', data: null })
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/login'))
    expect(router.currentRoute.value.query.redirect).toBe('/llms')
    expect(tokens.access()).toBe('')
    socket.stop()
  })
})

describe('routing', () => {
  it('sends a signed-out load to /login with the way back, and shows /login when signed in', async () => {
    setActivePinia(createPinia())
    const router = createAppRouter(createMemoryHistory())
    await router.push('/memory?x=1')
    expect(router.currentRoute.value.query.redirect).toBe('/memory?x=1')
    tokens.setLocal({ access_token: 'a1', refresh_token: 'r1' })
    await router.push('/login')
    expect(router.currentRoute.value.path).toBe('/login')
    await router.push('/no-such-page')
    expect(router.currentRoute.value.name).toBe('not-found')
  })
})
