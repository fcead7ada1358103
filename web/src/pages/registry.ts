// Every page of the application, in menu order. A page is a child route of
// the layout; `view` is its component, loaded when first opened. Pages not
// built yet show an empty view: give them a `view` here to add them.

import type { Component } from 'vue'

export interface PageEntry {
  path: string
  name: string
  title: string
  view?: () => Promise<Component | { default: Component }>
}

export interface MenuGroup {
  title: string
  icon: string
  pages: PageEntry[]
}

export const menuGroups: MenuGroup[] = [
  {
    title: '聊天',
    icon: 'ChatDotRound',
    pages: [
      { path: '/', name: 'chat', title: '聊天', view: () => import('@/views/chat/ChatView.vue') },
      { path: '/dashboard', name: 'dashboard', title: '仪表盘', view: () => import('@/views/overview/DashboardView.vue') },
      { path: '/knowledge', name: 'knowledge', title: '知识库', view: () => import('@/views/knowledge/KnowledgeView.vue') },
    ],
  },
  {
    title: '系统管理',
    icon: 'Setting',
    pages: [
      { path: '/llms', name: 'llms', title: 'LLM', view: () => import('@/views/manage/LlmsView.vue') },
      { path: '/users', name: 'users', title: '用户', view: () => import('@/views/manage/UsersView.vue') },
      { path: '/mcp', name: 'mcp', title: 'MCP', view: () => import('@/views/manage/McpView.vue') },
      { path: '/skillhub', name: 'skillhub', title: '技能', view: () => import('@/views/manage/SkillHubView.vue') },
      { path: '/computer-use', name: 'computer-use', title: '自动化', view: () => import('@/views/computer/ComputerUseView.vue') },
      { path: '/settings', name: 'settings', title: '设置', view: () => import('@/views/manage/SettingsView.vue') },
    ],
  },
  {
    title: '数据管理',
    icon: 'Files',
    pages: [
      { path: '/memory', name: 'memory', title: '记忆', view: () => import('@/views/knowledge/MemoryView.vue') },
      { path: '/todo', name: 'todo', title: '待办', view: () => import('@/views/work/TodoView.vue') },
      { path: '/activity', name: 'activity', title: '活动', view: () => import('@/views/work/ActivityView.vue') },
    ],
  },
  {
    title: '智能进化',
    icon: 'MagicStick',
    pages: [
      { path: '/evolution', name: 'evolution', title: '进化', view: () => import('@/views/evolution/EvolutionView.vue') },
      { path: '/skill-learning', name: 'skill-learning', title: '技能学习', view: () => import('@/views/evolution/SkillLearningView.vue') },
      { path: '/multi-model', name: 'multi-model', title: '多模型', view: () => import('@/views/compare/MultiModelView.vue') },
    ],
  },
  {
    title: '安全运维',
    icon: 'Monitor',
    pages: [
      { path: '/monitoring', name: 'monitoring', title: '监控', view: () => import('@/views/overview/MonitoringView.vue') },
      { path: '/diagnosis', name: 'diagnosis', title: '诊断', view: () => import('@/views/overview/DiagnosisView.vue') },
    ],
  },
  {
    title: '外部集成',
    icon: 'Connection',
    pages: [
      { path: '/mail', name: 'mail', title: '邮件', view: () => import('@/views/integration/MailView.vue') },
      { path: '/calendar', name: 'calendar', title: '日历', view: () => import('@/views/integration/CalendarView.vue') },
    ],
  },
]

// The group and page of a path, for the breadcrumb and the tags.
export function findPage(path: string): { group: MenuGroup; page: PageEntry } | null {
  for (const group of menuGroups) {
    const page = group.pages.find((p) => p.path === path)
    if (page) return { group, page }
  }
  return null
}
