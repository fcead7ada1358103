// The document list's query: the page, one of three page sizes and the
// keyword of the search box. A new keyword or page size starts again at the
// first page, which otherwise could lie past the end of the narrower list.

export const PAGE_SIZES = [10, 20, 50] as const
export type PageSize = (typeof PAGE_SIZES)[number]

export interface ListQuery {
  page: number
  page_size: PageSize
  keyword: string
}

export function firstQuery(): ListQuery {
  return { page: 1, page_size: 10, keyword: '' }
}

export function withKeyword(q: ListQuery, keyword: string): ListQuery {
  return { ...q, keyword: keyword.trim(), page: 1 }
}

// A size not offered keeps the current one.
export function withPageSize(q: ListQuery, size: number): ListQuery {
  const chosen = (PAGE_SIZES as readonly number[]).includes(size) ? (size as PageSize) : q.page_size
  return { ...q, page_size: chosen, page: chosen === q.page_size ? q.page : 1 }
}

export function withPage(q: ListQuery, page: number): ListQuery {
  return { ...q, page: Number.isInteger(page) && page > 0 ? page : 1 }
}
