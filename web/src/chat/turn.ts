// The state of one chat turn as its events arrive, and the rule that
// keeps a message's final state when live events overtake the stream.

export type MessageStatus = 'pending' | 'streaming' | 'done' | 'failed' | 'cancelled'

export const FINAL_STATUSES: ReadonlySet<string> = new Set(['done', 'failed', 'cancelled'])

export function isFinal(status: string | undefined): boolean {
  return status !== undefined && FINAL_STATUSES.has(status)
}

export interface ToolCard {
  id: string
  name: string
  params: string
  result: string
  running: boolean
  success?: boolean
  error?: string
}

export interface TurnWarning {
  type?: string
  detail?: string
  round?: number
  recoverable?: boolean
}

export interface TurnStagnation {
  tool_name?: string
  stage?: string
  failures?: number
  last_error?: string
}

export interface TurnStats {
  total_tokens: number
  prompt_tokens: number
  completion_tokens: number
  rounds?: number
  tool_call_count?: number
  warnings: TurnWarning[]
  stagnations: TurnStagnation[]
}

// One message as the page shows it: a stored row, or the answer of a
// running turn, which the turn's events fill in.
export interface MessageView {
  id: string
  role: string
  content: string
  reasoning: string
  status: string
  request_id: string
  created_at: string
  kind?: string
  tools: ToolCard[]
  notes: string[]
  cautions: string[]
  error: string
  stats?: TurnStats
  unread?: boolean
}

export function emptyMessage(partial: Partial<MessageView> = {}): MessageView {
  return {
    id: '',
    role: 'assistant',
    content: '',
    reasoning: '',
    status: 'pending',
    request_id: '',
    created_at: '',
    tools: [],
    notes: [],
    cautions: [],
    error: '',
    ...partial,
  }
}

// A live update of a message ("message.updated", a replay, the stream).
// Done, failed and cancelled are final: once there, the status stays and
// an update that is not final changes nothing; no update shortens the
// text, except the final one that ends a running message (the stored
// answer as written).
export function mergeUpdate(msg: MessageView, update: { status?: unknown; content?: unknown }): void {
  const status = typeof update.status === 'string' && update.status !== '' ? update.status : undefined
  const content = typeof update.content === 'string' ? update.content : undefined
  if (isFinal(msg.status)) {
    if (status !== undefined && isFinal(status) && content !== undefined && content.length > msg.content.length) {
      msg.content = content
    }
    return
  }
  if (content !== undefined && (content.length >= msg.content.length || (status !== undefined && isFinal(status)))) {
    msg.content = content
  }
  if (status !== undefined) msg.status = status
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v)
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v.filter((x) => typeof x === 'object' && x !== null) as T[]) : []
}

export interface TurnState {
  requestId: string
  sessionId: string
  userMessageId: string
  answer: MessageView
  // The stream reached its end (the end marker or the plain path's final error).
  ended: boolean
  // The request id belongs to a turn already stored: the stream replayed it.
  replayed: boolean
  // The replay found the turn unfinished: the page follows it by live events.
  following: boolean
  // Events seen, heartbeats included: the stream is alive.
  lastBeat: number
}

export function newTurn(requestId: string, answer: MessageView): TurnState {
  return { requestId, sessionId: '', userMessageId: '', answer, ended: false, replayed: false, following: false, lastBeat: 0 }
}

// Applies one event of the stream. Events of other kinds (approvals,
// clarifications) are the caller's; they leave the turn as it is.
export function applyEvent(t: TurnState, ev: Record<string, unknown>, now = 0): void {
  const a = t.answer
  t.lastBeat = now
  switch (ev.type) {
    case 'turn_start':
      if (typeof ev.request_id === 'string' && ev.request_id) t.requestId = ev.request_id
      t.sessionId = str(ev.session_id)
      t.userMessageId = str(ev.message_id)
      if (typeof ev.assistant_message_id === 'string' && ev.assistant_message_id) a.id = ev.assistant_message_id
      a.request_id = t.requestId
      mergeUpdate(a, { status: 'pending' })
      break
    case 'turn_in_progress':
      t.replayed = true
      t.following = true
      mergeUpdate(a, { status: ev.status, content: ev.content })
      break
    case 'chunk':
      if (isFinal(a.status)) break
      a.content += str(ev.content)
      a.status = 'streaming'
      break
    case 'reasoning':
      if (!isFinal(a.status)) a.reasoning += str(ev.content)
      break
    case 'tool_start':
      a.tools.push({ id: str(ev.tool_call_id), name: str(ev.tool_name), params: str(ev.params), result: '', running: true })
      break
    case 'tool_end': {
      const id = str(ev.tool_call_id)
      const card =
        a.tools.find((c) => c.running && id !== '' && c.id === id) ??
        a.tools.find((c) => c.running && c.name === str(ev.tool_name))
      if (card) {
        card.result = str(ev.result)
        card.running = false
      } else {
        a.tools.push({ id, name: str(ev.tool_name), params: '', result: str(ev.result), running: false })
      }
      break
    }
    case 'task_dispatched':
      a.notes.push(str(ev.message))
      break
    case 'ai_caution':
      a.cautions.push(str(ev.reason))
      break
    case 'error':
      a.error = str(ev.content)
      mergeUpdate(a, { status: 'failed' })
      for (const c of a.tools) c.running = false
      // The plain path ends its stream with this frame, without the end marker.
      t.ended = true
      break
    case 'done':
      if (ev.idempotent === true) {
        t.replayed = true
        mergeUpdate(a, { status: str(ev.status) || 'done', content: ev.content })
        break
      }
      if (typeof ev.content === 'string' && (ev.content !== '' || a.content === '')) mergeUpdate(a, { content: ev.content })
      if (typeof ev.reasoning === 'string' && ev.reasoning.length > a.reasoning.length) a.reasoning = ev.reasoning
      mergeUpdate(a, { status: 'done' })
      for (const c of a.tools) c.running = false
      a.stats = statsOf(ev)
      break
  }
}

function statsOf(ev: Record<string, unknown>): TurnStats {
  const u = (typeof ev.token_usage === 'object' && ev.token_usage !== null ? ev.token_usage : {}) as Record<string, unknown>
  return {
    total_tokens: num(u.total_tokens),
    prompt_tokens: num(u.prompt_tokens),
    completion_tokens: num(u.completion_tokens),
    rounds: typeof ev.rounds === 'number' ? ev.rounds : undefined,
    tool_call_count: typeof ev.tool_call_count === 'number' ? ev.tool_call_count : undefined,
    warnings: list<TurnWarning>(ev.warnings),
    stagnations: list<TurnStagnation>(ev.tool_stagnations),
  }
}

// The end marker.
export function endTurn(t: TurnState): void {
  t.ended = true
}

// Whether the stream ended before the turn reached a final state with no
// word of it: the page then asks once more with the same request id.
export function needsReplay(t: TurnState): boolean {
  return !t.replayed && !isFinal(t.answer.status) && !t.following
}

// A stored message's tool calls: JSON text, read defensively.
export function parseToolCalls(text: unknown): ToolCard[] {
  if (typeof text !== 'string' || text.trim() === '') return []
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    return []
  }
  return list<Record<string, unknown>>(v).map((r) => ({
    id: str(r.id),
    name: str(r.name),
    params: r.args === undefined || r.args === null ? '' : typeof r.args === 'string' ? r.args : JSON.stringify(r.args),
    result: str(r.result),
    running: false,
    success: typeof r.success === 'boolean' ? r.success : undefined,
    error: typeof r.error === 'string' && r.error ? r.error : undefined,
  }))
}
