import { defineStore } from 'pinia'
import { ref } from 'vue'

export const SIDEBAR_KEY = 'tovarin_sidebar_collapsed'

export interface VisitedTag {
  path: string
  title: string
}

// The sidebar's folded state (remembered) and the tags of visited pages.
export const useLayoutStore = defineStore('layout', () => {
  let initial = false
  try {
    initial = window.localStorage.getItem(SIDEBAR_KEY) === '1'
  } catch {
    initial = false
  }
  const collapsed = ref(initial)
  const tags = ref<VisitedTag[]>([])

  function toggleSidebar() {
    collapsed.value = !collapsed.value
    try {
      window.localStorage.setItem(SIDEBAR_KEY, collapsed.value ? '1' : '0')
    } catch {
      // Not remembered.
    }
  }

  function visit(tag: VisitedTag) {
    if (!tags.value.some((t) => t.path === tag.path)) tags.value.push(tag)
  }

  // Removes a tag; returns the path to show when it was the open one.
  function close(path: string): string | null {
    const i = tags.value.findIndex((t) => t.path === path)
    if (i < 0) return null
    tags.value.splice(i, 1)
    const next = tags.value[i] ?? tags.value[i - 1]
    return next ? next.path : '/'
  }

  return { collapsed, tags, toggleSidebar, visit, close }
})
