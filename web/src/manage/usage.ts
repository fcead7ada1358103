// What the account page shows of the usage list's sync time and of the
// cost series.

import type { TrendAnswer, UsagePage } from './api'

export type SyncedAt =
  | { kind: 'no-account'; text: string }
  | { kind: 'never'; text: string }
  | { kind: 'at'; text: string; at: string }

// The list answers synced_at in three ways: without a cloud account it
// has no paging and an empty time; with one, an empty time means the
// local copy was never synced; else the time of the data shown.
export function syncedAtOf(page: Pick<UsagePage, 'synced_at'> & { page?: number }): SyncedAt {
  if (page.page === undefined && !page.synced_at) return { kind: 'no-account', text: '未登录账户，暂无用量' }
  if (!page.synced_at) return { kind: 'never', text: '尚未同步' }
  return { kind: 'at', text: `同步于 ${formatTime(page.synced_at)}`, at: page.synced_at }
}

// An RFC 3339 time in the reader's local time; other texts as they are.
export function formatTime(t: string): string {
  const d = new Date(t)
  if (!t || Number.isNaN(d.getTime())) return t
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}

export const NO_COST_DATA = '暂无成本数据'

// The points the chart draws. A sample series (mock true) is not data:
// nothing of it is drawn.
export function chartPoints(trend: TrendAnswer | null | undefined): { date: string; cost: number }[] {
  if (!trend || trend.mock) return []
  return (trend.items ?? []).map((p) => ({ date: p.date, cost: Number(p.cost) || 0 }))
}
