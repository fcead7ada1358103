// The routes of the overview pages: the briefing, the health answer, the
// network and queue status, the watchdog check, the diagnostics report and
// the content-card feed.

import { api } from '@/api/http'

export interface MetricWindow {
  label: string
  conversations: number
  tool_calls: number
  llm_calls: number
  tokens: number
  errors: number
  avg_latency_ms: number
}

export interface MetricChart {
  dates: string[] | null
  values: number[] | null
}

export interface Briefing {
  generated_at: string
  runtime_hours: number
  lifetime_days: number
  fallback: boolean
  empty?: boolean
  core_metrics: { windows: MetricWindow[] | null; chart: MetricChart | null }
  model_breakdown: { models: Array<{ model: string; count?: number; tokens?: number }> | null; chart: MetricChart | null }
  reflection: string
  text?: string
}

export interface FeedItem {
  id: string
  title?: string
  content?: string
  card_type?: string
  link_url?: string
  dismissed?: boolean
  [key: string]: unknown
}

export const overviewApi = {
  briefing: () => api<Briefing>('/api/v1/briefing'),
  health: () => api<Record<string, unknown>>('/api/v1/health'),
  netstatus: () => api<Record<string, unknown>>('/api/v1/netstatus'),
  queue: () => api<Record<string, unknown>>('/api/v1/queue'),
  watchdog: () =>
    api<{ violations: unknown[] | null; passed: boolean; thresholds: Record<string, number> }>('/api/v1/evolution/watchdog/check'),
  // The report is the answer itself, not an envelope.
  diagnostics: () => api<Record<string, unknown>>('/api/v1/diagnostics', { method: 'POST', body: {}, kind: 'plain' }),
  feed: (limit = 10) => api<{ items: FeedItem[] | null; total: number }>('/api/v4/content-cards/feed', { query: { limit } }),
  dismiss: (id: string) =>
    api<{ dismissed: boolean }>(`/api/v4/content-cards/${encodeURIComponent(id)}/dismiss`, { method: 'POST', body: { scope: 'instance' } }),
}

// The polyline points of a series drawn in a width x height box.
export function chartPoints(values: number[] | null | undefined, width: number, height: number): string {
  const v = values ?? []
  if (v.length === 0) return ''
  const max = Math.max(1, ...v)
  const step = v.length > 1 ? width / (v.length - 1) : 0
  return v.map((y, i) => `${(i * step).toFixed(1)},${(height - (y / max) * height).toFixed(1)}`).join(' ')
}

// The tool figures of the health answer: registered function tools, the
// tool server's tools and whether the two agree. Null when the answer has
// none (a backend without the tool registry).
export function toolCounts(
  health: Record<string, unknown> | null,
): { registry: number; server: number; serverOk: boolean; synced: boolean } | null {
  const t = health?.tools as
    | { fc_registry?: { count?: number }; mcp_server?: { count?: number; ok?: boolean }; synced?: boolean }
    | undefined
  if (!t || typeof t !== 'object') return null
  return {
    registry: Number(t.fc_registry?.count ?? 0),
    server: Number(t.mcp_server?.count ?? 0),
    serverOk: t.mcp_server?.ok === true,
    synced: t.synced === true,
  }
}

// A flat list of key and shown value for a plain object.
export function entriesOf(obj: unknown): Array<[string, string]> {
  if (typeof obj !== 'object' || obj === null) return []
  return Object.entries(obj as Record<string, unknown>).map(([k, v]) => [
    k,
    typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v),
  ])
}
