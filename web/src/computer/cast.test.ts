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

function setup() {
  const sockets: FakeSocket[] = []
  const timers: Array<() => void> = []
  const started: number[] = []
  const drawn: number[] = []
  // Each draw waits until the test finishes it, as a slow decode would.
  const finish: Array<() => void> = []
  let tickets = 0
  const viewer = new CastViewer({
    sessionId: 'panel-1',
    ticket: async () => `t${++tickets}`,
    create: (url) => {
      const s = new FakeSocket(url)
      sockets.push(s)
      return s
    },
    draw: async (blob) => {
      const first = new Uint8Array(await readBlob(blob))[0]
      started.push(first)
      await new Promise<void>((r) => finish.push(r))
      drawn.push(first)
    },
    origin: () => 'ws://h',
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => {},
  })
  return { viewer, sockets, timers, started, drawn, finish }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await flush()
}

describe('cast viewer', () => {
  it('draws frames one after another in the order received', async () => {
    const { viewer, sockets, started, drawn, finish } = setup()
    viewer.start()
    await flush()
    expect(sockets[0].binaryType).toBe('blob')
    for (const n of [0, 1, 2]) sockets[0].frame([n])
    sockets[0].onmessage?.({ data: 'text message' } as MessageEvent)
    await settle()
    // The second frame waits while the first is still being drawn.
    expect(started).toEqual([0])
    for (let i = 0; i < 3; i++) {
      finish[i]()
      await settle()
    }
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
