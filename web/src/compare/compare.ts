// One prompt sent to several models, each in its own column. A column ends
// on its own: a failing model marks its column and leaves the others
// running. A streamed answer arrives as pieces {content, done, provider}
// or an error frame {error}; a plain answer carries the token counts.

import { api } from '@/api/http'
import { readFrames } from '@/chat/sse'
import { errorText } from '@/manage/api'

export interface PlainAnswer {
  content: string
  model: string
  provider: string
  input_tokens: number
  output_tokens: number
}

export interface Column {
  model: string
  provider: string
  content: string
  state: 'running' | 'done' | 'error'
  error: string
  input_tokens?: number
  output_tokens?: number
}

export interface ChatBody {
  model: string
  messages: Array<{ role: string; content: string }>
  stream: boolean
}

// The two ways of calling the route, replaceable in tests.
export interface Transport {
  stream(body: ChatBody, signal?: AbortSignal): Promise<ReadableStream<Uint8Array>>
  plain(body: ChatBody, signal?: AbortSignal): Promise<PlainAnswer>
}

const CHAT = '/api/v4/llm/chat'

export const httpTransport: Transport = {
  async stream(body, signal) {
    const res = await api<Response>(CHAT, { method: 'POST', body, kind: 'stream', signal })
    if (!res.body) throw new Error('空的流式应答')
    return res.body
  },
  plain: (body, signal) => api<PlainAnswer>(CHAT, { method: 'POST', body, signal }),
}

export const MIN_MODELS = 2
export const MAX_MODELS = 4

export function newColumn(model: string): Column {
  return { model, provider: '', content: '', state: 'running', error: '' }
}

function fail(col: Column, e: unknown) {
  col.state = 'error'
  col.error = errorText(e)
}

// Runs one column to its end; never throws.
export async function runColumn(col: Column, prompt: string, stream: boolean, t: Transport, signal?: AbortSignal) {
  const body: ChatBody = { model: col.model, messages: [{ role: 'user', content: prompt }], stream }
  try {
    if (!stream) {
      const a = await t.plain(body, signal)
      col.content = a.content ?? ''
      col.provider = a.provider ?? ''
      col.input_tokens = a.input_tokens
      col.output_tokens = a.output_tokens
      col.state = 'done'
      return
    }
    const bytes = await t.stream(body, signal)
    await readFrames(bytes, (f) => {
      if (col.state !== 'running') return
      if (f.kind === 'end') {
        col.state = 'done'
        return
      }
      const d = f.data
      if (typeof d.error === 'string') {
        col.state = 'error'
        col.error = d.error
        return
      }
      if (typeof d.content === 'string') col.content += d.content
      if (typeof d.provider === 'string' && d.provider) col.provider = d.provider
      if (d.done === true) col.state = 'done'
    })
    // A stream that closed without its end marker still ended.
    if (col.state === 'running') col.state = 'done'
  } catch (e) {
    fail(col, e)
  }
}

// Starts every column at once; resolves when all have ended.
export async function compare(cols: Column[], prompt: string, stream: boolean, t: Transport, signal?: AbortSignal) {
  await Promise.all(cols.map((c) => runColumn(c, prompt, stream, t, signal)))
}
