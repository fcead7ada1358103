import { describe, expect, it } from 'vitest'
import { FrameReader, type Frame } from './sse'

// The backend pads with 2,048 full stops; a short padding keeps the test of
// every cut position small, the long one is read once below.
const pad = ': ' + '.'.repeat(16) + '\n\n'
const fullPad = ': ' + '.'.repeat(2048) + '\n\n'
const heartbeat = 'data: {"type":"heartbeat"}\n\n'

// A recorded function-calling stream: heartbeat, turn start, a chunk with
// a character of four bytes and one of three, a frame without type, the
// end marker; each flushed frame followed by its padding comment.
const recorded =
  heartbeat + pad +
  'data: {"request_id":"r1","session_id":"s1","status":"pending","type":"turn_start"}\n\n' + pad +
  'data: {"content":"你好 😀 \\u003cb\\u003e","done":false,"provider":"fc_loop_stream","type":"chunk"}\n\n' + pad +
  'data: {"note":"no type here"}\n\n' + pad +
  'data: {"content":"a\\nb","type":"reasoning"}\n\n' + pad +
  'data: [DONE]\n\n' + pad

// The plain path ends on its error frame, with no end marker.
const plainError = heartbeat + pad + 'data: {"content":"模型服务暂不可用","type":"error"}\n\n' + pad

function readAll(text: string, cuts: number[]): Frame[] {
  const bytes = new TextEncoder().encode(text)
  const r = new FrameReader()
  const out: Frame[] = []
  let from = 0
  for (const c of [...cuts, bytes.length]) {
    out.push(...r.push(bytes.slice(from, c)))
    from = c
  }
  out.push(...r.finish())
  return out
}

describe('FrameReader', () => {
  it.each([
    ['function-calling stream', recorded],
    ['plain path ending on an error', plainError],
  ])('yields the same frames at every cut position: %s', (_name, text) => {
    const whole = readAll(text, [])
    const size = new TextEncoder().encode(text).length
    for (let cut = 1; cut < size; cut++) expect(readAll(text, [cut])).toEqual(whole)
  })

  it('reads the frames, skipping padding, keeping frames without type for the caller to drop', () => {
    const frames = readAll(recorded, [])
    expect(frames.map((f) => (f.kind === 'end' ? '[DONE]' : f.data.type ?? '(none)'))).toEqual([
      'heartbeat', 'turn_start', 'chunk', '(none)', 'reasoning', '[DONE]',
    ])
    const chunk = frames[2] as { kind: 'event'; data: Record<string, unknown> }
    expect(chunk.data.content).toBe('你好 😀 <b>')
    expect(readAll(plainError, []).at(-1)).toEqual({ kind: 'event', data: { content: '模型服务暂不可用', type: 'error' } })
    const padded = recorded.replaceAll(pad, fullPad)
    expect(readAll(padded, [1000, 2051, 2052, 2053, 5000])).toEqual(frames)
  })

  it('survives a byte-at-a-time feed through a multi-byte character', () => {
    const text = 'data: {"content":"😀€","type":"chunk"}\n\n'
    const n = new TextEncoder().encode(text).length
    expect(readAll(text, Array.from({ length: n - 1 }, (_, i) => i + 1))).toEqual(readAll(text, []))
  })
})
