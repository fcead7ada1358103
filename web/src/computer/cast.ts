// The browser panel's live view: the screencast socket of the panel's own
// browser session. Each connection takes a new one-time ticket (a ticket
// opens one socket only); each binary message is one JPEG frame, drawn in
// the order received. After a drop the view reconnects after a pause.

import type { SocketLike } from '@/ws/socket'

export interface CastDeps {
  sessionId: string
  ticket: () => Promise<string>
  create: (url: string) => SocketLike & { binaryType?: string }
  draw: (frame: Blob) => Promise<void> | void
  onState?: (state: 'connecting' | 'open' | 'closed', error?: string) => void
  origin?: () => string
  setTimer?: (fn: () => void, ms: number) => unknown
  clearTimer?: (id: unknown) => void
  retryMs?: number
}

export function castURL(origin: string, ticket: string, sessionId: string): string {
  const q = new URLSearchParams({ ticket, session_id: sessionId })
  return `${origin}/api/v4/browser/cast?${q.toString()}`
}

function wsOrigin(): string {
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws'
  return `${scheme}://${window.location.host}`
}

function toBlob(data: unknown): Blob | null {
  if (data instanceof Blob) return data
  if (data instanceof ArrayBuffer) return new Blob([data], { type: 'image/jpeg' })
  if (ArrayBuffer.isView(data)) return new Blob([data as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' })
  return null
}

export class CastViewer {
  private socket: SocketLike | null = null
  private timer: unknown = null
  private running = false
  private generation = 0
  private queue: Promise<void> = Promise.resolve()
  private readonly setTimer: (fn: () => void, ms: number) => unknown
  private readonly clearTimer: (id: unknown) => void

  constructor(private readonly deps: CastDeps) {
    this.setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms))
    this.clearTimer = deps.clearTimer ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>))
  }

  get active(): boolean {
    return this.running
  }

  start() {
    if (this.running) return
    this.running = true
    void this.connect()
  }

  stop() {
    this.running = false
    this.generation++
    if (this.timer !== null) this.clearTimer(this.timer)
    this.timer = null
    const s = this.socket
    this.socket = null
    if (s) {
      s.onclose = null
      s.onmessage = null
      s.close()
    }
    this.deps.onState?.('closed')
  }

  private async connect() {
    const gen = ++this.generation
    this.deps.onState?.('connecting')
    let ticket: string
    try {
      ticket = await this.deps.ticket()
    } catch (e) {
      if (gen !== this.generation) return
      this.deps.onState?.('closed', e instanceof Error ? e.message : String(e))
      this.retry()
      return
    }
    if (gen !== this.generation || !this.running) return
    const s = this.deps.create(castURL((this.deps.origin ?? wsOrigin)(), ticket, this.deps.sessionId))
    if ('binaryType' in s) s.binaryType = 'blob'
    this.socket = s
    s.onopen = () => this.deps.onState?.('open')
    s.onmessage = (ev) => {
      const frame = toBlob(ev.data)
      if (!frame) return
      // Drawing may be asynchronous (decoding): frames wait for the ones
      // before them, so a slow frame never overwrites a newer one.
      this.queue = this.queue.then(() => this.deps.draw(frame)).catch(() => {})
    }
    s.onerror = () => {}
    s.onclose = () => {
      if (this.socket !== s) return
      this.socket = null
      this.deps.onState?.('closed')
      this.retry()
    }
  }

  private retry() {
    if (!this.running) return
    this.timer = this.setTimer(() => {
      this.timer = null
      if (this.running) void this.connect()
    }, this.deps.retryMs ?? 2000)
  }
}
