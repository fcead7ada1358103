// The routes of the automation panel: the browser session pool (each call
// carries the panel's own session key, which the live view shares) and
// the desktop session (each call carries the panel's own request id, which
// is the desktop session key that a standing approval covers).

import { ApiError, api } from '@/api/http'
import { newRequestID } from '@/chat/api'

type Call = typeof api

// ---- browser ----

export interface BrowserElement {
  ref: number
  tag: string
  role?: string
  text: string
  name?: string
  selector?: string
  type?: string
}

export interface SnapshotResult {
  elements: BrowserElement[] | null
  count: number
  total_elements: number
  truncated: boolean
  element_token?: string
}

export interface ReadResult {
  title: string
  text: string
  url: string
  truncated?: boolean
  original_length?: number
}

export const BROWSER_ACTIONS = ['click', 'double_click', 'right_click', 'type', 'submit', 'scroll', 'navigate'] as const

export interface ActBody {
  action: string
  url?: string
  selector?: string
  ref?: number
  text?: string
  x?: number
  y?: number
}

// A browser act refused because the listing it names has changed.
export function isStale(e: unknown): boolean {
  return e instanceof ApiError && e.status === 409
}

export function browserClient(sessionId: string, call: Call = api) {
  const query = { session_id: sessionId }
  let token = ''
  return {
    sessionId,
    screenshot: (body: { url: string; selector?: string; full_page?: boolean; som?: boolean }) =>
      call<Blob>('/api/v4/browser/screenshot', { method: 'POST', body, query, kind: 'bytes' }),
    read: (body: { url: string; selector?: string }) =>
      call<ReadResult>('/api/v4/browser/read', { method: 'POST', body, query }),
    async snapshot(body: { url?: string; max_elements?: number }) {
      const r = await call<SnapshotResult>('/api/v4/browser/snapshot', { method: 'POST', body, query })
      token = r?.element_token ?? ''
      return r
    },
    // Sends the token of the latest listing; a stale answer drops it, so
    // the next act waits for a new listing.
    async act(body: ActBody) {
      try {
        return await call<{ action: string; ok: boolean }>('/api/v4/browser/act', {
          method: 'POST',
          body: token ? { ...body, element_token: token } : body,
          query,
        })
      } catch (e) {
        if (isStale(e)) token = ''
        throw e
      }
    },
    elementToken: () => token,
  }
}

export function wsTicket(call: Call = api): Promise<string> {
  return call<{ ticket: string }>('/api/v4/auth/ws-ticket', { method: 'POST' }).then((r) => r.ticket)
}

// ---- desktop ----

export interface DesktopStatus {
  started: boolean
  driver_installed: boolean
  driver_path: string
  install_url: string
}

export interface DesktopElement {
  index: number
  role: string
  label: string
  app?: string
}

export interface DesktopCapture {
  screenshot_base64?: string
  elements?: DesktopElement[] | null
  width?: number
  height?: number
  total_elements?: number
  truncated?: boolean
  element_token?: string
}

export const DESKTOP_ACTIONS = ['click', 'type', 'scroll', 'drag', 'keypress', 'move'] as const
export type DesktopAction = (typeof DESKTOP_ACTIONS)[number]

// The refusal that asks the user to approve the action.
export function approvalOf(e: unknown): { id: string; message: string } | null {
  if (!(e instanceof ApiError) || e.status !== 403) return null
  const b = e.body as { approval_required?: unknown; approval_id?: unknown } | undefined
  if (b?.approval_required !== true || typeof b.approval_id !== 'string' || !b.approval_id) return null
  return { id: b.approval_id, message: e.message }
}

export type ActOutcome<T> = { done: true; result: T } | { done: false; rejected: true }

export function desktopClient(requestId: string = newRequestID(), call: Call = api) {
  const base = '/api/v4/desktop'
  const headers = (approvalId?: string): Record<string, string> =>
    approvalId ? { 'X-Request-ID': requestId, 'X-Approval-ID': approvalId } : { 'X-Request-ID': requestId }
  const get = <T>(p: string) => call<T>(`${base}/${p}`, { headers: headers() })
  const post = <T>(p: string, body?: unknown, approvalId?: string) =>
    call<T>(`${base}/${p}`, { method: 'POST', body: body ?? {}, headers: headers(approvalId) })
  let token = ''
  const client = {
    requestId,
    status: () => get<DesktopStatus>('status'),
    skill: () => get<{ skill: string }>('skill'),
    screenshot: () => post<{ screenshot: string }>('screenshot'),
    async capture(body: { mode?: string; app?: string; max_elements?: number } = {}) {
      const r = await post<DesktopCapture>('capture', body)
      token = r?.element_token ?? ''
      return r
    },
    wait: (ms: number) => post<{ ok: boolean; ms: number }>('wait', { ms }),
    stop: () => post<{ stopped: boolean }>('stop'),
    approve: (approvalId: string) => post<{ approved: boolean }>('approve', { approval_id: approvalId }),
    reject: (approvalId: string) => post<{ rejected: boolean }>('reject', { approval_id: approvalId }),
    autoApprove: () => post<{ auto_approve: boolean }>('auto-approve', { session_id: requestId }),
    listApps: () => post<{ apps: Array<{ name: string; title?: string; pid?: number }> | null; count: number }>('list-apps'),
    act: <T = unknown>(action: DesktopAction, body: Record<string, unknown>, approvalId?: string) =>
      post<T>(action, token ? { ...body, element_token: token } : body, approvalId),
    elementToken: () => token,
  }
  return client
}

export type DesktopClient = ReturnType<typeof desktopClient>

// Runs a desktop action; when it needs approval the user is asked: an
// approval is posted and the same action repeated with its id (and the
// same request id), a refusal is posted and nothing is repeated. Every
// other failure is thrown for the page to show.
export async function actWithApproval<T>(
  client: DesktopClient,
  action: DesktopAction,
  body: Record<string, unknown>,
  ask: (approval: { id: string; message: string }) => Promise<boolean>,
): Promise<ActOutcome<T>> {
  try {
    return { done: true, result: await client.act<T>(action, body) }
  } catch (e) {
    const approval = approvalOf(e)
    if (!approval) throw e
    if (!(await ask(approval))) {
      await client.reject(approval.id)
      return { done: false, rejected: true }
    }
    await client.approve(approval.id)
    return { done: true, result: await client.act<T>(action, body, approval.id) }
  }
}
