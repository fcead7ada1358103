// Posts the user's answer to a waiting question (an approval, a
// clarification) once at a time; a failure is shown, a 410 as the
// question being gone.
import type { Ref } from 'vue'
import { ElMessage } from 'element-plus'
import { ApiError } from '@/api/http'

export async function postAnswer(busy: Ref<boolean>, goneText: string, post: () => Promise<void>): Promise<void> {
  if (busy.value) return
  busy.value = true
  try {
    await post()
  } catch (e) {
    ElMessage.error(e instanceof ApiError && e.status === 410 ? goneText : e instanceof Error ? e.message : String(e))
  } finally {
    busy.value = false
  }
}
