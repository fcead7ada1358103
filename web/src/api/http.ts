// The one way the page calls the backend. Each route answers in one of a
// few kinds: the envelope {data, message, request_id, code}, a plain JSON
// object (approval, clarification, profile, tool catalogue, content cards,
// network status and everything the hub proxies relay), bytes (downloads)
// or a stream (the chat turn's events). Errors become one ApiError whose
// message is what the page shows.

import { tokens } from './tokens'

export type AnswerKind = 'envelope' | 'plain' | 'bytes' | 'stream'

// The text shown when a route answers the route table's bare 404: the
// feature's routes are not mounted in this backend.
export const NOT_MOUNTED_TEXT = '功能未启用'

export class ApiError extends Error {
  readonly status: number
  readonly code: number | undefined
  readonly notMounted: boolean
  readonly body: unknown
  constructor(status: number, message: string, opts: { code?: number; notMounted?: boolean; body?: unknown } = {}) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.code = opts.code
    this.notMounted = opts.notMounted ?? false
    this.body = opts.body
  }
}

const plainRoutes: RegExp[] = [
  /^\/api\/v1\/chat\/approval(\/|$)/,
  /^\/api\/v1\/chat\/clarification$/,
  /^\/api\/v4\/profile(\/|$)/,
  /^\/api\/v4\/tools\/catalog$/,
  /^\/api\/v4\/content-cards(\/|$)/,
  /^\/api\/v1\/netstatus$/,
  /^\/api\/v1\/account\//,
  /^\/api\/v1\/search(\/|$)/,
  /^\/api\/v1\/uploads\//,
]

// The answer kind of a route when the caller names none.
export function answerKindFor(path: string): AnswerKind {
  const bare = path.split('?')[0]
  if (/\/download$/.test(bare)) return 'bytes'
  return plainRoutes.some((r) => r.test(bare)) ? 'plain' : 'envelope'
}

// Routes relayed to the cloud service: they take the cloud token.
function isHubProxied(path: string): boolean {
  return /^\/api\/v1\/(account\/|search(\/|$|\?)|uploads\/)/.test(path)
}

// Account routes used before any cloud token is held, or to get one.
function isCloudSignIn(path: string): boolean {
  return /^\/api\/v1\/account\/(login|signup|refresh)(\?|$)/.test(path)
}

function isLocalSignIn(path: string): boolean {
  return /^\/api\/v1\/auth\/(login|refresh|logout)(\?|$)/.test(path)
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

// The text shown for a failed answer: the envelope's message, a plain
// object's error, the cloud service's detail, else the status.
export function errorFromBody(status: number, body: unknown): ApiError {
  if (isRecord(body)) {
    if (status === 404 && body.code === 404 && body.message === 'not found' && !('request_id' in body)) {
      return new ApiError(status, NOT_MOUNTED_TEXT, { code: 404, notMounted: true, body })
    }
    // The path is mounted for other methods only: this one is not there.
    if (status === 405 && body.code === 405 && body.message === 'method not allowed' && !('request_id' in body)) {
      return new ApiError(status, NOT_MOUNTED_TEXT, { code: 405, notMounted: true, body })
    }
    const code = typeof body.code === 'number' ? body.code : undefined
    for (const key of ['message', 'error', 'detail'] as const) {
      const v = body[key]
      if (typeof v === 'string' && v !== '') return new ApiError(status, v, { code, body })
    }
  }
  return new ApiError(status, `HTTP ${status}`, { body })
}

function parseJSON(text: string): unknown {
  if (!text) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

// An envelope's payload; a paged list's null items read as empty.
function unwrapEnvelope(status: number, body: unknown): unknown {
  if (!isRecord(body)) return body
  if (typeof body.code === 'number' && body.code !== 0) throw errorFromBody(status, body)
  const data = body.data
  if (isRecord(data) && 'items' in data && data.items === null) return { ...data, items: [] }
  return data
}

export interface RequestOptions {
  method?: string
  body?: unknown
  query?: Record<string, string | number | boolean | undefined>
  headers?: Record<string, string>
  kind?: AnswerKind
  signal?: AbortSignal
}

type AuthLostHandler = () => void
let authLost: AuthLostHandler = () => {}

// What the page does when the local sign-in cannot be renewed (the router
// sends it to /login with the way back).
export function setAuthLostHandler(fn: AuthLostHandler) {
  authLost = fn
}

let localRefresh: Promise<boolean> | null = null
let hubRefresh: Promise<boolean> | null = null

// Renews the local pair. Concurrent callers share one request; when it
// fails the local pair is dropped and the page is sent to sign in, once.
export function refreshLocal(): Promise<boolean> {
  if (localRefresh) return localRefresh
  localRefresh = (async () => {
    const refresh = tokens.refresh()
    let ok = false
    if (refresh) {
      try {
        const pair = await send<{ access_token: string; refresh_token: string }>('/api/v1/auth/refresh', {
          method: 'POST',
          body: { refresh_token: refresh },
        })
        tokens.setLocal(pair)
        ok = true
      } catch {
        ok = false
      }
    }
    if (!ok) {
      tokens.clearLocal()
      authLost()
    }
    return ok
  })().finally(() => {
    localRefresh = null
  })
  return localRefresh
}

// Renews the cloud access token through the account proxy; shared like
// the local refresh. A failure leaves the stored token as it is.
export function refreshHub(): Promise<boolean> {
  if (hubRefresh) return hubRefresh
  hubRefresh = (async () => {
    const refresh = tokens.hubRefresh()
    if (!refresh) return false
    try {
      const reply = await send<{ access_token?: string }>('/api/v1/account/refresh', {
        method: 'POST',
        body: { refresh_token: refresh },
      })
      if (!reply?.access_token) return false
      tokens.setHubAccess(reply.access_token)
      return true
    } catch {
      return false
    }
  })().finally(() => {
    hubRefresh = null
  })
  return hubRefresh
}

function buildURL(path: string, query?: RequestOptions['query']): string {
  if (!query) return path
  const params = new URLSearchParams()
  for (const [k, v] of Object.entries(query)) if (v !== undefined) params.set(k, String(v))
  const qs = params.toString()
  return qs ? `${path}${path.includes('?') ? '&' : '?'}${qs}` : path
}

function buildHeaders(path: string, opts: RequestOptions): Headers {
  const h = new Headers(opts.headers)
  const access = tokens.access()
  // Every call, the account proxy's included, carries the local token when
  // the page holds one: that is how a signed-in user may switch accounts.
  if (access && !h.has('Authorization')) h.set('Authorization', `Bearer ${access}`)
  const hub = tokens.hubAccess()
  if (hub && isHubProxied(path) && !isCloudSignIn(path)) h.set('X-Hub-Authorization', `Bearer ${hub}`)
  if (opts.body !== undefined && !(opts.body instanceof FormData) && !h.has('Content-Type')) {
    h.set('Content-Type', 'application/json')
  }
  return h
}

async function fetchOnce(path: string, opts: RequestOptions): Promise<Response> {
  const body =
    opts.body === undefined ? undefined : opts.body instanceof FormData ? opts.body : JSON.stringify(opts.body)
  try {
    return await fetch(buildURL(path, opts.query), {
      method: opts.method ?? (body === undefined ? 'GET' : 'POST'),
      headers: buildHeaders(path, opts),
      body,
      signal: opts.signal,
    })
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e
    throw new ApiError(0, e instanceof Error ? e.message : String(e))
  }
}

async function decode<T>(res: Response, kind: AnswerKind): Promise<T> {
  if (!res.ok) throw errorFromBody(res.status, parseJSON(await res.text()))
  switch (kind) {
    case 'stream':
      return res as unknown as T
    case 'bytes':
      return (await res.blob()) as unknown as T
    case 'plain':
      return parseJSON(await res.text()) as T
    case 'envelope':
      return unwrapEnvelope(res.status, parseJSON(await res.text())) as T
  }
}

// One request without the 401 handling (the sign-in routes themselves).
async function send<T>(path: string, opts: RequestOptions): Promise<T> {
  const res = await fetchOnce(path, opts)
  return decode<T>(res, opts.kind ?? answerKindFor(path))
}

// Calls a route and returns its answer in the route's kind. A 401 of the
// local token is renewed once (shared with concurrent calls) and the call
// retried; a 401 of a hub-proxied call renews the cloud token likewise.
export async function api<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
  const kind = opts.kind ?? answerKindFor(path)
  const sentLocal = tokens.access()
  const sentHub = tokens.hubAccess()
  let res = await fetchOnce(path, opts)
  if (res.status === 401 && !isLocalSignIn(path)) {
    // A token renewed while this call was on its way is simply used.
    if (isHubProxied(path)) {
      const renewed = tokens.hubAccess() !== sentHub && tokens.hubAccess() !== ''
      if (!isCloudSignIn(path) && (renewed || (await refreshHub()))) res = await fetchOnce(path, opts)
    } else if (tokens.access() !== sentLocal && tokens.access() !== '') {
      res = await fetchOnce(path, opts)
    } else if (tokens.access() || tokens.refresh()) {
      if (await refreshLocal()) res = await fetchOnce(path, opts)
    } else {
      authLost()
    }
  }
  return decode<T>(res, kind)
}

// Saves a file the backend answers: fetched with the token in the header
// (never in the address) and handed to the browser as a blob.
export async function download(path: string, filename: string): Promise<void> {
  const blob = await api<Blob>(path, { kind: 'bytes' })
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = filename
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 0)
}

// The live-event socket's address: the only place the token travels in a
// query.
export function wsURL(): string | null {
  const access = tokens.access()
  if (!access) return null
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws'
  return `${scheme}://${window.location.host}/ws?token=${encodeURIComponent(access)}`
}
