import { describe, expect, it } from 'vitest'
import type { ProfileView, ToolDef } from '@/manage/api'
import { toolEntry } from './tools'

const profile = (name: string): ProfileView => ({ profile: name, toolset_allowlist: null, toolset_blocklist: null, active_tool_count: 1 })
const email: ToolDef = { name: 'email', description: 'SMTP 邮件发送', toolset: 'productivity', tags: null }

describe('tool entry', () => {
  it('reads a listed tool from the catalogue', () => {
    expect(toolEntry('email', [email], profile('full'))).toEqual({
      name: 'email', listed: true, profile: 'full', description: 'SMTP 邮件发送', toolset: 'productivity', tags: [],
    })
  })

  it('shows a tool missing from the active profile as not listed, with nothing borrowed from other tools', () => {
    const calc: ToolDef = { name: 'calculator', description: 'calc', toolset: 'core', tags: ['math'] }
    expect(toolEntry('email', [calc], profile('minimal'))).toEqual({
      name: 'email', listed: false, profile: 'minimal', description: '', toolset: '', tags: [],
    })
  })
})
