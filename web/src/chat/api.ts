// The chat routes the page calls.

import { api } from '@/api/http'

export interface Conversation {
  id: string
  title: string
  type?: string
  title_source?: string
  message_count?: number
  created_at?: string
  updated_at?: string
}

export interface StoredMessage {
  id: string
  session_id?: string
  role: string
  content: string
  reasoning?: string
  created_at?: string
  status?: string
  request_id?: string
  seq?: number
  tool_calls?: string
}

export interface ConversationPage {
  conversation: Conversation
  messages: StoredMessage[] | null
  page: number
  limit: number
}

export interface SearchHit {
  session_id: string
  session_title: string
  message_id: string
  snippet: string
  role: string
  created_at: string
}

export interface SessionHit {
  id: string
  session_id: string
  role: string
  content: string
  created_at: string
}

export interface ModelInfo {
  name: string
  display_name?: string
  available?: boolean
  is_default?: boolean
}

export interface PendingApproval {
  approval_id: string
  session_id?: string
  tool?: string
  operation?: string
  category?: string
  risk?: string
  status?: string
  expires_at?: string
}

export interface ChatRequest {
  message: string
  conversation_id?: string
  tools_enabled: boolean
  model?: string
  attachments?: unknown[]
  request_id: string
}

const CONV = '/api/v1/chat/conversations'

export const chatApi = {
  list: () => api<Conversation[] | null>(CONV),
  create: (title?: string) => api<Conversation>(CONV, { method: 'POST', body: title ? { title } : {} }),
  rename: (id: string, title: string) => api<Conversation>(`${CONV}/${encodeURIComponent(id)}`, { method: 'PATCH', body: { title } }),
  remove: (id: string) => api<{ deleted: boolean }>(`${CONV}/${encodeURIComponent(id)}`, { method: 'DELETE' }),
  open: (id: string, page: number, limit: number) =>
    api<ConversationPage>(`${CONV}/${encodeURIComponent(id)}`, { query: { limit, page } }),
  search: (q: string) => api<{ items: SearchHit[] | null; total: number; engine: string } | unknown[]>(`${CONV}/search`, { query: { q } }),
  searchIn: (id: string, q: string) =>
    api<{ items: SessionHit[] | null; total: number }>(`${CONV}/${encodeURIComponent(id)}/messages/search`, { query: { q } }),
  models: () => api<ModelInfo[] | null>('/api/v4/llm/models'),
  pendingApprovals: (sessionId: string) =>
    api<{ items: PendingApproval[] | null; total: number }>('/api/v1/chat/approval/pending', { query: { session_id: sessionId } }),
  answerApproval: (body: Record<string, unknown>) => api<{ status: string }>('/api/v1/chat/approval', { method: 'POST', body }),
  answerClarification: (id: string, answer: string) =>
    api<{ status: string }>('/api/v1/chat/clarification', { method: 'POST', body: { clarification_id: id, answer } }),
  stop: (requestId: string) =>
    api<{ request_id: string; status: string; message: string }>(`/api/v1/chat/turns/${encodeURIComponent(requestId)}/stop`, {
      method: 'POST',
    }),
  send: (body: ChatRequest, signal?: AbortSignal) => api<Response>('/api/v1/chat', { method: 'POST', body, kind: 'stream', signal }),
}

// A new request id per turn (v4 UUID).
export function newRequestID(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  const b = crypto.getRandomValues(new Uint8Array(16))
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
}

export const MAX_MESSAGE_BYTES = 1_048_576
export const MESSAGE_TOO_LARGE = '单条消息超过 1MB 上限'

export function messageBytes(text: string): number {
  return new TextEncoder().encode(text).length
}
