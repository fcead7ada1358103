// The client configuration that installing a catalogue connector derives
// from its detail: the structured server configuration when it names a
// command or an address, else the first usable json block of the README.
// Keys are the configuration's field names, as the backend writes them.
// Header values may be secrets: the view shows their names only.

export interface ClientConfig {
  Name: string
  Transport: string
  Command: string
  Args: string[] | null
  URL: string
  Headers: Record<string, string> | null
  Timeout: number
}

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)

function parseJSON(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

// The detail's server configuration: an object, or a list's first object,
// given as JSON text or as a value.
export function serverConfigOf(detail: Obj): Obj | null {
  let v = detail.server_config
  if (typeof v === 'string') v = v.trim() ? parseJSON(v) : undefined
  if (Array.isArray(v)) v = v[0]
  return isObj(v) ? v : null
}

function fill(cfg: ClientConfig, server: Obj, env: Record<string, string>) {
  if (typeof server.command === 'string') cfg.Command = server.command
  if (Array.isArray(server.args)) cfg.Args = server.args.filter((a): a is string => typeof a === 'string')
  if (typeof server.url === 'string') cfg.URL = server.url
  if (typeof server.transport === 'string' && server.transport) cfg.Transport = server.transport
  else if (typeof server.type === 'string' && server.type) cfg.Transport = server.type
  else if (cfg.Command) cfg.Transport = 'stdio'
  else if (cfg.URL) cfg.Transport = 'sse'
  const headers: Record<string, string> = {}
  if (isObj(server.env)) for (const [k, v] of Object.entries(server.env)) if (typeof v === 'string') headers[k] = v
  Object.assign(headers, env)
  cfg.Headers = headers
}

export function serverConfigToClientConfig(obj: Obj, env: Record<string, string>): ClientConfig {
  const cfg: ClientConfig = { Name: '', Transport: '', Command: '', Args: null, URL: '', Headers: null, Timeout: 0 }
  if (isObj(obj.mcpServers)) {
    for (const [name, server] of Object.entries(obj.mcpServers)) {
      if (!isObj(server)) continue
      cfg.Name = name
      fill(cfg, server, env)
      return cfg
    }
    return cfg
  }
  fill(cfg, obj, env)
  return cfg
}

export function extractConfigFromReadme(readme: string): Obj | null {
  if (!readme) return null
  const fence = /```json[ \t\r\f\v]*\n([\s\S]*?)\n```/g
  for (const m of readme.matchAll(fence)) {
    const parsed = parseJSON(m[1].trim())
    if (!isObj(parsed)) continue
    if (isObj(parsed.mcpServers)) {
      for (const server of Object.values(parsed.mcpServers)) {
        if (isObj(server) && ('command' in server || 'url' in server)) return server
      }
    }
    if ('command' in parsed) return parsed
  }
  return null
}

export function resolveClientConfig(detail: Obj, env: Record<string, string> = {}): ClientConfig | null {
  const name = typeof detail.name === 'string' ? detail.name : typeof detail.Name === 'string' ? detail.Name : ''
  const named = (cfg: ClientConfig) => ({ ...cfg, Name: cfg.Name || name })
  const server = serverConfigOf(detail)
  if (server) {
    const cfg = serverConfigToClientConfig(server, env)
    if (cfg.Command || cfg.URL) return named(cfg)
  }
  const readme = typeof detail.readme === 'string' ? detail.readme : typeof detail.Readme === 'string' ? detail.Readme : ''
  const snippet = extractConfigFromReadme(readme)
  if (!snippet) return null
  const cfg = serverConfigToClientConfig(snippet, env)
  return cfg.Command || cfg.URL ? named(cfg) : null
}

// The configuration as shown: every field under its own name, the header
// values replaced by their names' list.
export function configView(cfg: ClientConfig): Obj {
  return {
    Name: cfg.Name,
    Transport: cfg.Transport,
    Command: cfg.Command,
    Args: cfg.Args,
    URL: cfg.URL,
    Headers: cfg.Headers === null ? null : Object.keys(cfg.Headers),
    Timeout: cfg.Timeout,
  }
}
