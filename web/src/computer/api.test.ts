import { describe, expect, it } from 'vitest'
import { ApiError, type RequestOptions } from '@/api/http'
import { actWithApproval, browserClient, desktopClient } from './api'

interface Sent {
  path: string
  opts: RequestOptions
}

// A route table: each answer is a value or an ApiError to throw.
function fakeCall(answers: Array<unknown>) {
  const sent: Sent[] = []
  const call = (async (path: string, opts: RequestOptions = {}) => {
    sent.push({ path, opts })
    const a = answers.shift()
    if (a instanceof Error) throw a
    return a
  }) as never
  return { call, sent }
}

const needsApproval = () =>
  new ApiError(403, '需要用户批准', { code: 403, body: { code: 403, message: '需要用户批准', approval_required: true, approval_id: 'ap-1' } })

describe('desktop approval', () => {
  it('approves and repeats the action with the approval id and the same request id and token', async () => {
    const { call, sent } = fakeCall([{ element_token: 'tok' }, needsApproval(), { approved: true }, { ok: true }])
    const c = desktopClient('req-9', call)
    await c.capture()
    const asked: string[] = []
    const r = await actWithApproval(c, 'click', { element: 3 }, async (a) => {
      asked.push(a.id)
      return true
    })
    expect(r).toEqual({ done: true, result: { ok: true } })
    expect(asked).toEqual(['ap-1'])
    expect(sent.map((s) => s.path)).toEqual([
      '/api/v4/desktop/capture',
      '/api/v4/desktop/click',
      '/api/v4/desktop/approve',
      '/api/v4/desktop/click',
    ])
    for (const s of sent) expect(s.opts.headers?.['X-Request-ID']).toBe('req-9')
    expect(sent[1].opts.headers?.['X-Approval-ID']).toBeUndefined()
    expect(sent[2].opts.body).toEqual({ approval_id: 'ap-1' })
    expect(sent[3].opts.headers?.['X-Approval-ID']).toBe('ap-1')
    expect(sent[3].opts.body).toEqual({ element: 3, element_token: 'tok' })
  })

  it('posts a refusal and does not repeat; other refusals reach the page', async () => {
    const { call, sent } = fakeCall([needsApproval(), { rejected: true }])
    const c = desktopClient('req-1', call)
    expect(await actWithApproval(c, 'type', { text: 'x' }, async () => false)).toEqual({ done: false, rejected: true })
    expect(sent.map((s) => s.path)).toEqual(['/api/v4/desktop/type', '/api/v4/desktop/reject'])

    const blocked = new ApiError(403, '禁止的按键组合', { code: 403, body: { code: 403, message: '禁止的按键组合' } })
    const other = fakeCall([blocked])
    await expect(actWithApproval(desktopClient('r', other.call), 'keypress', { keys: ['ctrl', 'alt', 'delete'] }, async () => true)).rejects.toBe(blocked)
    expect(other.sent).toHaveLength(1)
  })

  it('asks a standing approval for its own request id', async () => {
    const { call, sent } = fakeCall([{ auto_approve: true }])
    await desktopClient('req-5', call).autoApprove()
    expect(sent[0].opts.body).toEqual({ session_id: 'req-5' })
  })
})

describe('browser panel calls', () => {
  it('carries the session key and the latest element token, and forgets a stale token', async () => {
    const stale = new ApiError(409, '元素已过期，请重新 Snapshot', { code: 409 })
    const { call, sent } = fakeCall([{ elements: [], count: 1, element_token: 'e1' }, { ok: true }, stale, { ok: true }])
    const b = browserClient('panel-7', call)
    await b.snapshot({ url: 'http://127.0.0.1/x' })
    await b.act({ action: 'click', ref: 1 })
    await expect(b.act({ action: 'click', ref: 2 })).rejects.toBe(stale)
    await b.act({ action: 'navigate', url: 'http://127.0.0.1/y' })
    for (const s of sent) expect(s.opts.query).toEqual({ session_id: 'panel-7' })
    expect(sent.map((s) => (s.opts.body as { element_token?: string }).element_token)).toEqual([undefined, 'e1', 'e1', undefined])
  })
})
