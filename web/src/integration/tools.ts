// What the mail and calendar pages show: the tool's entry in the catalogue
// of the active profile, and the settings of the backend's environment the
// tool needs. The catalogue lists only the tools the active profile lets
// through, so a tool missing from it is one the profile leaves out.

import type { ProfileView, ToolDef } from '@/manage/api'

export interface ToolNeed {
  name: string
  required: boolean
  what: string
}

export interface IntegrationTool {
  tool: 'email' | 'calendar'
  title: string
  needs: ToolNeed[]
}

export const MAIL: IntegrationTool = {
  tool: 'email',
  title: '邮件',
  needs: [
    { name: 'SMTP_HOST', required: true, what: 'SMTP 服务器地址' },
    { name: 'SMTP_PORT', required: true, what: 'SMTP 端口' },
    { name: 'SMTP_FROM', required: true, what: '发件人地址' },
    { name: 'SMTP_USER', required: false, what: 'SMTP 用户名（与密码同时设置时登录）' },
    { name: 'SMTP_PASS', required: false, what: 'SMTP 密码' },
  ],
}

export const CALENDAR: IntegrationTool = {
  tool: 'calendar',
  title: '日历',
  needs: [
    { name: 'CALDAV_URL', required: true, what: 'CalDAV 日历集合地址' },
    { name: 'CALDAV_USER', required: false, what: 'CalDAV 用户名（与密码同时设置时使用基本认证）' },
    { name: 'CALDAV_PASS', required: false, what: 'CalDAV 密码' },
  ],
}

export interface ToolEntry {
  name: string
  // Whether the active profile lists the tool; without it the assistant
  // is not offered the tool.
  listed: boolean
  profile: string
  description: string
  toolset: string
  tags: string[]
}

export function toolEntry(name: string, catalog: ToolDef[], profile: ProfileView | null): ToolEntry {
  const def = catalog.find((t) => t.name === name)
  return {
    name,
    listed: def !== undefined,
    profile: profile?.profile ?? '',
    description: def?.description ?? '',
    toolset: def?.toolset ?? '',
    tags: def?.tags ?? [],
  }
}
