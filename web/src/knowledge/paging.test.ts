import { describe, expect, it } from 'vitest'
import { PAGE_SIZES, firstQuery, withKeyword, withPage, withPageSize } from './paging'

describe('document list query', () => {
  it('offers the sizes 10, 20 and 50 and starts on the first page of 10', () => {
    expect([...PAGE_SIZES]).toEqual([10, 20, 50])
    expect(firstQuery()).toEqual({ page: 1, page_size: 10, keyword: '' })
  })

  it('goes back to the first page on a new keyword or page size', () => {
    const on3 = withPage(firstQuery(), 3)
    expect(withKeyword(on3, '  合同 ')).toEqual({ page: 1, page_size: 10, keyword: '合同' })
    expect(withPageSize(on3, 50)).toEqual({ page: 1, page_size: 50, keyword: '' })
    // choosing the size already shown keeps the page
    expect(withPageSize(on3, 10).page).toBe(3)
  })

  it('refuses sizes and pages it does not offer', () => {
    const q = withPageSize(firstQuery(), 20)
    expect.soft(withPageSize(q, 500).page_size).toBe(20)
    expect.soft(withPageSize(q, 0).page_size).toBe(20)
    expect.soft(withPage(q, 0).page).toBe(1)
    expect.soft(withPage(q, -2).page).toBe(1)
  })
})
