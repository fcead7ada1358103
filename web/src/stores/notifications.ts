// The notification centre: the loaded page of notices, the unread count
// the header's bell shows, and the live "notification.created" events
// that add to both.

import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { workApi, type Notice } from '@/work/api'
import { useEventStore } from './events'

export const NOTICE_PAGE = 20

function noticeFrom(d: Record<string, unknown>): Notice | null {
  if (!d || typeof d.id !== 'string') return null
  const s = (k: string) => (typeof d[k] === 'string' ? (d[k] as string) : '')
  return {
    id: d.id,
    type: s('type'),
    severity: s('severity'),
    title: s('title'),
    body: s('body'),
    source_type: s('source_type'),
    source_id: s('source_id'),
    read: d.read === true,
    dismissed: d.dismissed === true,
    created_at: s('created_at'),
  }
}

export const useNotificationStore = defineStore('notifications', () => {
  const items = ref<Notice[]>([])
  const unread = ref(0)
  const hasMore = ref(false)
  const error = shallowRef<unknown>(null)
  const unreadOnly = ref(false)
  const type = ref('')
  const loading = ref(false)

  function query(before?: string) {
    return { unread_only: unreadOnly.value || undefined, limit: NOTICE_PAGE, before, type: type.value || undefined }
  }

  // The first page under the current filter; the server's unread count
  // replaces the one counted from events.
  async function load() {
    loading.value = true
    try {
      const r = await workApi.notices(query())
      items.value = r?.notifications ?? []
      hasMore.value = items.value.length >= NOTICE_PAGE
      if (typeof r?.unread_count === 'number') unread.value = r.unread_count
      error.value = null
    } catch (e) {
      error.value = e
    } finally {
      loading.value = false
    }
  }

  async function loadMore() {
    const last = items.value[items.value.length - 1]
    if (!last || !hasMore.value) return
    try {
      const r = await workApi.notices(query(last.created_at))
      const have = new Set(items.value.map((n) => n.id))
      const more = (r?.notifications ?? []).filter((n) => !have.has(n.id))
      items.value = [...items.value, ...more]
      hasMore.value = (r?.notifications ?? []).length >= NOTICE_PAGE
    } catch (e) {
      error.value = e
    }
  }

  async function loadUnread() {
    try {
      const r = await workApi.unreadCount()
      if (typeof r?.unread_count === 'number') unread.value = r.unread_count
    } catch {
      // The bell keeps its count; the centre's page shows the failure.
    }
  }

  async function markRead(id: string) {
    await workApi.markRead(id)
    const n = items.value.find((x) => x.id === id)
    if (n && !n.read) {
      n.read = true
      unread.value = Math.max(0, unread.value - 1)
    }
    if (unreadOnly.value) items.value = items.value.filter((x) => x.id !== id)
  }

  async function markAllRead() {
    await workApi.markAllRead()
    for (const n of items.value) n.read = true
    unread.value = 0
    if (unreadOnly.value) items.value = []
  }

  async function remove(id: string) {
    await workApi.deleteNotice(id)
    const n = items.value.find((x) => x.id === id)
    items.value = items.value.filter((x) => x.id !== id)
    if (n && !n.read) unread.value = Math.max(0, unread.value - 1)
  }

  async function clearDismissed() {
    await workApi.clearDismissed()
    await load()
  }

  const listeners = new Set<(n: Notice) => void>()
  // Called for each new notice (the header's pop-up).
  function onCreated(fn: (n: Notice) => void): () => void {
    listeners.add(fn)
    return () => listeners.delete(fn)
  }

  let attached = false
  function attachLive() {
    if (attached) return
    attached = true
    useEventStore().on('notification.created', (d) => {
      const n = noticeFrom(d)
      if (!n) return
      if (items.value.some((x) => x.id === n.id)) return
      if (!n.read) unread.value++
      if (!type.value || type.value === n.type) items.value = [n, ...items.value]
      for (const fn of listeners) fn(n)
    })
  }

  return {
    items, unread, hasMore, error, unreadOnly, type, loading,
    load, loadMore, loadUnread, markRead, markAllRead, remove, clearDismissed, onCreated, attachLive,
  }
})
