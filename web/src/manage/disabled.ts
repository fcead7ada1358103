// Models switched off on this page. The model list leaves out switched-off
// models, so the page remembers them (in local storage) to be able to
// switch them on again; a model the list shows again is forgotten.

import type { ModelInfo } from './api'

export const DISABLED_KEY = 'tovarin_disabled_models'

function read(): ModelInfo[] {
  try {
    const raw = window.localStorage.getItem(DISABLED_KEY)
    const v = raw ? JSON.parse(raw) : []
    return Array.isArray(v) ? (v as ModelInfo[]) : []
  } catch {
    return []
  }
}

function write(list: ModelInfo[]) {
  try {
    if (list.length) window.localStorage.setItem(DISABLED_KEY, JSON.stringify(list))
    else window.localStorage.removeItem(DISABLED_KEY)
  } catch {
    // Not remembered: the model shows until the next reload.
  }
}

export function rememberDisabled(m: ModelInfo) {
  write([...read().filter((x) => x.name !== m.name), { ...m, available: false, is_default: m.is_default }])
}

export function forgetDisabled(name: string) {
  write(read().filter((x) => x.name !== name))
}

// The listed models followed by the remembered switched-off ones that the
// list does not show.
export function withDisabled(listed: ModelInfo[]): ModelInfo[] {
  const names = new Set(listed.map((m) => m.name))
  const kept = read().filter((m) => !names.has(m.name))
  write(kept)
  return [...listed, ...kept.map((m) => ({ ...m, available: false }))]
}
