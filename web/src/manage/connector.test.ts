import { describe, expect, it } from 'vitest'
import { configView, resolveClientConfig } from './connector'

const readme = [
  'Intro',
  '```json',
  '{ not json',
  '```',
  '```json',
  '{"mcpServers": {"amap": {"command": "npx", "args": ["-y", 3, "@amap/mcp"], "env": {"AMAP_KEY": "", "N": 1}}}}',
  '```',
].join('\n')

describe('connector client configuration', () => {
  it.each([
    [
      'server configuration named by its mcpServers key',
      { name: 'detail', server_config: '{"mcpServers":{"fs":{"command":"npx","args":["a","b"]}}}', readme: '' },
      { Name: 'fs', Transport: 'stdio', Command: 'npx', Args: ['a', 'b'], URL: '' },
    ],
    [
      'type and url without a name take the detail name',
      { name: 'detail', server_config: [{ type: 'sse', url: 'http://127.0.0.1:1/sse' }] },
      { Name: 'detail', Transport: 'sse', URL: 'http://127.0.0.1:1/sse' },
    ],
    [
      'an unusable server configuration falls through to the README',
      { name: 'amap-detail', server_config: { mcpServers: { x: { headers: {} } } }, readme },
      { Name: 'amap-detail', Transport: 'stdio', Command: 'npx', Args: ['-y', '@amap/mcp'] },
    ],
  ])('%s', (_, detail, want) => {
    expect(resolveClientConfig(detail)).toMatchObject(want)
  })

  it('gives none without configuration or snippet', () => {
    expect(resolveClientConfig({ name: 'n', server_config: 'null', readme: '' })).toBeNull()
  })

  it('lets the user value win and shows header names only', () => {
    const cfg = resolveClientConfig({ name: 'amap', readme }, { AMAP_KEY: 'secret-value' })!
    expect(cfg.Headers).toEqual({ AMAP_KEY: 'secret-value' })
    const shown = JSON.stringify(configView(cfg))
    expect(shown).not.toContain('secret-value')
    expect(Object.keys(configView(cfg))).toEqual(['Name', 'Transport', 'Command', 'Args', 'URL', 'Headers', 'Timeout'])
    expect(configView(cfg).Headers).toEqual(['AMAP_KEY'])
  })
})
