// The routes of the knowledge base and of the memory pages: documents,
// search and mining; the user's memories.

import { api } from '@/api/http'

const enc = encodeURIComponent

export interface KnowledgeDocument {
  id: string
  title: string
  content: string
  source: string
  metadata?: Record<string, unknown> | null
  created_at?: string
  updated_at?: string
}

export interface DocumentPage {
  items: KnowledgeDocument[]
  total: number
  page: number
  page_size: number
  total_pages: number
}

export interface KnowledgeHit {
  chunk?: { id?: string; content?: string; document_id?: string } | null
  document?: KnowledgeDocument | null
  score: number
  highlight?: string
  vector_score?: number
  keyword_score?: number
}

// A mining result as stored: its details are JSON text.
export interface MiningRow {
  ID: string
  TenantID?: string
  DocumentID?: string | null
  ResultType: string
  ResultData: string
  Status: string
  CreatedAt?: string
  UpdatedAt?: string
}

export interface MiningPage {
  items: MiningRow[]
  total: number
  limit: number
  offset: number
}

export interface MiningStats {
  total_mined: number
  confirmed: number
  rejected: number
  pending: number
}

const KB = '/api/v1/knowledge'

export const knowledgeApi = {
  list: (q: { page: number; page_size: number; keyword?: string }) =>
    api<DocumentPage>(`${KB}/documents`, { query: { ...q, keyword: q.keyword || undefined } }),
  create: (body: { title: string; content: string; source: string }) =>
    api<{ doc_id: string; title: string; source: string }>(`${KB}/documents`, { method: 'POST', body }),
  get: (id: string) => api<KnowledgeDocument>(`${KB}/documents/${enc(id)}`),
  remove: (id: string) => api<{ doc_id: string; status: string }>(`${KB}/documents/${enc(id)}`, { method: 'DELETE' }),
  search: (query: string, top_k: number) =>
    api<KnowledgeHit[] | null>(`${KB}/search`, { method: 'POST', body: { query, top_k } }),
  mining: (q: { page: number; page_size: number }) => api<MiningPage>(`${KB}/mining`, { query: q }),
  miningStats: () => api<MiningStats>(`${KB}/mining/stats`),
  confirm: (id: string) => api<{ id: string; status: string }>(`${KB}/mining/${enc(id)}/confirm`, { method: 'POST' }),
  reject: (id: string) => api<{ id: string; status: string }>(`${KB}/mining/${enc(id)}/reject`, { method: 'POST' }),
}

// The snippet text of a mining row; the raw text when it is not JSON.
export function miningContent(row: MiningRow): string {
  try {
    const d = JSON.parse(row.ResultData) as { content?: unknown }
    return typeof d.content === 'string' ? d.content : row.ResultData
  } catch {
    return row.ResultData
  }
}

// ---- memories ----

export interface Memory {
  id: string
  layer: string
  content: string
  importance?: number
  access_count?: number
  metadata?: Record<string, unknown> | null
  created_at?: string
  updated_at?: string
}

export interface MemoryHit {
  memory: Memory
  score: number
  layer: string
}

export const MEMORY_LAYERS = ['L1', 'L2', 'L3', 'L4']

export const memoryApi = {
  list: (q: { page: number; page_size: number; layer?: string }) =>
    api<Memory[] | null>('/api/v1/memory', { query: { ...q, layer: q.layer || undefined } }),
  create: (body: { layer: string; content: string; importance?: number }) =>
    api<Memory>('/api/v1/memory', { method: 'POST', body }),
  update: (id: string, body: { content: string; importance?: number }) =>
    api<{ memory_id: string; status: string }>(`/api/v1/memory/${enc(id)}`, { method: 'PUT', body }),
  remove: (id: string) => api<{ memory_id: string; status: string }>(`/api/v1/memory/${enc(id)}`, { method: 'DELETE' }),
  search: (query: string, top_k: number) =>
    api<MemoryHit[] | null>('/api/v1/memory/search', { method: 'POST', body: { query, top_k } }),
}
