// The chat page's state: conversations, the open one's messages, the
// running turn and the questions it puts to the user (approvals,
// clarifications). The side panel of the conversation reads it too.

import { defineStore } from 'pinia'
import { computed, reactive, ref, shallowRef } from 'vue'
import {
  chatApi,
  MAX_MESSAGE_BYTES,
  MESSAGE_TOO_LARGE,
  messageBytes,
  newRequestID,
  type ChatRequest,
  type Conversation,
  type ModelInfo,
  type StoredMessage,
} from '@/chat/api'
import { readFrames } from '@/chat/sse'
import {
  applyEvent,
  emptyMessage,
  endTurn,
  isFinal,
  mergeUpdate,
  needsReplay,
  newTurn,
  parseToolCalls,
  type MessageView,
  type TurnState,
} from '@/chat/turn'
import { useEventStore } from './events'
import { conversationApi, listOf, type Artifact } from '@/conversation/api'

// One line of the live step list a turn's run frames drive.
export interface LiveStep {
  key: string
  kind: string // "dag_step" or "dag_node_event"
  title: string
  status: string
  detail: string
}

// The step a run frame describes; frames about the same step or node
// replace its line, so the list shows each step's latest state.
export function stepFromFrame(ev: Record<string, unknown>): LiveStep {
  const kind = s(ev.type)
  const str = (k: string) => (typeof ev[k] === 'string' ? (ev[k] as string) : typeof ev[k] === 'number' ? String(ev[k]) : '')
  const id = str('step_id') || str('node_id') || str('task_id') || str('id')
  const title = str('node_name') || str('name') || str('title') || str('tool_name') || str('goal') || id || kind
  const detail = str('content') || str('message') || str('result') || str('error') || str('sub_type')
  return { key: id ? `${kind}:${id}` : `${kind}:#${Math.random().toString(36).slice(2)}`, kind, title, status: str('status') || str('sub_type'), detail }
}

export const PAGE_LIMIT = 50
export const MAX_CONVERSATIONS = 100

export interface ApprovalPrompt {
  approval_id: string
  operation: string
  risk: string
  category: string
  tool: string
  session_id: string
  expires_at: string
}

export interface ClarificationPrompt {
  clarification_id: string
  question: string
  clarification_type: string
  context: string
  options: Array<{ label: string; description: string }>
  multi_select: boolean
}

function s(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function approvalFrom(ev: Record<string, unknown>): ApprovalPrompt {
  return {
    approval_id: s(ev.approval_id),
    operation: s(ev.operation),
    risk: s(ev.risk),
    category: s(ev.category),
    tool: s(ev.tool),
    session_id: s(ev.session_id),
    expires_at: s(ev.expires_at),
  }
}

export function clarificationFrom(ev: Record<string, unknown>): ClarificationPrompt {
  const options = Array.isArray(ev.options)
    ? ev.options
        .filter((o): o is Record<string, unknown> => typeof o === 'object' && o !== null)
        .map((o) => ({ label: s(o.label), description: s(o.description) }))
    : []
  return {
    clarification_id: s(ev.clarification_id),
    question: s(ev.question),
    clarification_type: s(ev.clarification_type),
    context: s(ev.context),
    options,
    multi_select: ev.multi_select === true,
  }
}

export function messageFromStored(m: StoredMessage): MessageView {
  return emptyMessage({
    id: m.id,
    role: m.role,
    content: m.content ?? '',
    reasoning: m.reasoning ?? '',
    status: m.status || 'done',
    request_id: m.request_id ?? '',
    created_at: m.created_at ?? '',
    tools: parseToolCalls(m.tool_calls),
  })
}

export interface RunningTurn extends TurnState {
  // The conversation the turn was sent in ('' for a new one until turn_start).
  conversationId: string
  user: MessageView
}

export const useChatStore = defineStore('chat', () => {
  const conversations = ref<Conversation[]>([])
  const conversationsError = shallowRef<unknown>(null)
  const currentId = ref('')
  const messages = ref<MessageView[]>([])
  const oldestPage = ref(1)
  const loadingOlder = ref(false)
  const openError = shallowRef<unknown>(null)
  const turn = ref<RunningTurn | null>(null)
  const sendError = ref('')
  const unread = reactive(new Set<string>())
  const approvals = ref<ApprovalPrompt[]>([])
  const clarifications = ref<ClarificationPrompt[]>([])
  const pendingError = shallowRef<unknown>(null)
  const models = ref<ModelInfo[]>([])
  const modelsError = shallowRef<unknown>(null)
  const model = ref('')
  const toolsEnabled = ref(true)
  const artifacts = ref<Artifact[]>([])
  const artifactsError = shallowRef<unknown>(null)
  const liveSteps = ref<LiveStep[]>([])
  // Bumped when a turn of this page ends: the run records are then reloaded.
  const turnsEnded = ref(0)
  // Bumped when the view should scroll to the end.
  const tick = ref(0)

  const running = computed(() => !!turn.value && !turn.value.ended)
  const runningHere = computed(
    () => running.value && (turn.value!.sessionId || turn.value!.conversationId) === currentId.value,
  )
  const requestId = computed(() => (running.value ? turn.value!.requestId : ''))
  const current = computed(() => conversations.value.find((c) => c.id === currentId.value) ?? null)
  const hasOlder = computed(() => oldestPage.value > 1)

  async function loadConversations() {
    try {
      const list = (await chatApi.list()) ?? []
      conversations.value = list.slice(0, MAX_CONVERSATIONS)
      conversationsError.value = null
    } catch (e) {
      conversationsError.value = e
    }
  }

  async function loadModels() {
    try {
      models.value = ((await chatApi.models()) ?? []).filter((m) => m.available !== false)
      modelsError.value = null
    } catch (e) {
      models.value = []
      modelsError.value = e
    }
  }

  function addConversation(c: Conversation) {
    if (conversations.value.some((x) => x.id === c.id)) return
    conversations.value = [c, ...conversations.value].slice(0, MAX_CONVERSATIONS)
  }

  async function createConversation(title?: string) {
    const c = await chatApi.create(title)
    addConversation(c)
    await open(c.id)
    return c
  }

  async function rename(id: string, title: string) {
    const c = await chatApi.rename(id, title)
    const at = conversations.value.findIndex((x) => x.id === id)
    if (at >= 0) conversations.value[at] = { ...conversations.value[at], ...c, id }
  }

  async function remove(id: string) {
    await chatApi.remove(id)
    conversations.value = conversations.value.filter((c) => c.id !== id)
    unread.delete(id)
    if (currentId.value === id) clear()
  }

  function clear() {
    currentId.value = ''
    messages.value = []
    oldestPage.value = 1
    openError.value = null
    approvals.value = []
    clarifications.value = []
    artifacts.value = []
    artifactsError.value = null
  }

  async function loadArtifacts(id: string) {
    try {
      const list = listOf(await conversationApi.artifacts(id))
      if (currentId.value !== id) return
      // Artifacts announced live while the list was on its way stay.
      const have = new Set(list.map((a) => a.id))
      artifacts.value = [...artifacts.value.filter((a) => !have.has(a.id)), ...list]
      artifactsError.value = null
    } catch (e) {
      if (currentId.value === id) artifactsError.value = e
    }
  }

  // Opens a conversation at its newest page; older pages come on scrolling up.
  async function open(id: string) {
    if (!id) return clear()
    const changed = id !== currentId.value
    currentId.value = id
    unread.delete(id)
    if (changed) {
      messages.value = []
      approvals.value = []
      clarifications.value = []
      artifacts.value = []
      void loadArtifacts(id)
    }
    openError.value = null
    try {
      let page = await chatApi.open(id, 1, PAGE_LIMIT)
      const count = page.conversation?.message_count ?? 0
      const last = Math.max(1, Math.ceil(count / PAGE_LIMIT))
      if (last > 1) page = await chatApi.open(id, last, PAGE_LIMIT)
      if (currentId.value !== id) return
      let list = (page.messages ?? []).map(messageFromStored)
      oldestPage.value = last
      // A short newest page gets the page before it, so the view is filled.
      if (last > 1 && list.length < PAGE_LIMIT / 2) {
        const before = await chatApi.open(id, last - 1, PAGE_LIMIT)
        if (currentId.value !== id) return
        list = [...(before.messages ?? []).map(messageFromStored), ...list]
        oldestPage.value = last - 1
      }
      messages.value = adoptLiveAnswer(list)
      if (page.conversation) addConversation(page.conversation)
      tick.value++
    } catch (e) {
      if (currentId.value === id) openError.value = e
      return
    }
    await loadPendingApprovals(id)
  }

  // While this page's own stream fills an answer, the list shows that
  // object, not a second copy of the stored row.
  function adoptLiveAnswer(list: MessageView[]): MessageView[] {
    const t = turn.value
    if (!t || t.ended || !t.answer.id) return list
    return list.map((m) => (m.id === t.answer.id ? t.answer : m))
  }

  async function loadOlder() {
    if (!currentId.value || oldestPage.value <= 1 || loadingOlder.value) return
    const id = currentId.value
    loadingOlder.value = true
    try {
      const page = await chatApi.open(id, oldestPage.value - 1, PAGE_LIMIT)
      if (currentId.value !== id) return
      const have = new Set(messages.value.map((m) => m.id))
      const older = (page.messages ?? []).map(messageFromStored).filter((m) => !have.has(m.id))
      messages.value = [...older, ...messages.value]
      oldestPage.value--
    } catch (e) {
      openError.value = e
    } finally {
      loadingOlder.value = false
    }
  }

  // Approvals waiting with no live stream to announce them.
  async function loadPendingApprovals(id: string) {
    if (runningHere.value) return
    try {
      const r = await chatApi.pendingApprovals(id)
      pendingError.value = null
      if (currentId.value !== id) return
      for (const p of r.items ?? []) {
        if (p.status && p.status !== 'pending') continue
        if (approvals.value.some((a) => a.approval_id === p.approval_id)) continue
        approvals.value.push(approvalFrom(p as unknown as Record<string, unknown>))
      }
    } catch (e) {
      pendingError.value = e
    }
  }

  function onFrame(t: RunningTurn, ev: Record<string, unknown>) {
    const type = ev.type
    if (typeof type !== 'string') return
    if (type === 'approval_required') {
      const a = approvalFrom(ev)
      if (!approvals.value.some((x) => x.approval_id === a.approval_id)) approvals.value.push(a)
      return
    }
    if (type === 'clarification') {
      clarifications.value.push(clarificationFrom(ev))
      return
    }
    if (type === 'artifact_created') {
      const a = ev.artifact as Artifact | undefined
      const conv = a?.conversation_id || t.sessionId || t.conversationId
      if (a && a.id && conv === currentId.value && !artifacts.value.some((x) => x.id === a.id)) {
        artifacts.value = [a, ...artifacts.value]
      }
      return
    }
    if (type === 'dag_step' || type === 'dag_node_event') {
      const step = stepFromFrame(ev)
      const at = liveSteps.value.findIndex((x) => x.key === step.key)
      if (at >= 0) liveSteps.value[at] = step
      else liveSteps.value.push(step)
      return
    }
    const hadSession = t.sessionId
    applyEvent(t, ev, Date.now())
    if (type === 'turn_start' && t.userMessageId) t.user.id = t.userMessageId
    if (type === 'turn_start' && t.sessionId && !hadSession) {
      if (!t.conversationId) {
        addConversation({ id: t.sessionId, title: '新会话', title_source: 'fallback' })
        if (currentId.value === '') currentId.value = t.sessionId
      }
    }
    if (type === 'chunk' || type === 'done' || type === 'tool_start') tick.value++
  }

  // Sends a message. Answers refused before any stream (400, 422) come back
  // as the server's text; the message then stays in the input.
  async function send(text: string, attachments?: unknown[]): Promise<boolean> {
    sendError.value = ''
    if (running.value || text.trim() === '') return false
    if (messageBytes(text) > MAX_MESSAGE_BYTES) {
      sendError.value = MESSAGE_TOO_LARGE
      return false
    }
    const body: ChatRequest = { message: text, tools_enabled: toolsEnabled.value, request_id: newRequestID() }
    if (currentId.value) body.conversation_id = currentId.value
    if (model.value) body.model = model.value
    if (attachments && attachments.length) body.attachments = attachments

    const user = emptyMessage({ id: `local-${body.request_id}`, role: 'user', content: text, status: 'done' })
    const answer = emptyMessage({ id: `local-a-${body.request_id}`, request_id: body.request_id })
    const t = reactive({ ...newTurn(body.request_id, answer), conversationId: currentId.value, user }) as RunningTurn
    turn.value = t
    liveSteps.value = []
    messages.value = [...messages.value, t.user, t.answer]
    tick.value++

    let res: Response
    try {
      res = await chatApi.send(body)
    } catch (e) {
      messages.value = messages.value.filter((m) => m !== t.user && m !== t.answer)
      t.ended = true
      sendError.value = e instanceof Error ? e.message : String(e)
      return false
    }
    await follow(t, res)
    // A broken stream: ask once more with the same request id. A finished
    // turn replays its end, an unfinished one says it is still running.
    if (needsReplay(t)) {
      t.ended = false
      try {
        await follow(t, await chatApi.send(body))
      } catch {
        // Live events still carry the stored row to its end.
      }
      if (needsReplay(t)) t.following = true
    }
    t.ended = true
    turnsEnded.value++
    void loadConversations()
    return true
  }

  async function follow(t: RunningTurn, res: Response) {
    try {
      if (!res.body) return
      await readFrames(res.body, (f) => {
        if (f.kind === 'end') endTurn(t)
        else onFrame(t, f.data)
      })
    } catch {
      // A broken connection: the caller decides whether to replay.
    }
  }

  async function stop(): Promise<{ ok: boolean; text: string }> {
    const id = requestId.value
    if (!id) return { ok: false, text: '' }
    try {
      const r = await chatApi.stop(id)
      return { ok: true, text: r?.message ?? '' }
    } catch (e) {
      return { ok: false, text: e instanceof Error ? e.message : String(e) }
    }
  }

  async function answerApproval(p: ApprovalPrompt, approved: boolean, note: string, session: boolean) {
    const body: Record<string, unknown> = { approval_id: p.approval_id, approved }
    if (note) body.message = note
    if (session && approved) {
      body.approve_session = true
      if (p.session_id) body.session_id = p.session_id
      if (p.category) body.category = p.category
    }
    try {
      await chatApi.answerApproval(body)
    } finally {
      approvals.value = approvals.value.filter((a) => a.approval_id !== p.approval_id)
    }
  }

  async function answerClarification(p: ClarificationPrompt, answer: string) {
    try {
      await chatApi.answerClarification(p.clarification_id, answer)
    } finally {
      clarifications.value = clarifications.value.filter((c) => c.clarification_id !== p.clarification_id)
    }
  }

  // ---- live events ----
  let attached = false
  function attachLive() {
    if (attached) return
    attached = true
    const events = useEventStore()
    events.on('session.created', (d) => {
      const id = s(d?.session_id)
      if (id) addConversation({ id, title: s(d.title) || '新会话', title_source: s(d.title_source) })
    })
    events.on('title_update', (d) => {
      const id = s(d?.session_id)
      const at = conversations.value.findIndex((c) => c.id === id)
      if (at >= 0) conversations.value[at] = { ...conversations.value[at], title: s(d.title), title_source: s(d.title_source) }
    })
    events.on('message.updated', (d) => {
      if (!d || s(d.session_id) !== currentId.value) return
      const id = s(d.message_id)
      const m = messages.value.find((x) => x.id === id)
      if (!m) return
      const t = turn.value
      if (t && !t.ended && t.answer === m) {
        // The stream fills this answer; only a final state is taken here.
        if (isFinal(s(d.status))) mergeUpdate(m, d)
        return
      }
      mergeUpdate(m, d)
      tick.value++
    })
    events.on('message_new', (d) => {
      if (!d || s(d.kind) !== 'task_brief') return
      const sid = s(d.session_id)
      if (sid === currentId.value) {
        if (messages.value.some((m) => m.id === s(d.message_id))) return
        messages.value = [
          ...messages.value,
          emptyMessage({ id: s(d.message_id), role: s(d.role) || 'assistant', content: s(d.content), status: s(d.status) || 'done', kind: 'task_brief' }),
        ]
        tick.value++
      } else if (sid) {
        unread.add(sid)
      }
    })
  }

  return {
    conversations, conversationsError, currentId, current, messages, hasOlder, loadingOlder, openError, turn, running,
    runningHere, requestId, sendError, unread, approvals, clarifications, pendingError, models, modelsError, model,
    toolsEnabled, tick, artifacts, artifactsError, liveSteps, turnsEnded,
    loadArtifacts, loadConversations, loadModels, createConversation, rename, remove, open, clear, loadOlder, loadPendingApprovals,
    send, stop, answerApproval, answerClarification, attachLive,
  }
})
