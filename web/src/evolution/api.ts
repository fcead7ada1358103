// The routes of the evolution pages: engine status, quality rules,
// self-healing, the audit log, lessons, evolved skills and the curator,
// and the workflow blueprints with their versions and traces.

import { api } from '@/api/http'

const enc = encodeURIComponent

export interface EvolutionStats {
  skills_generated: number
  skills_active: number
  patterns_discovered: number
  lessons_learned: number
  last_evolution?: string
  interaction_count: number
  skills_generated_total?: number
  patterns_discovered_total?: number
  last_observed_at?: string
}

export interface QualityRule {
  id: string
  name: string
  description: string
  enabled: boolean
  severity: string
  created_at?: string
}

// The healing result is written with its field names as keys.
export interface HealingResult {
  TaskID: string
  Success: boolean
  Steps: Array<{ Step: number; Name: string; Success: boolean; Detail: string }> | null
  Patch: string
  TestPassed: boolean
  Merged: boolean
}

export interface AuditEvent {
  id: string
  event: string
  timestamp: string
  data: Record<string, unknown>
}

export interface Lesson {
  id: string
  pattern_text: string
  description: string
  incident_count: number
  status: string
  created_at?: string
  updated_at?: string
}

export interface EvolvedSkill {
  id: string
  name: string
  type: string
  description: string
  confidence: number
  status: string
  usage_count: number
  parent_id?: string
  created_at?: string
}

export interface Lineage {
  skill: EvolvedSkill
  lineage: EvolvedSkill[] | null
  generations: number
}

export interface CuratorReport {
  archived: unknown[]
  merged: unknown[]
  improved: unknown[]
  errors: unknown[]
}

export interface BlueprintSummary {
  name: string
  latest_version: string
  version_count: number
  last_updated?: string
}

export interface BlueprintVersion {
  id: string
  blueprint_name: string
  version: string
  status: string
  parent_version?: string
  changes?: unknown[] | null
  estimated_improvement?: number
  execution_count?: number
  created_at?: string
  activated_at?: string
}

export interface VersionDiff {
  base_id: string
  current_id: string
  base_version: string
  current_version: string
  blueprint: string
  diff: Array<{ node_id: string; field: string; base_value: unknown; current_value: unknown }>
  changes_count: number
}

export interface ExecutionTrace {
  id: string
  execution_id: string
  blueprint_name: string
  version: string
  num_nodes: number
  num_success: number
  num_failed: number
  total_duration_ms: number
  created_at?: string
}

export interface AnalyzeAnswer {
  blueprint: string
  stats: { traces_count: number; total_nodes: number; total_success: number; total_failed: number; success_rate: number }
  versions: BlueprintVersion[]
  traces: ExecutionTrace[]
  note?: string
}

const EVO = '/api/v1/evolution'
const WF = `${EVO}/workflows`

export const evolutionApi = {
  status: () => api<EvolutionStats>(`${EVO}/status`),
  rules: () => api<{ rules: QualityRule[] | null; total: number }>(`${EVO}/rules`),
  saveRule: (rule: Partial<QualityRule>) => api<QualityRule>(`${EVO}/rules`, { method: 'POST', body: rule }),
  heal: (body: { error_type: string; message: string; source?: string; stack?: string }) =>
    api<HealingResult>(`${EVO}/heal`, { method: 'POST', body }),
  audit: (limit = 50) => api<{ events: AuditEvent[] | null; total: number; limit: number }>(`${EVO}/audit`, { query: { limit } }),
  insights: () => api<{ lessons: Lesson[] | null; total: number }>(`${EVO}/insights`),
  skills: () => api<{ skills: EvolvedSkill[] | null; total: number }>(`${EVO}/skills`),
  lineage: (id: string) => api<Lineage>(`${EVO}/skills/${enc(id)}/lineage`),
  curatorScan: () => api<CuratorReport>(`${EVO}/curator/scan`, { method: 'POST' }),

  blueprints: () => api<{ blueprints: BlueprintSummary[]; total: number }>(`${WF}/blueprints`),
  versions: (name: string) => api<{ blueprint: string; versions: BlueprintVersion[]; total: number }>(`${WF}/blueprints/${enc(name)}/versions`),
  diff: (id: string, base: string) => api<VersionDiff>(`${WF}/versions/${enc(id)}/diff`, { query: { base } }),
  apply: (id: string) => api<{ applied: boolean; version: string }>(`${WF}/versions/${enc(id)}/apply`, { method: 'POST' }),
  revert: (id: string) => api<{ reverted: boolean; version: string }>(`${WF}/versions/${enc(id)}/revert`, { method: 'POST' }),
  traces: (blueprint: string) => api<{ traces: ExecutionTrace[]; total: number }>(`${WF}/traces`, { query: { blueprint } }),
  analyze: (blueprint_name: string) => api<AnalyzeAnswer>(`${WF}/analyze`, { method: 'POST', body: { blueprint_name } }),
}
