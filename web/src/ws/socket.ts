// The page's one live-event socket on /ws. It reconnects after a drop
// with a growing pause (1 s doubling up to 30 s, back to 1 s once a
// connection opens) and at once after the sign-in is renewed, since the
// token travels in its address.

export interface LiveEvent {
  type: string
  data: unknown
}

export interface SocketLike {
  onopen: ((ev: Event) => void) | null
  onclose: ((ev: CloseEvent) => void) | null
  onmessage: ((ev: MessageEvent) => void) | null
  onerror: ((ev: Event) => void) | null
  close(): void
}

export interface SocketDeps {
  url: () => string | null
  create: (url: string) => SocketLike
  onEvent: (ev: LiveEvent) => void
  setTimer?: (fn: () => void, ms: number) => unknown
  clearTimer?: (id: unknown) => void
}

export const BACKOFF_START_MS = 1000
export const BACKOFF_MAX_MS = 30_000

// {"type": ..., "data": ...}; anything else is not an event.
export function parseEvent(raw: unknown): LiveEvent | null {
  if (typeof raw !== 'string') return null
  try {
    const v = JSON.parse(raw) as unknown
    if (typeof v !== 'object' || v === null) return null
    const type = (v as { type?: unknown }).type
    if (typeof type !== 'string' || type === '') return null
    return { type, data: (v as { data?: unknown }).data ?? null }
  } catch {
    return null
  }
}

export class LiveSocket {
  private socket: SocketLike | null = null
  private timer: unknown = null
  private delay = BACKOFF_START_MS
  private active = false
  private readonly setTimer: (fn: () => void, ms: number) => unknown
  private readonly clearTimer: (id: unknown) => void

  constructor(private readonly deps: SocketDeps) {
    this.setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms))
    this.clearTimer = deps.clearTimer ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>))
  }

  get connected(): boolean {
    return this.socket !== null
  }

  get running(): boolean {
    return this.active
  }

  start() {
    this.active = true
    if (!this.socket && this.timer === null) this.connect()
  }

  stop() {
    this.active = false
    this.cancelTimer()
    this.drop()
  }

  // A new token: the open socket carries the old one, so connect afresh.
  restart() {
    if (!this.active) return
    this.cancelTimer()
    this.drop()
    this.delay = BACKOFF_START_MS
    this.connect()
  }

  private connect() {
    const url = this.deps.url()
    if (!url) return
    const s = this.deps.create(url)
    this.socket = s
    s.onopen = () => {
      this.delay = BACKOFF_START_MS
    }
    s.onmessage = (ev) => {
      const event = parseEvent(ev.data)
      if (event) this.deps.onEvent(event)
    }
    s.onclose = () => {
      if (this.socket !== s) return
      this.socket = null
      this.scheduleReconnect()
    }
    s.onerror = () => {}
  }

  private scheduleReconnect() {
    if (!this.active || this.timer !== null) return
    const wait = this.delay
    this.delay = Math.min(this.delay * 2, BACKOFF_MAX_MS)
    this.timer = this.setTimer(() => {
      this.timer = null
      if (this.active && !this.socket) this.connect()
    }, wait)
  }

  private cancelTimer() {
    if (this.timer !== null) this.clearTimer(this.timer)
    this.timer = null
  }

  private drop() {
    const s = this.socket
    this.socket = null
    if (s) {
      s.onclose = null
      s.onmessage = null
      s.close()
    }
  }
}
