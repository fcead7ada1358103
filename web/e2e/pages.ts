// The self-test's page list: what the backend's browser self-test opens,
// in its order, and the element each page must show.

import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'puppeteer-core'

export interface PageRow {
  num: number
  name: string
  path: string
  selector: string
}

export const PAGE_ROWS: PageRow[] = [
  { num: 1, name: '登录页渲染', path: '/login', selector: '.login-card' },
  { num: 2, name: '登录表单', path: '/login', selector: '.login-form' },
  { num: 3, name: '登录-注册切换', path: '/login', selector: '.login-switch' },
  { num: 4, name: '登录成功-跳转聊天', path: '/', selector: '.chat-page' },
  { num: 5, name: '侧边栏渲染', path: '/', selector: '.sidebar-container' },
  { num: 6, name: '聊天→仪表盘', path: '/dashboard', selector: '.stat-card' },
  { num: 7, name: '聊天→知识库', path: '/knowledge', selector: '.el-card' },
  { num: 8, name: '系统管理→LLM', path: '/llms', selector: '.el-card' },
  { num: 9, name: '系统管理→用户', path: '/users', selector: '.el-card' },
  { num: 10, name: '系统管理→MCP', path: '/mcp', selector: '.el-card' },
  { num: 11, name: '系统管理→技能', path: '/skillhub', selector: '.el-card' },
  { num: 12, name: '系统管理→自动化', path: '/computer-use', selector: '.computer-use-page' },
  { num: 13, name: '数据管理→记忆', path: '/memory', selector: '.el-card' },
  { num: 14, name: '数据管理→待办', path: '/todo', selector: '.el-card' },
  { num: 15, name: '数据管理→活动', path: '/activity', selector: '.el-card' },
  { num: 16, name: '智能进化→进化', path: '/evolution', selector: '.el-card' },
  { num: 17, name: '智能进化→技能学习', path: '/skill-learning', selector: '.el-card' },
  { num: 18, name: '智能进化→多模型', path: '/multi-model', selector: '.el-card' },
  { num: 19, name: '安全运维→监控', path: '/monitoring', selector: '.el-card' },
  { num: 20, name: '安全运维→诊断', path: '/diagnosis', selector: '.el-card' },
  { num: 21, name: '外部集成→邮件', path: '/mail', selector: '.el-card' },
  { num: 22, name: '外部集成→日历', path: '/calendar', selector: '.el-card' },
  { num: 23, name: '暗色模式-仪表盘', path: '/dashboard', selector: '.stat-card' },
  { num: 24, name: '暗色模式-LLM', path: '/llms', selector: '.el-card' },
  { num: 25, name: '暗色模式-知识库', path: '/knowledge', selector: '.el-card' },
  { num: 26, name: '侧边栏折叠', path: '/dashboard', selector: '.sidebar-container' },
  { num: 27, name: '面包屑显示', path: '/dashboard', selector: '.breadcrumb' },
  { num: 28, name: '用户下拉菜单', path: '/dashboard', selector: '.user-chip' },
  { num: 29, name: 'TagsView 标签', path: '/dashboard', selector: '.tags-view' },
  { num: 30, name: 'Footer 显示', path: '/dashboard', selector: '.app-footer' },
]

// Rows whose page exists: each page added to the application adds its
// rows here, until all 30 are required.
export const REQUIRED_ROWS = new Set([1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 14, 15, 19, 20, 23, 24, 26, 27, 28, 29, 30])
// The knowledge, memory, evolution and integration pages.
for (const n of [7, 13, 16, 17, 18, 21, 22, 25]) REQUIRED_ROWS.add(n)

// The self-test's theme step, run on the page open before the navigation.
export function themeScript(row: PageRow): string {
  return row.name.includes('暗色')
    ? "document.documentElement.classList.add('dark'); localStorage.setItem('tovarin_theme','dark');"
    : "document.documentElement.classList.remove('dark'); localStorage.setItem('tovarin_theme','light');"
}

export interface RowResult {
  row: PageRow
  found: boolean
  ms: number // navigation start to the selector present
  screenshot: string
}

// Opens one row as the self-test does (theme first, then the page) and
// waits for its element, up to `waitMs`; saves a screenshot either way.
export async function visitRow(page: Page, base: string, row: PageRow, dir: string, waitMs: number): Promise<RowResult> {
  await page.evaluate(themeScript(row)).catch(() => {})
  const start = performance.now()
  await page.goto(base.replace(/\/+$/, '') + row.path)
  let found = true
  try {
    await page.waitForSelector(row.selector, { timeout: waitMs })
  } catch {
    found = false
  }
  const ms = performance.now() - start
  mkdirSync(dir, { recursive: true })
  const slug = row.path === '/' ? '-root' : row.path.replace(/[^a-z0-9]+/gi, '-')
  const screenshot = join(dir, `${String(row.num).padStart(2, '0')}${slug}.png`)
  await page.screenshot({ path: screenshot as `${string}.png` })
  return { row, found, ms, screenshot }
}
