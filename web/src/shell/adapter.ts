// The page's side of the desktop shell: the command interface the shell
// injects into its window (absent in a plain browser, where all of this
// stays off). It answers the shell's exit request, notes the move to the
// tray once, offers shell updates and follows their download, and gives
// the page the update check and the folder picker on demand.

import { reactive } from 'vue'

// The global under which the desktop shell injects its interface.
export const SHELL_GLOBAL = 'tovarinShell'

export type Unlisten = () => unknown

// What a listener receives: the event's name, the listener's id and the
// payload the shell sent.
export interface ShellEvent {
  event: string
  id: number
  payload: unknown
}

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (ev: ShellEvent) => void): Unlisten | Promise<Unlisten>
}

export const EV_EXIT_REQUESTED = 'tovarin:exit-requested'
export const EV_TRAY_MINIMIZED = 'tovarin:tray-minimized'
export const EV_UPDATE_AVAILABLE = 'shell:update-available'
export const EV_UPDATE_PROGRESS = 'shell:update-progress'

export interface UpdatePayload {
  version: string
  current: string
  notes: string
  url: string
  sha256: string
  forced: boolean
}

export interface UpdateProgress {
  downloaded: number
  total: number
  stage: string
}

export interface ShellCheckResult {
  status: 'up_to_date' | 'available' | 'failed' | string
  current: string
  latest: string
  notes: string
  message: string
}

// What the adapter asks of the page's dialogs.
export interface ShellUi {
  // The user's answer to the exit question; a promise that never settles
  // leaves the decision to the shell's own time-out.
  askExit(): Promise<boolean>
  trayNote(): void
  offerUpdate(p: UpdatePayload): Promise<boolean>
}

export const TRAY_NOTE_KEY = 'tovarin_tray_note_shown'

// What the page shows of the shell: whether it runs inside it and the
// latest update download progress.
export const shellState = reactive<{ present: boolean; progress: UpdateProgress | null; updateError: string }>({
  present: false,
  progress: null,
  updateError: '',
})

// The download's share in whole percent; null for a stage event or an
// unknown size.
export function progressPercent(p: UpdateProgress | null): number | null {
  if (!p || p.stage !== 'downloading' || p.total <= 1) return null
  return Math.min(100, Math.floor((p.downloaded * 100) / p.total))
}

function asRecord(v: unknown): Record<string, unknown> {
  return typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {}
}

function asProgress(v: unknown): UpdateProgress {
  const r = asRecord(v)
  return { downloaded: Number(r.downloaded) || 0, total: Number(r.total) || 0, stage: String(r.stage ?? '') }
}

function asPayload(v: unknown): UpdatePayload | null {
  const r = asRecord(v)
  if (typeof r.url !== 'string' || typeof r.sha256 !== 'string') return null
  const text = (x: unknown) => (typeof x === 'string' ? x : '')
  return {
    version: text(r.version),
    current: text(r.current),
    notes: text(r.notes),
    url: r.url,
    sha256: r.sha256,
    forced: r.forced === true,
  }
}

export interface ShellAdapter {
  stop(): void
  checkUpdate(): Promise<ShellCheckResult>
  pickFolder(): Promise<string | null>
}

function readFlag(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === '1'
  } catch {
    return false
  }
}

function writeFlag(key: string) {
  try {
    window.localStorage.setItem(key, '1')
  } catch {
    // Shown again next time.
  }
}

export function startShellAdapter(bridge: ShellBridge, ui: ShellUi): ShellAdapter {
  shellState.present = true
  const unlisteners: Array<Unlisten | Promise<Unlisten>> = []
  let asking = false
  let updating = false

  const on = (event: string, fn: (payload: unknown) => void) =>
    unlisteners.push(bridge.listen(event, (ev) => fn(asRecord(ev).payload ?? null)))

  on(EV_EXIT_REQUESTED, () => {
    // The shell quits on its own unless it sees the acknowledgement within
    // about 1.4 s: it goes before anything else, even a second request
    // while the question is still open.
    void bridge.invoke('ack_exit').catch(() => {})
    if (asking) return
    asking = true
    void ui.askExit().then(
      (confirm) => {
        asking = false
        void bridge.invoke(confirm ? 'confirm_exit' : 'decline_exit').catch(() => {})
      },
      () => {
        asking = false
      },
    )
  })

  on(EV_TRAY_MINIMIZED, () => {
    if (readFlag(TRAY_NOTE_KEY)) return
    writeFlag(TRAY_NOTE_KEY)
    ui.trayNote()
  })

  on(EV_UPDATE_AVAILABLE, (payload) => {
    const p = asPayload(payload)
    if (!p || updating) return
    void ui.offerUpdate(p).then(async (yes) => {
      if (!yes) return
      updating = true
      shellState.updateError = ''
      try {
        await bridge.invoke('apply_shell_update', { url: p.url, sha256: p.sha256 })
      } catch (e) {
        shellState.updateError = e instanceof Error ? e.message : String(e)
      } finally {
        updating = false
      }
    })
  })

  on(EV_UPDATE_PROGRESS, (payload) => {
    shellState.progress = asProgress(payload)
  })

  return {
    stop() {
      for (const u of unlisteners) {
        if (typeof u === 'function') u()
        else void u.then((fn) => fn()).catch(() => {})
      }
      unlisteners.length = 0
      shellState.present = false
    },
    async checkUpdate() {
      const r = asRecord(await bridge.invoke('check_shell_update'))
      const text = (x: unknown) => (typeof x === 'string' ? x : '')
      return {
        status: text(r.status) || 'failed',
        current: text(r.current),
        latest: text(r.latest),
        notes: text(r.notes),
        message: text(r.message),
      }
    },
    async pickFolder() {
      const r = await bridge.invoke('pick_folder')
      return typeof r === 'string' && r !== '' ? r : null
    },
  }
}

// The shell's interface when the page runs inside the desktop shell.
export function findShellBridge(w: unknown = typeof window === 'undefined' ? undefined : window): ShellBridge | null {
  const b = asRecord(w)[SHELL_GLOBAL]
  const r = asRecord(b)
  return typeof r.invoke === 'function' && typeof r.listen === 'function' ? (b as ShellBridge) : null
}

let current: ShellAdapter | null = null

export function setShellAdapter(a: ShellAdapter | null) {
  current = a
}

// The running adapter, null outside the desktop shell.
export function shellAdapter(): ShellAdapter | null {
  return current
}
