import { defineStore } from 'pinia'
import { reactive } from 'vue'
import type { ThemeDescriptor } from '@/theme/descriptor'
import type { LiveEvent } from '@/ws/socket'

type Payload = Record<string, unknown>

// The live events the backend sends, by type, with their payloads.
export interface LiveEventMap {
  message_new: Payload
  title_update: Payload
  'session.created': Payload
  'message.updated': Payload
  'session.reauth': Payload | null
  'notification.created': Payload
  'theme.updated': ThemeDescriptor
}

export type LiveEventType = keyof LiveEventMap
type Handler<K extends LiveEventType> = (data: LiveEventMap[K]) => void

// Pages subscribe to the types they show; the last payload of each type
// and a count are reactive for views that only render the latest.
export const useEventStore = defineStore('events', () => {
  const last = reactive<Partial<{ [K in LiveEventType]: LiveEventMap[K] }>>({})
  const counts = reactive<Record<string, number>>({})
  const handlers = new Map<string, Set<(data: unknown) => void>>()

  function on<K extends LiveEventType>(type: K, fn: Handler<K>): () => void {
    let set = handlers.get(type)
    if (!set) handlers.set(type, (set = new Set()))
    const h = fn as (data: unknown) => void
    set.add(h)
    return () => set!.delete(h)
  }

  function dispatch(ev: LiveEvent) {
    counts[ev.type] = (counts[ev.type] ?? 0) + 1
    ;(last as Record<string, unknown>)[ev.type] = ev.data
    for (const h of handlers.get(ev.type) ?? []) {
      try {
        h(ev.data)
      } catch (e) {
        console.error('live event handler failed', ev.type, e)
      }
    }
  }

  return { last, counts, on, dispatch }
})
