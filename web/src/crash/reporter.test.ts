import { describe, expect, it } from 'vitest'
import { createCrashReporter, cutBytes, scrub, type CrashReport } from './reporter'

function reporter(max?: number) {
  const posted: CrashReport[] = []
  const r = createCrashReporter({
    post: async (b) => {
      posted.push(b)
      return { status: 202 }
    },
    appVersion: () => '1.2.3',
    platform: () => 'web/Linux',
    max,
  })
  return { r, posted }
}

describe('crash reporter', () => {
  it('sends exactly the relay keys, with the error as reason and stack', () => {
    const { r, posted } = reporter()
    const e = new TypeError('x is undefined')
    expect(r.report(e)).toBe(true)
    expect(Object.keys(posted[0]).sort()).toEqual(['app_version', 'platform', 'reason', 'source', 'stack'])
    expect(posted[0]).toMatchObject({ source: 'web', reason: 'TypeError: x is undefined', app_version: '1.2.3', platform: 'web/Linux' })
    expect(posted[0].stack).toContain('reporter.test')
  })

  it('reports a distinct error once and stops after the cap', () => {
    const { r, posted } = reporter(5)
    const same = new Error('boom')
    expect([r.report(same), r.report(same)]).toEqual([true, false])
    for (let i = 0; i < 10; i++) r.report(new Error(`fault ${i}`))
    expect(posted.map((p) => p.reason)).toEqual(['Error: boom', 'Error: fault 0', 'Error: fault 1', 'Error: fault 2', 'Error: fault 3'])
  })

  it('cuts long texts to 4 KB on a character boundary and removes credentials', () => {
    const { r, posted } = reporter()
    const e = new Error('汉'.repeat(3000))
    e.stack = 'x'.repeat(10_000)
    r.report(e)
    expect(new TextEncoder().encode(posted[0].reason).length).toBeLessThanOrEqual(4096)
    expect(posted[0].reason.endsWith('汉')).toBe(true)
    expect(posted[0].stack.length).toBe(4096)
    expect(cutBytes('abc', 2)).toBe('ab')

    const leaked = scrub('GET /ws?token=abc&x=1 Authorization: Bearer s3cr3t eyJhbGc.eyJzdWIi.sig')
    expect(leaked).not.toMatch(/abc|s3cr3t|eyJ/)
    expect(leaked).toContain('x=1')
  })

  it('survives a relay that fails', async () => {
    const r = createCrashReporter({ post: () => Promise.reject(new Error('down')), appVersion: () => '', platform: () => '' })
    expect(r.report('plain text')).toBe(true)
    await new Promise((res) => setTimeout(res, 0))
  })
})
