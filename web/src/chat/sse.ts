// Reads the chat turn's event stream from the bytes of a fetch answer.
// Bytes arrive cut anywhere, also inside a multi-byte character or inside
// the "data: " prefix; comments (the padding after every frame) are
// skipped. A frame is one JSON object, or the end marker.

export type Frame = { kind: 'event'; data: Record<string, unknown> } | { kind: 'end' }

export class FrameReader {
  private decoder = new TextDecoder('utf-8')
  private buf = ''

  // Feeds bytes; returns the frames completed by them, in order.
  push(bytes: Uint8Array): Frame[] {
    this.buf += this.decoder.decode(bytes, { stream: true })
    return this.drain()
  }

  // The end of the body: a last frame without its blank line still counts.
  finish(): Frame[] {
    this.buf += this.decoder.decode()
    const frames = this.drain()
    if (this.buf.trim() !== '') {
      const f = parseBlock(this.buf)
      if (f) frames.push(f)
    }
    this.buf = ''
    return frames
  }

  private drain(): Frame[] {
    const frames: Frame[] = []
    if (this.buf.includes('\r')) this.buf = this.buf.replace(/\r\n?/g, '\n')
    let at: number
    while ((at = this.buf.indexOf('\n\n')) >= 0) {
      const block = this.buf.slice(0, at)
      this.buf = this.buf.slice(at + 2)
      const f = parseBlock(block)
      if (f) frames.push(f)
    }
    return frames
  }
}

function parseBlock(block: string): Frame | null {
  const data: string[] = []
  for (const line of block.split('\n')) {
    if (line === '' || line.startsWith(':')) continue
    if (line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5))
  }
  if (data.length === 0) return null
  const text = data.join('\n')
  if (text.trim() === '[DONE]') return { kind: 'end' }
  try {
    const v = JSON.parse(text) as unknown
    if (typeof v === 'object' && v !== null && !Array.isArray(v)) return { kind: 'event', data: v as Record<string, unknown> }
  } catch {
    // A frame that is not JSON is not an event.
  }
  return null
}

// Reads a whole answer body, handing each frame over as it completes.
export async function readFrames(body: ReadableStream<Uint8Array>, onFrame: (f: Frame) => void): Promise<void> {
  const reader = new FrameReader()
  const r = body.getReader()
  for (;;) {
    const { value, done } = await r.read()
    if (done) break
    for (const f of reader.push(value)) onFrame(f)
  }
  for (const f of reader.finish()) onFrame(f)
}
