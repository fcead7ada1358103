// The routes of the management pages: models and media, account and usage,
// connectors and the marketplace, skills, tool profiles, persona and theme.

import { ApiError, api, download } from '@/api/http'
import type { ModelBody } from './models'

const enc = encodeURIComponent

// ---- models ----

export interface ModelInfo {
  name: string
  provider?: string
  max_tokens?: number
  context_window?: number
  cost_per_m_input?: number
  cost_per_m_output?: number
  category?: string
  capabilities?: string[] | null
  available?: boolean
  is_custom?: boolean
  display_name?: string
  api_base?: string
  is_default?: boolean
  is_locked?: boolean
  routing_method?: string
}

export interface ModelTestResult {
  success: boolean
  latency_ms: number
  model: string
  provider: string
  max_tokens?: number
  capabilities?: string[]
  tool_calling?: boolean
  tool_error?: string
  error?: string
}

export interface UnsavedTest {
  provider: string
  api_key: string
  api_base: string
  model: string
}

const MODELS = '/api/v4/llm/models'

export const modelApi = {
  list: () => api<ModelInfo[] | null>(MODELS),
  create: (body: ModelBody) =>
    api<{ name: string; provider: string; is_custom: boolean; routing_method?: string }>(MODELS, { method: 'POST', body }),
  update: (name: string, body: ModelBody) =>
    api<{ name: string; provider: string; updated: boolean }>(`${MODELS}/${enc(name)}`, { method: 'PUT', body }),
  toggle: (name: string, available: boolean) =>
    api<{ name: string; available: boolean }>(`${MODELS}/${enc(name)}/toggle`, { method: 'PUT', body: { available } }),
  setDefault: (name: string) =>
    api<{ name: string; is_default: boolean }>(`${MODELS}/${enc(name)}/default`, { method: 'PUT' }),
  remove: (name: string) =>
    api<{ name: string; deleted: boolean; fallback?: boolean }>(`${MODELS}/${enc(name)}`, { method: 'DELETE' }),
  test: (body: UnsavedTest) => api<ModelTestResult>(`${MODELS}/test`, { method: 'POST', body }),
  testSaved: (name: string) => api<ModelTestResult>(`${MODELS}/${enc(name)}/test`, { method: 'POST' }),
}

// ---- media and rerank ----

export interface TTSResult {
  path: string
  url: string
  model: string
  audio_base64: string
}
export interface ASRResult {
  text: string
  language: string
  duration_ms: number
  model: string
}
export interface ImageResult {
  urls: string[] | null
  saved: string[] | null
  size: string
  model: string
}
export interface RerankResult {
  results: { index: number; score: number; document: string }[] | null
  model: string
  degraded: boolean
}

export const mediaApi = {
  tts: (body: { text: string; voice?: string; model?: string }) =>
    api<TTSResult>('/api/v4/media/tts', { method: 'POST', body }),
  asr: (file: File, language: string, model: string) => {
    const form = new FormData()
    form.append('audio_file', file)
    if (language) form.append('language', language)
    if (model) form.append('model', model)
    return api<ASRResult>('/api/v4/media/asr', { method: 'POST', body: form })
  },
  image: (body: { prompt: string; size?: string; count?: number; model?: string }) =>
    api<ImageResult>('/api/v4/media/image-gen', { method: 'POST', body }),
  rerank: (body: { query: string; documents: string[]; top_n?: number; model?: string }) =>
    api<RerankResult>('/api/v4/rerank', { method: 'POST', body }),
}

// ---- account and usage ----

export interface Identity {
  id: string
  username: string
  role: string
  tenant_id: string
  account_id: string
}

export interface UsageRow {
  id: string
  type: string
  amount_yuan?: number
  balance_after?: number
  detail?: string
  model_name?: string
  quota?: number
  prompt_tokens?: number
  completion_tokens?: number
  cache_tokens?: number
  source?: string
  created_at?: string
}

export interface UsagePage {
  items: UsageRow[] | null
  total: number
  page?: number
  page_size?: number
  synced_at: string
}

export interface UsageSummary {
  total_quota: number
  chat_total_quota: number
  total_prompt_tokens: number
  total_completion_tokens: number
  total_cache_tokens: number
}

export interface SyncResult {
  synced: number
  elapsed_ms: number
  synced_at: string
}

export interface CostSummary {
  llm_tokens: number
  month_total: number
  sandbox_minutes: number
  today_total: number
}

export interface TrendAnswer {
  items: { date: string; cost: number }[] | null
  days: number
  mock: boolean
}

export interface UsageFilter {
  page: number
  page_size: number
  type?: string
  start_date?: string
  end_date?: string
}

export const accountApi = {
  me: () => api<Identity>('/api/v1/auth/me'),
  usage: (f: UsageFilter) => api<UsagePage>('/api/v1/billing/transactions', { query: { ...f } }),
  usageSummary: (start_date?: string, end_date?: string) =>
    api<UsageSummary>('/api/v1/billing/transactions/summary', { query: { start_date, end_date } }),
  sync: () => api<SyncResult>('/api/v1/billing/transactions/sync', { method: 'POST' }),
  costSummary: () => api<CostSummary>('/api/v1/billing/summary'),
  departments: () =>
    api<{ items: { department_id: string; cost: number }[] | null; total: number }>('/api/v1/billing/departments'),
  trend: (days: number) => api<TrendAnswer>('/api/v1/billing/trend', { query: { days } }),
}

// ---- marketplace and connectors ----

export interface PageOf<T> {
  items: T[] | null
  total: number
  page: number
  page_size: number
  total_pages: number
}

export interface MarketSkill {
  id: string
  name: string
  description: string
  icon?: string
  author: string
  category: string
  tags: string[] | null
  download_count: number
}

export type CatalogueRow = Record<string, unknown>

export interface InstalledItem {
  type: string
  id: string
  name: string
  display_name?: string
  icon?: string
  description?: string
  installed_at: string
}

export interface SyncEntry {
  status: string
  count?: number
  timestamp?: string
  message?: string
}

export interface CustomConnector {
  name: string
  command?: string
  args?: string[]
  env?: Record<string, string>
  transport_type?: string
  sse_url?: string
}

const MARKET = '/api/v1/marketplace'

// Catalogue ids hold an owner and a name joined by "/": each part is
// escaped on its own so the path keeps the slash the route expects.
export const marketPath = (id: string) => id.split('/').map(enc).join('/')

export const marketApi = {
  skills: (search: string, page: number, page_size: number) =>
    api<PageOf<MarketSkill>>(`${MARKET}/skills`, { query: { search: search || undefined, page, page_size } }),
  skill: (id: string) => api<CatalogueRow>(`${MARKET}/skills/${marketPath(id)}`),
  installSkill: (id: string) =>
    api<{ id: string; name: string; status: string }>(`${MARKET}/skills/install`, { method: 'POST', body: { id } }),
  connectors: (search: string, category: string, page: number, page_size: number) =>
    api<PageOf<CatalogueRow>>(`${MARKET}/connectors`, {
      query: { search: search || undefined, category: category || undefined, page, page_size },
    }),
  connector: (id: string) => api<CatalogueRow>(`${MARKET}/connectors/${marketPath(id)}`),
  install: (id: string, env: Record<string, string>) =>
    api<{ id: string; name: string; status: string }>(`${MARKET}/connectors/install`, { method: 'POST', body: { id, env } }),
  uninstall: (id: string) =>
    api<{ id: string; status: string; pool_key: string }>(`${MARKET}/connectors/${marketPath(id)}`, { method: 'DELETE' }),
  custom: (body: CustomConnector) =>
    api<{ id: string; name: string; status: string }>(`${MARKET}/connectors/custom`, { method: 'POST', body }),
  installed: () =>
    api<{ experts: InstalledItem[] | null; skills: InstalledItem[] | null; connectors: InstalledItem[] | null }>(
      `${MARKET}/installed`,
    ),
  syncStatus: () => api<{ skills: SyncEntry; mcp_servers: SyncEntry }>(`${MARKET}/sync/status`),
  syncTrigger: (type: string) =>
    api<{ type: string; status: string; message: string }>(`${MARKET}/sync/trigger`, { method: 'POST', body: { type } }),
}

// ---- local skills ----

export interface Skill {
  id: string
  name: string
  description: string
  category: string
  status: string
  tags?: string[]
  enabled: boolean
  config?: Record<string, unknown>
  raw_content?: string
  created_at: string
  updated_at: string
}

export type SkillFormat = 'agentskills' | 'tovarin'

// Largest skill file the import takes.
export const SKILL_FILE_LIMIT = 1_048_576
export const SKILL_FILE_TOO_LARGE = 'SKILL.md 文件超过 1MB 限制'

const SKILLS = '/api/v1/skills'

export const skillApi = {
  list: () => api<{ skills: Skill[] | null; total: number }>(SKILLS),
  get: (id: string) => api<Skill>(`${SKILLS}/${enc(id)}`),
  create: (body: { name: string; description: string; category: string; enabled: boolean; config?: Record<string, unknown> }) =>
    api<Skill>(SKILLS, { method: 'POST', body }),
  update: (id: string, body: { name?: string; enabled?: boolean }) =>
    api<Skill>(`${SKILLS}/${enc(id)}`, { method: 'PUT', body }),
  remove: (id: string) => api<{ deleted: boolean; id: string }>(`${SKILLS}/${enc(id)}`, { method: 'DELETE' }),
  importFile: (file: File, format: SkillFormat, scripts: File[]) => {
    const form = new FormData()
    form.append('file', file)
    form.append('format', format)
    for (const s of scripts) form.append('scripts[]', s)
    return api<Skill>(`${SKILLS}/import`, { method: 'POST', body: form })
  },
  exportFile: (skill: Skill, format: SkillFormat) =>
    download(`${SKILLS}/${enc(skill.id)}/export?format=${format}`, skillFileName(skill, format)),
}

// The file name a downloaded export is saved under.
export function skillFileName(skill: { name: string; id: string }, format: SkillFormat): string {
  const base = (skill.name || skill.id).replace(/[\\/:*?"<>|\s]+/g, '_')
  return format === 'tovarin' ? `${base}.yaml` : `${base}.md`
}

// ---- tool profiles ----

export const PROFILE_NAMES = ['minimal', 'coding', 'messaging', 'enterprise', 'full'] as const

export interface ProfileView {
  profile: string
  toolset_allowlist: string[] | null
  toolset_blocklist: string[] | null
  active_tool_count: number
}

export interface ToolDef {
  name: string
  description: string
  inputSchema?: unknown
  toolset?: string
  tags?: string[] | null
}

// The profile routes answer {code: 0, data} or {code: -1, message}
// outside the envelope.
export function profileData(body: unknown): ProfileView {
  const rec = (body ?? {}) as { code?: unknown; data?: unknown; message?: unknown }
  if (rec.code !== 0 || typeof rec.data !== 'object' || rec.data === null) {
    const text = typeof rec.message === 'string' && rec.message ? rec.message : '档位接口应答无法识别'
    throw new ApiError(200, text, { code: typeof rec.code === 'number' ? rec.code : undefined, body })
  }
  return rec.data as ProfileView
}

// The catalogue answers {tools, total}; total is absent without a source.
export function catalogData(body: unknown): { tools: ToolDef[]; total: number } {
  const rec = (body ?? {}) as { tools?: unknown; total?: unknown }
  const tools = Array.isArray(rec.tools) ? (rec.tools as ToolDef[]) : []
  return { tools, total: typeof rec.total === 'number' ? rec.total : tools.length }
}

export const profileApi = {
  get: () => api<unknown>('/api/v4/profile').then(profileData),
  switchTo: (profile: string) =>
    api<unknown>('/api/v4/profile/switch', { method: 'POST', body: { profile } }).then(profileData),
  catalog: () => api<unknown>('/api/v4/tools/catalog').then(catalogData),
}

// ---- persona and theme ----

export interface PersonaFile {
  ID: string
  AgentID: string
  Path: string
  Content: string
  AccountID: string
  UpdatedAt: string
}

export const PERSONA_FILES = ['SOUL.md', 'RULES.md', 'IDENTITY.md', 'USER.md'] as const

const personaPath = (agent: string, path: string) =>
  `/api/v1/persona/${enc(agent || 'default')}/${path.split('/').map(enc).join('/')}`

export const personaApi = {
  personas: () => api<{ items: { name: string; description: string; is_default: boolean }[] | null }>('/api/v1/persona/list'),
  files: (agent: string) => api<{ files: PersonaFile[] | null; total: number }>(`/api/v1/persona/${enc(agent || 'default')}`),
  file: (agent: string, path: string) => api<PersonaFile>(personaPath(agent, path)),
  save: (agent: string, path: string, content: string) =>
    api<{ agent_id: string; path: string; saved: boolean }>(personaPath(agent, path), { method: 'PUT', body: { content } }),
  remove: (agent: string, path: string) =>
    api<{ agent_id: string; path: string; deleted: boolean }>(personaPath(agent, path), { method: 'DELETE' }),
  preview: (name: string) => api<{ name: string; preview: string }>('/api/v1/persona/preview', { query: { name } }),
}

export interface ThemeForm {
  name: string
  mode: string
  primary: string
  accent: string
  background: string
  surface: string
  text: string
  font: string
  radius: string
  style_keywords: string[]
}

export const themeApi = {
  apply: (theme: Partial<ThemeForm>) =>
    api<{ applied: boolean; name: string; tenant: string }>('/api/v1/theme/apply', { method: 'POST', body: theme }),
}

// The text shown for a failed call.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e ?? '')
}

export function isNotMounted(e: unknown): boolean {
  return e instanceof ApiError && e.notMounted
}
