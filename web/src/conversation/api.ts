// The routes around a conversation: uploads, artifacts, the run records,
// side questions and the sandbox files.

import { api, download } from '@/api/http'

export interface UploadedFile {
  id: string
  name: string
  mime_type?: string
  size: number
}

export interface Artifact {
  id: string
  conversation_id?: string
  file_name: string
  file_path?: string
  ext?: string
  size: number
  mime_type?: string
  source_agent?: string
  source_task?: string
  created_at?: string
}

export interface TrajectoryEvent {
  id: string
  session_id: string
  turn: number
  round: number
  event_type: string
  payload: unknown
  seq: number
  created_at: string
}

export interface Activity {
  id: string
  kind: string
  label: string
  task: string
  status: string
  session_id?: string
  summary: string
  error: string
  tool_call_id?: string
  started_at: string
  finished_at: string
}

export interface RunEvent {
  id: string
  event_type: string
  task_id?: string
  goal?: string
  status?: string
  progress?: number
  error?: string
  node_id?: string
  node_name?: string
  sub_type?: string
  content?: string
  tool_name?: string
  tool_args?: string
  result?: string
  success?: boolean
  steps_json?: string
  created_at: string
}

export interface SideQuestion {
  id: string
  question: string
  answer?: string
  status?: string
  created_at?: string
}

export interface SandboxNode {
  name: string
  path: string
  type: string
  size?: number
  children?: SandboxNode[]
  modified_at?: string
}

export interface SandboxConfig {
  root: string
  exists: boolean
  file_count: number
}

const CONV = '/api/v1/chat/conversations'
const enc = encodeURIComponent

export const conversationApi = {
  // One file per request: the route refuses a whole request when one part
  // is too large, and each chip keeps its own outcome.
  upload: (file: File) => {
    const form = new FormData()
    form.append('file', file, file.name)
    return api<{ files: UploadedFile[] }>('/api/v1/files/upload', { method: 'POST', body: form })
  },
  fileBlob: (id: string) => api<Blob>(`/api/v1/files/${enc(id)}`, { kind: 'bytes' }),
  artifacts: (conv: string) => api<{ items?: Artifact[] | null } | Artifact[] | null>(`${CONV}/${enc(conv)}/artifacts`),
  downloadArtifact: (conv: string, a: Artifact) =>
    download(`${CONV}/${enc(conv)}/artifacts/${enc(a.id)}/download`, a.file_name),
  trajectory: (session: string) =>
    api<{ events: TrajectoryEvent[] | null; count: number }>('/api/v1/chat/trajectory', { query: { session_id: session } }),
  activities: (conv: string) => api<{ activities: Activity[] | null; count: number }>(`${CONV}/${enc(conv)}/activities`),
  agentMessages: (conv: string, session: string) =>
    api<{ messages: Array<{ id?: string; role: string; content: string; created_at?: string }> | null }>(
      `${CONV}/${enc(conv)}/agents/${enc(session)}/messages`,
    ),
  runEvents: (conv: string) => api<{ events: RunEvent[] | null; count: number }>(`${CONV}/${enc(conv)}/tasks`),
  ask: (conv: string, question: string) =>
    api<{ id: string; status: string; pending_count: number }>(`/api/v1/chat/${enc(conv)}/btw`, {
      method: 'POST',
      body: { question },
    }),
  questions: (conv: string) =>
    api<{ items: SideQuestion[] | null; total: number; pending: number }>(`/api/v1/chat/${enc(conv)}/btw`),
  pendingQuestions: (conv: string) =>
    api<{ items: SideQuestion[] | null; total: number }>(`/api/v1/chat/${enc(conv)}/btw/pending`),
  sandboxConfig: () => api<SandboxConfig>('/api/v1/sandbox/config'),
  setSandboxRoot: (root: string) =>
    api<{ root: string; previous_root: string; migrated: number; warning?: string }>('/api/v1/sandbox/config', {
      method: 'PUT',
      body: { root },
    }),
  sandboxTree: (path = '/') => api<{ root: string; tree: SandboxNode }>('/api/v1/sandbox/tree', { query: { path } }),
  sandboxMkdir: (path: string) => api<{ created: boolean }>('/api/v1/sandbox/dir', { method: 'POST', body: { path } }),
  sandboxUpload: (dir: string, file: File) => {
    const form = new FormData()
    form.append('path', dir)
    form.append('file', file, file.name)
    return api<{ files: Array<{ name: string; path: string; size: number }> }>('/api/v1/sandbox/upload', {
      method: 'POST',
      body: form,
    })
  },
  sandboxDownload: (path: string, name: string) => download(`/api/v1/sandbox/file?path=${enc(path)}`, name),
  sandboxDelete: (path: string, recursive: boolean) =>
    api<{ deleted: boolean }>('/api/v1/sandbox/file', {
      method: 'DELETE',
      body: { path },
      query: recursive ? { recursive: 'true' } : undefined,
    }),
}

export function listOf<T>(v: { items?: T[] | null } | T[] | null | undefined): T[] {
  if (!v) return []
  if (Array.isArray(v)) return v
  return v.items ?? []
}
