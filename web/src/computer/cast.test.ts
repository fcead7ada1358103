import { describe, expect, it } from 'vitest'
import { CastViewer, castURL } from './cast'
import type { SocketLike } from '@/ws/socket'

class FakeSocket implements SocketLike {
  onopen: ((ev: Event) => void) | null = null
  onclose: ((ev: CloseEvent) => void) | null = null
  onmessage: ((ev: MessageEvent) => void) | null = null
  onerror: ((ev: Event) => void) | null = null
  binaryType = ''
  closed = false
  constructor(readonly url: string) {}
  close() {
    this.closed = true
  }
  frame(bytes: number[]) {
    this.onmessage?.({ data: new Uint8Array(bytes).buffer } as MessageEvent)
  }
  drop() {
    this.onclose?.({} as CloseEvent)
  }
}

// jsdom's Blob has no arrayBuffer().
function readBlob(b: Blob): Promise<ArrayBuffer> {
  return new Promise((resolve) => {
    const r = new FileReader()
    r.onload = () => resolve(r.result as ArrayBuffer)
    r.readAsArrayBuffer(b)
  })
}

const flush = () => new Promise((r) => setTimeout(r, 0))

function setup(drawDelays: number[] = []) {
  const sockets: FakeSocket[] = []
  const timers: Array<() => void> = []
  const drawn: number[] = []
  let tickets = 0
  const viewer = new CastViewer({
    sessionId: 'panel-1',
    ticket: async () => `t${++tickets}`,
    create: (url) => {
      const s = new FakeSocket(url)
      sockets.push(s)
      return s
    },
    // The first frames decode slower than the later ones.
    draw: async (blob) => {
      const first = new Uint8Array(await readBlob(blob))[0]
      await new Promise((r) => setTimeout(r, drawDelays[first] ?? 0))
      drawn.push(first)
    },
    origin: () => 'ws://h',
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => {},
  })
  return { viewer, sockets, timers, drawn }
}

describe('cast viewer', () => {
  it('draws frames in the order received even when decoding takes longer for earlier ones', async () => {
    const { viewer, sockets, drawn } = setup([20, 5, 0])
    viewer.start()
    await flush()
    expect(sockets[0].binaryType).toBe('blob')
    for (const n of [0, 1, 2]) sockets[0].frame([n])
    sockets[0].onmessage?.({ data: 'text message' } as MessageEvent)
    await new Promise((r) => setTimeout(r, 60))
    expect(drawn).toEqual([0, 1, 2])
  })

  it('takes a fresh ticket on every reconnect and keeps the session key', async () => {
    const { viewer, sockets, timers } = setup()
    viewer.start()
    await flush()
    sockets[0].drop()
    expect(timers).toHaveLength(1)
    timers[0]()
    await flush()
    expect(sockets.map((s) => s.url)).toEqual([castURL('ws://h', 't1', 'panel-1'), castURL('ws://h', 't2', 'panel-1')])
    expect(sockets[1].url).toContain('session_id=panel-1')

    viewer.stop()
    expect(sockets[1].closed).toBe(true)
    sockets[1].drop()
    expect(timers).toHaveLength(1)
  })
})
