// The expert agents: templates, their runs on an instruction, and cancel.

import { api } from '@/api/http'

const enc = encodeURIComponent

export interface ExpertAgent {
  id: string
  name: string
  display_name: string
  description: string
  system_prompt: string
  tools: string[]
  state: string
  is_system: boolean
  created_at?: string
  updated_at?: string
}

export interface AgentRun {
  task_id: string
  agent_id: string
  agent_name: string
  status: string
  input: string
  output: string
  tokens_in: number
  tokens_out: number
  duration_ms: number
  error: string
  created_at?: string
}

export interface AgentBody {
  name: string
  display_name: string
  description: string
  system_prompt: string
  tools: string[]
}

const AG = '/api/v1/agents'

export const agentApi = {
  list: () => api<{ agents: ExpertAgent[] | null; total: number }>(AG),
  create: (body: AgentBody) => api<ExpertAgent>(AG, { method: 'POST', body }),
  update: (id: string, body: Partial<AgentBody>) => api<{ id: string; status: string }>(`${AG}/${enc(id)}`, { method: 'PUT', body }),
  remove: (id: string) => api<{ id: string; status: string }>(`${AG}/${enc(id)}`, { method: 'DELETE' }),
  run: (id: string, instruction: string, use_tools: boolean) =>
    api<{ task_id: string; agent_id: string; status: string }>(`${AG}/${enc(id)}/run`, { method: 'POST', body: { instruction, use_tools } }),
  runs: (id: string) => api<{ runs: AgentRun[] | null; total: number }>(`${AG}/${enc(id)}/runs`),
  cancel: (id: string, taskId: string) =>
    api<{ task_id: string; status: string }>(`${AG}/${enc(id)}/run/${enc(taskId)}/cancel`, { method: 'POST' }),
}
