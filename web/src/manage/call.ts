// Small pieces the management views share.

import { ref, type Ref } from 'vue'
import { ElMessageBox } from 'element-plus'
import { errorText } from './api'

export interface Call<T> {
  result: Ref<T | null>
  error: Ref<string>
  busy: Ref<boolean>
  run(fn: () => Promise<T>): Promise<void>
}

// One call's answer, its failure text and whether it is running; a new run
// forgets the previous answer.
export function useCall<T>(): Call<T> {
  const result = ref<T | null>(null) as Ref<T | null>
  const error = ref('')
  const busy = ref(false)
  async function run(fn: () => Promise<T>) {
    busy.value = true
    error.value = ''
    result.value = null
    try {
      result.value = await fn()
    } catch (e) {
      error.value = errorText(e)
    } finally {
      busy.value = false
    }
  }
  return { result, error, busy, run }
}

// Asks before a destructive action; false when the user declines.
export async function confirmDanger(message: string, title: string, action: string): Promise<boolean> {
  try {
    await ElMessageBox.confirm(message, title, { type: 'warning', confirmButtonText: action, cancelButtonText: '取消' })
    return true
  } catch {
    return false
  }
}
