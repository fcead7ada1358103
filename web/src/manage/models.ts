// The model form: what the add and edit dialogs hold, and the body each
// sends. The key is write-only: the list never carries it, and an edit
// whose key field is left empty sends no key, so the stored one stays.

import type { ModelInfo } from './api'

export interface ModelForm {
  name: string
  display_name: string
  provider: string
  api_base: string
  api_key: string
  max_tokens: number
  context_window: number
  category: string
  capabilities: string[]
  cost_per_m_input: number
  cost_per_m_output: number
  routing_method: string
}

// What the routes take: the form less the name (a create only) and the key
// (only when one was typed).
export type ModelBody = Omit<ModelForm, 'name' | 'api_key'> & { name?: string; api_key?: string }

export const PROVIDERS = ['openai', 'anthropic', 'deepseek', 'dashscope', 'gemini', 'moonshot', 'zhipu']
export const CAPABILITIES = ['chat', 'stream', 'function_calling', 'vision', 'video_input', 'embedding', 'reranker']
export const ROUTING_METHODS = ['', 'direct', 'newapi', 'local']

export function emptyModelForm(): ModelForm {
  return {
    name: '',
    display_name: '',
    provider: 'openai',
    api_base: '',
    api_key: '',
    max_tokens: 8192,
    context_window: 0,
    category: '',
    capabilities: ['chat', 'stream', 'function_calling'],
    cost_per_m_input: 0,
    cost_per_m_output: 0,
    routing_method: '',
  }
}

// The edit form of a listed model; the key field starts empty.
export function formFromModel(m: ModelInfo): ModelForm {
  return {
    name: m.name,
    display_name: m.display_name ?? '',
    provider: m.provider ?? '',
    api_base: m.api_base ?? '',
    api_key: '',
    max_tokens: m.max_tokens ?? 0,
    context_window: m.context_window ?? 0,
    category: m.category ?? '',
    capabilities: [...(m.capabilities ?? [])],
    cost_per_m_input: m.cost_per_m_input ?? 0,
    cost_per_m_output: m.cost_per_m_output ?? 0,
    routing_method: m.routing_method ?? '',
  }
}

// The body of a create ('create') or an edit ('edit'). The server checks
// every rule itself; the page only leaves out what it must not send.
export function modelBody(form: ModelForm, mode: 'create' | 'edit'): ModelBody {
  const body: ModelBody = {
    display_name: form.display_name.trim(),
    provider: form.provider.trim(),
    api_base: form.api_base.trim(),
    max_tokens: Number(form.max_tokens) || 0,
    context_window: Number(form.context_window) || 0,
    category: form.category,
    capabilities: [...form.capabilities],
    cost_per_m_input: Number(form.cost_per_m_input) || 0,
    cost_per_m_output: Number(form.cost_per_m_output) || 0,
    routing_method: form.routing_method,
  }
  if (mode === 'create') body.name = form.name.trim()
  const key = form.api_key.trim()
  if (key !== '') body.api_key = key
  return body
}
