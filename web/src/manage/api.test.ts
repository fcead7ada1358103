import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/api/http'
import { catalogData, profileApi, profileData } from './api'

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

afterEach(() => vi.unstubAllGlobals())

const view = { profile: 'minimal', toolset_allowlist: ['core', 'search', 'goal'], toolset_blocklist: null, active_tool_count: 7 }

describe('profile and catalogue answers (outside the envelope)', () => {
  it('reads {code: 0, data} and refuses anything else with its message', () => {
    expect(profileData({ code: 0, data: view })).toEqual(view)
    expect(() => profileData({ code: -1, message: 'save failed: disk full' })).toThrow('save failed: disk full')
    // An envelope-shaped answer is not a profile answer.
    expect(() => profileData({ data: view, request_id: 'r', code: 40001, message: 'x' })).toThrow(ApiError)
    expect(() => profileData(undefined)).toThrow(ApiError)
  })

  it.each([
    ['tools and total', { tools: [{ name: 'a', description: '' }], total: 1 }, 1, 1],
    ['no source: tools without total', { tools: [] }, 0, 0],
    ['total counts even when tools are cut', { tools: [{ name: 'a', description: '' }], total: 5 }, 1, 5],
    ['not an object', null, 0, 0],
  ])('catalogue: %s', (_, body, n, total) => {
    const c = catalogData(body)
    expect(c.tools).toHaveLength(n)
    expect(c.total).toBe(total)
  })

  it('switches through the route and shows a refusal as the server wrote it', async () => {
    const calls: { url: string; body: unknown }[] = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const body = init.body ? JSON.parse(String(init.body)) : undefined
      calls.push({ url, body })
      if (url === '/api/v4/profile/switch') {
        return body.profile ? json(200, { code: 0, data: { ...view, profile: body.profile } }) : json(400, { code: -1, message: "Key: 'Profile' Error" })
      }
      if (url === '/api/v4/tools/catalog') return json(200, { tools: [{ name: 'web_search', description: 'd', toolset: 'search', tags: null }], total: 1 })
      return json(404, { code: 404, message: 'not found' })
    })
    expect((await profileApi.switchTo('minimal')).profile).toBe('minimal')
    expect(calls[0].body).toEqual({ profile: 'minimal' })
    await expect(profileApi.switchTo('')).rejects.toThrow("Key: 'Profile' Error")
    expect((await profileApi.catalog()).total).toBe(1)
    await expect(profileApi.get()).rejects.toMatchObject({ notMounted: true })
  })
})
