// Settings of a connector: the names its schema asks for, and the
// NAME=VALUE lines of the custom form.

export function envNames(schema: unknown): string[] {
  let v = schema
  if (typeof v === 'string') {
    try {
      v = v.trim() ? JSON.parse(v) : null
    } catch {
      return []
    }
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return []
  const rec = v as Record<string, unknown>
  const props = rec.properties
  if (typeof props === 'object' && props !== null && !Array.isArray(props)) return Object.keys(props)
  return Object.keys(rec).filter((k) => k !== 'type' && k !== 'required')
}

export function parseEnvLines(text: string): Record<string, string> {
  const out: Record<string, string> = {}
  for (const line of text.split('\n')) {
    const at = line.indexOf('=')
    if (at <= 0) continue
    const name = line.slice(0, at).trim()
    if (name) out[name] = line.slice(at + 1).trim()
  }
  return out
}
