// Measures the chat page on a long streamed answer and a long conversation:
// a 200 KB Markdown answer in 2,000 chunks from the fake model through the
// backend into the page (main-thread time per network read and per render
// frame, median and 95th percentile; the time from the last chunk to the
// settled view), then the opening of a conversation of 1,000 messages.
// Run by bench/web_chat.sh; prints one JSON report and writes it under
// web-artifacts/ of the build folder.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, it } from 'vitest'
import { ARTIFACTS, USER, type World, signInAnyway, startWorld } from '../harness'

const CHUNKS = 2000
const ANSWER_BYTES = 200 * 1024
const TURNS_FOR_1000 = 500

// A Markdown answer of about 200 KB: headings, lists, code, emphasis.
function longAnswer(): string {
  const parts: string[] = []
  let n = 0
  for (let i = 1; n < ANSWER_BYTES; i++) {
    const block = `## 第 ${i} 节\n\n这是一段**加粗**和*斜体*混合的说明文字，包含 \`code\` 与[链接](https://example.com/${i})。\n\n- 要点 ${i}.1\n- 要点 ${i}.2\n\n\`\`\`js\nconsole.log(${i})\n\`\`\`\n\n`
    parts.push(block)
    n += Buffer.byteLength(block)
  }
  return parts.join('')
}

let world: World
let base: string

beforeAll(async () => {
  world = await startWorld('chatbench', {
    accounts: [USER],
    turns: [{ match: '长答案', steps: [{ text: longAnswer(), chunks: CHUNKS, delay_ms: 1 }] }],
  })
  base = world.backend.base
})

afterAll(async () => {
  await world?.close()
})

const pct = (xs: number[], p: number) => {
  if (xs.length === 0) return 0
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]
}
const round = (x: number) => Math.round(x * 100) / 100

// Installed before the page's own scripts: times the work each network read
// of a stream starts (up to the end of its task) and each animation frame's
// callbacks.
function probe() {
  const w = window as unknown as { __reads: number[]; __frames: number[]; __lastRead: number }
  w.__reads = []
  w.__frames = []
  w.__lastRead = 0
  const read = ReadableStreamDefaultReader.prototype.read
  ReadableStreamDefaultReader.prototype.read = function (this: ReadableStreamDefaultReader) {
    return read.call(this).then((r: ReadableStreamReadResult<unknown>) => {
      if (!r.done) {
        const t0 = performance.now()
        w.__lastRead = t0
        const ch = new MessageChannel()
        ch.port1.onmessage = () => w.__reads.push(performance.now() - t0)
        ch.port2.postMessage(0)
      }
      return r
    })
  } as typeof read
  const raf = window.requestAnimationFrame.bind(window)
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      const t0 = performance.now()
      cb(t)
      w.__frames.push(performance.now() - t0)
    })
}

it('long answer and long conversation', async () => {
  const page = await world.browser.newPage()
  await page.setViewport({ width: 1280, height: 800 })
  await signInAnyway(page, world)
  await page.evaluateOnNewDocument(probe)
  await page.goto(`${base}/`)
  await page.waitForSelector('.chat-page .message-input textarea')
  await page.type('.message-input textarea', '长答案')
  await page.click('.send-button')
  await page.waitForFunction(
    () => {
      const all = document.querySelectorAll('.chat-message.role-assistant')
      return all.length > 0 && all[all.length - 1].getAttribute('data-status') === 'done'
    },
    { timeout: 300_000, polling: 'raf' },
  )
  // Settled: the rendered text no longer changes over two frames.
  const stream = await page.evaluate(async () => {
    const w = window as unknown as { __reads: number[]; __frames: number[]; __lastRead: number }
    const body = () => document.querySelector('.chat-message.role-assistant:last-child .markdown-body')?.textContent?.length ?? 0
    const frame = () => new Promise((r) => requestAnimationFrame(r))
    let last = -1
    for (;;) {
      await frame()
      const n = body()
      if (n === last) break
      last = n
    }
    return { reads: w.__reads, frames: w.__frames, settledMs: performance.now() - w.__lastRead, textChars: last }
  })

  // A conversation of 1,000 messages (500 turns), then opened afresh.
  const token = await page.evaluate(() => localStorage.getItem('tovarin_access_token'))
  const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }
  const conv = (await (await fetch(`${base}/api/v1/chat/conversations`, { method: 'POST', headers, body: '{"title":"千条消息"}' })).json()) as {
    data: { id: string }
  }
  const id = conv.data.id
  for (let i = 0; i < TURNS_FOR_1000; i++) {
    const res = await fetch(`${base}/api/v1/chat`, {
      method: 'POST',
      headers,
      body: JSON.stringify({ message: `第 ${i} 条`, conversation_id: id, tools_enabled: false, request_id: crypto.randomUUID() }),
    })
    await res.text()
  }
  const opens: number[] = []
  for (let i = 0; i < 5; i++) {
    await page.goto(`${base}/dashboard`)
    const t0 = Date.now()
    await page.goto(`${base}/?c=${id}`)
    await page.waitForFunction(() => document.querySelectorAll('.chat-message').length >= 50, { timeout: 60_000 })
    opens.push(Date.now() - t0)
  }

  const report = {
    answer: { bytes: ANSWER_BYTES, chunks: CHUNKS, reads: stream.reads.length, text_chars: stream.textChars },
    per_read_ms: { median: round(pct(stream.reads, 50)), p95: round(pct(stream.reads, 95)), max: round(pct(stream.reads, 100)) },
    per_frame_ms: { count: stream.frames.length, median: round(pct(stream.frames, 50)), p95: round(pct(stream.frames, 95)), max: round(pct(stream.frames, 100)) },
    last_chunk_to_settled_ms: round(stream.settledMs),
    open_1000_messages_ms: { median: pct(opens, 50), worst: Math.max(...opens) },
  }
  console.log(JSON.stringify(report, null, 2))
  mkdirSync(ARTIFACTS, { recursive: true })
  writeFileSync(join(ARTIFACTS, 'web-chat.json'), JSON.stringify(report, null, 2))
})
