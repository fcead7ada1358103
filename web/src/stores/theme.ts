import { defineStore } from 'pinia'
import { ref } from 'vue'

export const THEME_KEY = 'tovarin_theme'

function stored(): 'light' | 'dark' {
  try {
    return window.localStorage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light'
  } catch {
    return 'light'
  }
}

// Light or dark: the class "dark" on the document element (Element Plus's
// dark variables hang on it), remembered under "tovarin_theme".
export const useThemeStore = defineStore('theme', () => {
  const mode = ref<'light' | 'dark'>(document.documentElement.classList.contains('dark') ? 'dark' : stored())

  function set(next: 'light' | 'dark') {
    mode.value = next
    document.documentElement.classList.toggle('dark', next === 'dark')
    try {
      window.localStorage.setItem(THEME_KEY, next)
    } catch {
      // Not remembered; the page still switches.
    }
  }

  return { mode, set }
})
