import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const server = vi.hoisted(() => ({
  notices: vi.fn(),
  markRead: vi.fn(async () => ({})),
  markAllRead: vi.fn(async () => ({})),
  deleteNotice: vi.fn(async () => ({})),
}))
vi.mock('@/work/api', async (orig) => {
  const real = await orig<typeof import('@/work/api')>()
  return { ...real, workApi: { ...real.workApi, ...server } }
})

import { NOTICE_PAGE, useNotificationStore } from './notifications'
import { useEventStore } from './events'

const notice = (id: string, read = false, type = 'scheduler.completed') => ({
  id, type, severity: 'info', title: `t-${id}`, body: '', read, dismissed: false, created_at: `2026-01-01T00:00:0${id.length}Z`,
})

function created(n: Record<string, unknown>) {
  useEventStore().dispatch({ type: 'notification.created', data: n })
}

beforeEach(() => {
  setActivePinia(createPinia())
  server.notices.mockReset()
  server.markRead.mockClear()
  server.markAllRead.mockClear()
})

describe('notification store', () => {
  it('keeps the unread count across live events, reads and deletes; a reload takes the server count', async () => {
    server.notices.mockResolvedValueOnce({ notifications: [notice('a'), notice('b', true)], count: 2, unread_count: 1 })
    const st = useNotificationStore()
    st.attachLive()
    const popped: string[] = []
    st.onCreated((n) => popped.push(n.id))
    await st.load()
    expect(st.unread).toBe(1)

    created(notice('c'))
    created(notice('c')) // the same notice twice counts once
    created(notice('d', true)) // already read: listed, not counted
    expect(st.unread).toBe(2)
    expect(st.items.map((n) => n.id)).toEqual(['d', 'c', 'a', 'b'])
    expect(popped).toEqual(['c', 'd'])

    await st.markRead('c')
    await st.markRead('c') // no double count down
    expect(st.unread).toBe(1)
    await st.remove('a')
    expect(st.unread).toBe(0)
    await st.remove('b') // a read one leaves the count alone
    expect(st.unread).toBe(0)

    server.notices.mockResolvedValueOnce({ notifications: [notice('e')], count: 1, unread_count: 7 })
    await st.load()
    expect(st.unread).toBe(7)
    expect(st.items.map((n) => n.id)).toEqual(['e'])
  })

  it('mark-all reads every loaded notice and zeroes the bell; under the unread filter the list empties', async () => {
    server.notices.mockResolvedValueOnce({ notifications: [notice('a'), notice('b')], count: 2, unread_count: 5 })
    const st = useNotificationStore()
    st.unreadOnly = true
    await st.load()
    expect(server.notices).toHaveBeenLastCalledWith(expect.objectContaining({ unread_only: true, limit: NOTICE_PAGE }))
    await st.markAllRead()
    expect(server.markAllRead).toHaveBeenCalledOnce()
    expect(st.unread).toBe(0)
    expect(st.items).toEqual([])
  })

  it('pages on from the last notice and drops repeats; a live notice of another type is counted, not listed', async () => {
    const page = Array.from({ length: NOTICE_PAGE }, (_, i) => notice(`p${i}`))
    server.notices.mockResolvedValueOnce({ notifications: page, count: NOTICE_PAGE, unread_count: NOTICE_PAGE })
    const st = useNotificationStore()
    st.attachLive()
    st.type = 'scheduler.completed'
    await st.load()
    expect(st.hasMore).toBe(true)
    server.notices.mockResolvedValueOnce({ notifications: [page[NOTICE_PAGE - 1], notice('z')], count: 2, unread_count: 0 })
    await st.loadMore()
    expect(server.notices).toHaveBeenLastCalledWith(expect.objectContaining({ before: page[NOTICE_PAGE - 1].created_at }))
    expect(st.items.length).toBe(NOTICE_PAGE + 1)
    expect(st.hasMore).toBe(false)

    created(notice('x', false, 'dag.completed'))
    expect(st.unread).toBe(NOTICE_PAGE + 1)
    expect(st.items.some((n) => n.id === 'x')).toBe(false)
  })
})
