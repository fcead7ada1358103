import { describe, expect, it } from 'vitest'
import { applyEvent, emptyMessage, endTurn, mergeUpdate, needsReplay, newTurn, parseToolCalls, type TurnState } from './turn'

function run(events: Array<Record<string, unknown> | '[DONE]'>): TurnState {
  const t = newTurn('req-1', emptyMessage())
  for (const ev of events) {
    if (ev === '[DONE]') endTurn(t)
    else applyEvent(t, ev)
  }
  return t
}

const start = { type: 'turn_start', request_id: 'req-1', session_id: 's1', message_id: 'u1', assistant_message_id: 'a1', status: 'pending' }

describe('turn state over the event catalogue', () => {
  it('a function-calling turn: chunks, reasoning, a tool card, notes, caution, done with its figures', () => {
    const t = run([
      { type: 'heartbeat' },
      start,
      { type: 'reasoning', content: '想一想' },
      { type: 'chunk', content: '## 标题\n', provider: 'fc_loop_stream', done: false },
      { type: 'tool_start', tool_call_id: 'c1', tool_name: 'file', params: '{"action":"delete"}' },
      { type: 'approval_required', approval_id: 'ap1' },
      { type: 'tool_end', tool_call_id: 'c1', tool_name: 'file', result: '已删除' },
      { type: 'tool_end', tool_call_id: 'c9', tool_name: 'spawn_worker', result: '已派发' },
      { type: 'task_dispatched', task_id: 't1', tool_call_id: 'c9', message: '已收到任务，正在执行…' },
      { type: 'chunk', content: '正文', provider: 'fc_loop_stream', done: false },
      { type: 'ai_caution', reason: '可能有误' },
      { type: 'unknown_kind', content: 'x' },
      { type: 'done', content: '## 标题\n正文', reasoning: '想一想', rounds: 2, tool_call_count: 1,
        token_usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
        warnings: [{ type: 'w', detail: 'd', round: 1, recoverable: true }],
        tool_stagnations: [{ tool_name: 'file', stage: 's', failures: 3, last_error: 'e' }] },
      '[DONE]',
    ])
    expect(t.sessionId).toBe('s1')
    expect(t.answer).toMatchObject({ id: 'a1', request_id: 'req-1', status: 'done', content: '## 标题\n正文', reasoning: '想一想' })
    expect(t.answer.tools).toEqual([
      { id: 'c1', name: 'file', params: '{"action":"delete"}', result: '已删除', running: false },
      { id: 'c9', name: 'spawn_worker', params: '', result: '已派发', running: false },
    ])
    expect(t.answer.notes).toEqual(['已收到任务，正在执行…'])
    expect(t.answer.cautions).toEqual(['可能有误'])
    expect(t.answer.stats).toMatchObject({ total_tokens: 15, rounds: 2, tool_call_count: 1 })
    expect(t.answer.stats?.warnings).toHaveLength(1)
    expect(t.answer.stats?.stagnations).toHaveLength(1)
    expect(t.ended).toBe(true)
    expect(needsReplay(t)).toBe(false)
  })

  it('the plain path ends on its error without the end marker; the text is shown as given', () => {
    const t = run([start, { type: 'chunk', content: '半', provider: 'p', done: false }, { type: 'error', content: '模型服务暂不可用，请稍后再试' }])
    expect(t.ended).toBe(true)
    expect(t.answer).toMatchObject({ status: 'failed', error: '模型服务暂不可用，请稍后再试', content: '半' })
  })

  it('replays: a finished turn replays done, an unfinished one is followed live', () => {
    const finished = run([{ type: 'heartbeat' }, { type: 'done', content: '旧答案', request_id: 'req-1', status: 'cancelled', idempotent: true }, '[DONE]'])
    expect(finished.replayed).toBe(true)
    expect(finished.answer).toMatchObject({ status: 'cancelled', content: '旧答案' })
    expect(finished.answer.stats).toBeUndefined()

    const running = run([{ type: 'heartbeat' }, { type: 'turn_in_progress', content: '进行', request_id: 'req-1', status: 'streaming' }, '[DONE]'])
    expect(running.following).toBe(true)
    expect(running.answer).toMatchObject({ status: 'streaming', content: '进行' })
    expect(needsReplay(running)).toBe(false)
  })

  it('a stream broken before the end asks for one replay', () => {
    const t = run([start, { type: 'chunk', content: '一半' }])
    expect(needsReplay(t)).toBe(true)
  })
})

describe('final-state rule', () => {
  it.each([
    // [stored status, content, update, expected status, expected content]
    ['cancelled', 'abc', { status: 'streaming', content: 'abcdef' }, 'cancelled', 'abc'],
    ['done', 'abcdef', { status: 'done', content: 'abc' }, 'done', 'abcdef'],
    ['done', 'abc', { status: 'failed' }, 'done', 'abc'],
    ['cancelled', 'ab', { status: 'cancelled', content: 'abcd' }, 'cancelled', 'abcd'],
    ['streaming', 'abcdef', { status: 'streaming', content: 'abc' }, 'streaming', 'abcdef'],
    ['streaming', 'abc', { status: 'streaming', content: 'abcdef' }, 'streaming', 'abcdef'],
    ['streaming', 'abcdef', { status: 'done', content: 'abc' }, 'done', 'abc'],
    ['pending', '', { status: 'failed' }, 'failed', ''],
  ] as const)('%s %j + %j -> %s %j', (status, content, update, wantStatus, wantContent) => {
    const m = emptyMessage({ status, content })
    mergeUpdate(m, update)
    expect([m.status, m.content]).toEqual([wantStatus, wantContent])
  })

  it('chunks after a final state are dropped', () => {
    const t = run([start, { type: 'chunk', content: 'a' }])
    mergeUpdate(t.answer, { status: 'cancelled', content: 'a' })
    applyEvent(t, { type: 'chunk', content: 'b' })
    expect([t.answer.status, t.answer.content]).toEqual(['cancelled', 'a'])
  })
})

describe('stored tool calls', () => {
  it.each([
    ['', []],
    ['not json', []],
    ['{"id":"x"}', []],
    ['[1, null, "x"]', []],
    ['[{"id":"c1","name":"file","args":{"path":"/a"},"result":"ok","success":true}]',
      [{ id: 'c1', name: 'file', params: '{"path":"/a"}', result: 'ok', running: false, success: true, error: undefined }]],
  ])('%j', (text, want) => {
    expect(parseToolCalls(text)).toEqual(want)
  })
})
