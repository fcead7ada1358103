import { describe, expect, it } from 'vitest'
import { ApiError } from '@/api/http'
import { compare, newColumn, type ChatBody, type PlainAnswer, type Transport } from './compare'

function bytes(text: string): ReadableStream<Uint8Array> {
  const enc = new TextEncoder()
  return new ReadableStream({
    start(c) {
      // cut in the middle of a frame, as the network may
      const b = enc.encode(text)
      c.enqueue(b.slice(0, 7))
      c.enqueue(b.slice(7))
      c.close()
    },
  })
}

const frame = (o: unknown) => `data: ${JSON.stringify(o)}\n\n`

function transport(streams: Record<string, () => Promise<ReadableStream<Uint8Array>>>, plains: Record<string, () => Promise<PlainAnswer>> = {}): Transport {
  return {
    stream: (b: ChatBody) => streams[b.model](),
    plain: (b: ChatBody) => plains[b.model](),
  }
}

describe('model comparison', () => {
  it('ends each streamed column on its own: one fails, one finishes', async () => {
    // "slow" finishes only after "bad" has failed
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const cols = [newColumn('good'), newColumn('bad'), newColumn('slow')]
    const t = transport({
      good: async () => bytes(frame({ content: '你好', done: false, provider: 'p1' }) + frame({ content: '！', done: true, provider: 'p1' }) + 'data: [DONE]\n\n'),
      bad: async () => {
        try {
          return bytes(frame({ content: '半', done: false, provider: 'p2' }) + frame({ error: 'upstream 502' }))
        } finally {
          release()
        }
      },
      slow: async () => {
        await gate
        return bytes(frame({ content: 'late', done: false, provider: 'p3' }))
      },
    })
    await compare(cols, 'hi', true, t)
    expect(cols.map((c) => [c.state, c.content, c.provider, c.error])).toEqual([
      ['done', '你好！', 'p1', ''],
      ['error', '半', 'p2', 'upstream 502'],
      // closed without an end marker: ended all the same
      ['done', 'late', 'p3', ''],
    ])
    expect(cols[0].input_tokens).toBeUndefined()
  })

  it('marks a column whose call is refused and keeps the plain answer with its tokens', async () => {
    const cols = [newColumn('a'), newColumn('b')]
    const t = transport({}, {
      a: async () => ({ content: '4', model: 'a', provider: 'fake', input_tokens: 12, output_tokens: 1 }),
      b: async () => {
        throw new ApiError(500, 'LLM 调用失败: boom')
      },
    })
    await compare(cols, '2+2', false, t)
    expect(cols[0]).toMatchObject({ state: 'done', content: '4', provider: 'fake', input_tokens: 12, output_tokens: 1 })
    expect(cols[1]).toMatchObject({ state: 'error', error: 'LLM 调用失败: boom' })
  })

  it('ignores pieces after a column has ended', async () => {
    const cols = [newColumn('x')]
    await compare(cols, 'q', true, transport({
      x: async () => bytes(frame({ content: 'a', done: true, provider: 'p' }) + frame({ content: 'zzz', done: false, provider: 'other' })),
    }))
    expect(cols[0]).toMatchObject({ state: 'done', content: 'a', provider: 'p' })
  })
})
