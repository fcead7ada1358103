import { describe, expect, it } from 'vitest'
import { chartPoints, syncedAtOf } from './usage'

describe('usage list sync time', () => {
  it.each([
    ['no cloud account: no paging, empty time', { items: [], total: 0, synced_at: '' }, 'no-account'],
    ['local copy never synced', { items: [], total: 0, page: 1, page_size: 30, synced_at: '' }, 'never'],
    ['time of the data shown', { items: [], total: 0, page: 1, page_size: 30, synced_at: '2025-03-01T09:30:00+08:00' }, 'at'],
  ])('%s', (_, page, kind) => {
    const s = syncedAtOf(page)
    expect(s.kind).toBe(kind)
    if (s.kind === 'at') expect(s.text).toMatch(/^同步于 2025-03-0[12] \d\d:30:00$/)
  })
})

describe('cost series', () => {
  it('draws stored points and never a sample series', () => {
    const items = [
      { date: '2025-03-06', cost: 0 },
      { date: '2025-03-07', cost: 36 },
    ]
    expect(chartPoints({ items, days: 2, mock: false })).toEqual(items)
    expect(chartPoints({ items, days: 2, mock: true })).toEqual([])
    expect(chartPoints(null)).toEqual([])
  })
})
