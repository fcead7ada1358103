import { describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { LiveSocket, parseEvent, type SocketLike } from './socket'
import { useEventStore } from '@/stores/events'

class FakeSocket implements SocketLike {
  onopen: ((ev: Event) => void) | null = null
  onclose: ((ev: CloseEvent) => void) | null = null
  onmessage: ((ev: MessageEvent) => void) | null = null
  onerror: ((ev: Event) => void) | null = null
  closed = false
  constructor(readonly url: string) {}
  close() {
    this.closed = true
  }
  open() {
    this.onopen?.(new Event('open'))
  }
  drop() {
    this.onclose?.({} as CloseEvent)
  }
  send(data: string) {
    this.onmessage?.({ data } as MessageEvent)
  }
}

// A socket over fake sockets and a hand-driven timer list.
function harness() {
  let token = 't1'
  const sockets: FakeSocket[] = []
  const timers: Array<{ fn: () => void; ms: number; id: number }> = []
  const events: unknown[] = []
  let nextId = 0
  const live = new LiveSocket({
    url: () => (token ? `ws://h/ws?token=${token}` : null),
    create: (url) => {
      const s = new FakeSocket(url)
      sockets.push(s)
      return s
    },
    onEvent: (ev) => events.push(ev),
    setTimer: (fn, ms) => {
      timers.push({ fn, ms, id: ++nextId })
      return nextId
    },
    clearTimer: (id) => {
      const i = timers.findIndex((t) => t.id === id)
      if (i >= 0) timers.splice(i, 1)
    },
  })
  const fire = () => timers.shift()!.fn()
  return { live, sockets, timers, events, fire, setToken: (t: string) => (token = t) }
}

describe('live socket', () => {
  it('reconnects with a doubling pause, back to the first once open', () => {
    const h = harness()
    h.live.start()
    expect(h.sockets).toHaveLength(1)
    const waits: number[] = []
    for (let i = 0; i < 7; i++) {
      h.sockets.at(-1)!.drop()
      waits.push(h.timers[0].ms)
      h.fire()
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000])
    h.sockets.at(-1)!.open()
    h.sockets.at(-1)!.drop()
    expect(h.timers[0].ms).toBe(1000)
  })

  it('connects anew with the new token after a refresh, leaving the old socket closed', () => {
    const h = harness()
    h.live.start()
    h.sockets[0].drop()
    h.setToken('t2')
    h.live.restart()
    expect(h.timers).toHaveLength(0)
    expect(h.sockets.map((s) => s.url)).toEqual(['ws://h/ws?token=t1', 'ws://h/ws?token=t2'])
    h.live.stop()
    expect(h.sockets[1].closed).toBe(true)
    expect(h.timers).toHaveLength(0)
  })

  it('dispatches typed events and skips frames that are not events', () => {
    setActivePinia(createPinia())
    const store = useEventStore()
    const got: unknown[] = []
    const off = store.on('theme.updated', (d) => got.push(d.primary))
    const h = harness()
    h.live.start()
    for (const frame of ['{"type":"theme.updated","data":{"primary":"#fff"}}', 'not json', '{"data":1}', '[]']) {
      h.sockets[0].send(frame)
    }
    h.events.forEach((e) => store.dispatch(e as never))
    off()
    store.dispatch({ type: 'theme.updated', data: { primary: '#000' } })
    expect(got).toEqual(['#fff'])
    expect(store.counts['theme.updated']).toBe(2)
    expect(store.last['theme.updated']).toEqual({ primary: '#000' })
    expect(parseEvent('{"type":"session.reauth"}')).toEqual({ type: 'session.reauth', data: null })
  })
})
