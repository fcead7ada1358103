// The page's own crash reports: an uncaught error goes to the backend's
// crash relay once per distinct error, at most a few per page load. The
// report carries only the error's name, message and stack (cut, with
// anything token-like removed) and the version and platform: never the
// user's text or credentials.

export const CRASH_ROUTE = '/api/v1/telemetry/crash'
export const MAX_REPORTS_PER_LOAD = 5
export const MAX_TEXT_BYTES = 4096

export interface CrashReport {
  source: 'web'
  reason: string
  stack: string
  app_version: string
  platform: string
}

// Cuts a text to at most max UTF-8 bytes without splitting a character.
export function cutBytes(text: string, max = MAX_TEXT_BYTES): string {
  const enc = new TextEncoder()
  if (enc.encode(text).length <= max) return text
  let bytes = 0
  let out = ''
  for (const ch of text) {
    const n = enc.encode(ch).length
    if (bytes + n > max) break
    bytes += n
    out += ch
  }
  return out
}

// Removes what may be a credential: bearer values, signed tokens and the
// values of secret-named query or key=value pairs.
export function scrub(text: string): string {
  return text
    .replace(/Bearer\s+[^\s"',]+/gi, 'Bearer [redacted]')
    .replace(/eyJ[\w-]+\.[\w-]+\.[\w-]+/g, '[redacted]')
    .replace(/\b(token|ticket|access_token|refresh_token|api_key|apikey|key|password|secret)=[^&\s"']+/gi, '$1=[redacted]')
}

function describe(err: unknown): { reason: string; stack: string } {
  if (err instanceof Error) {
    return { reason: `${err.name}: ${err.message}`, stack: err.stack ?? '' }
  }
  return { reason: typeof err === 'string' ? err : Object.prototype.toString.call(err), stack: '' }
}

export interface ReporterDeps {
  post: (report: CrashReport) => Promise<unknown>
  appVersion: () => string
  platform: () => string
  max?: number
}

export interface CrashReporter {
  report(err: unknown): boolean
}

export function createCrashReporter(deps: ReporterDeps): CrashReporter {
  const seen = new Set<string>()
  const max = deps.max ?? MAX_REPORTS_PER_LOAD
  let sent = 0
  return {
    report(err) {
      if (sent >= max) return false
      const d = describe(err)
      const reason = cutBytes(scrub(d.reason))
      const stack = cutBytes(scrub(d.stack))
      // The same fault thrown again (a loop, a repeated render) is one.
      const key = `${reason}\n${stack.split('\n').slice(0, 3).join('\n')}`
      if (seen.has(key)) return false
      seen.add(key)
      sent++
      const body: CrashReport = { source: 'web', reason, stack, app_version: deps.appVersion(), platform: deps.platform() }
      // The relay answers 202 whatever it did with the report; a report
      // that fails is not reported again.
      void deps.post(body).catch(() => {})
      return true
    },
  }
}

let appVersion = ''

// The backend's version as its health answer gives it.
export function setAppVersion(v: string) {
  appVersion = v
}

function browserPlatform(): string {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } }
  return `web/${nav.userAgentData?.platform || nav.platform || 'unknown'}`
}

function postReport(report: CrashReport): Promise<unknown> {
  return fetch(CRASH_ROUTE, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(report),
    keepalive: true,
  })
}

// Reports the window's uncaught errors and rejections, and returns the
// reporter for the application's own error handler.
export function installCrashReporter(target: Window = window): CrashReporter {
  const reporter = createCrashReporter({ post: postReport, appVersion: () => appVersion, platform: browserPlatform })
  target.addEventListener('error', (ev) => {
    reporter.report((ev as ErrorEvent).error ?? (ev as ErrorEvent).message)
  })
  target.addEventListener('unhandledrejection', (ev) => {
    reporter.report((ev as PromiseRejectionEvent).reason)
  })
  return reporter
}
