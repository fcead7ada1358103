import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  EV_EXIT_REQUESTED,
  EV_TRAY_MINIMIZED,
  EV_UPDATE_AVAILABLE,
  EV_UPDATE_PROGRESS,
  SHELL_GLOBAL,
  findShellBridge,
  progressPercent,
  shellState,
  startShellAdapter,
  type ShellBridge,
  type ShellUi,
} from './adapter'

// A stand-in for the shell's interface: the six commands and the four
// events, with every command call recorded in order.
function standIn(answers: Record<string, unknown> = {}) {
  const calls: Array<{ cmd: string; args?: Record<string, unknown> }> = []
  const handlers = new Map<string, Array<(ev: { event: string; id: number; payload: unknown }) => void>>()
  const bridge: ShellBridge = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args })
      if (!['pick_folder', 'ack_exit', 'confirm_exit', 'decline_exit', 'apply_shell_update', 'check_shell_update'].includes(cmd)) {
        throw new Error(`command ${cmd} not found`)
      }
      return answers[cmd] ?? null
    },
    listen: (ev, fn) => {
      handlers.set(ev, [...(handlers.get(ev) ?? []), fn])
      // As the shell's interface does: the way to stop listening comes
      // once the shell has registered the listener.
      return Promise.resolve(() => handlers.set(ev, (handlers.get(ev) ?? []).filter((f) => f !== fn)))
    },
  }
  const emit = (ev: string, p: unknown = null) => (handlers.get(ev) ?? []).forEach((f, id) => f({ event: ev, id, payload: p }))
  return { bridge, calls, emit, handlers }
}

function deferred<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('shell adapter', () => {
  beforeEach(() => window.localStorage.clear())
  afterEach(() => {
    shellState.progress = null
  })

  it('acknowledges the exit request before asking, then answers with the decision', async () => {
    for (const [answer, command] of [
      [true, 'confirm_exit'],
      [false, 'decline_exit'],
    ] as const) {
      const s = standIn()
      const order: string[] = []
      const d = deferred<boolean>()
      const ui: ShellUi = {
        askExit: () => {
          order.push(`ask after ${s.calls.map((c) => c.cmd).join(',')}`)
          return d.promise
        },
        trayNote: () => {},
        offerUpdate: async () => false,
      }
      const a = startShellAdapter(s.bridge, ui)
      s.emit(EV_EXIT_REQUESTED)
      expect(order).toEqual(['ask after ack_exit'])
      d.resolve(answer)
      await flush()
      expect(s.calls.map((c) => c.cmd)).toEqual(['ack_exit', command])
      a.stop()
    }
  })

  it('leaves an unanswered question to the shell and acknowledges a repeated request without a second dialog', async () => {
    const s = standIn()
    const ask = vi.fn(() => new Promise<boolean>(() => {}))
    startShellAdapter(s.bridge, { askExit: ask, trayNote: () => {}, offerUpdate: async () => false })
    s.emit(EV_EXIT_REQUESTED)
    s.emit(EV_EXIT_REQUESTED)
    await flush()
    expect(ask).toHaveBeenCalledTimes(1)
    expect(s.calls.map((c) => c.cmd)).toEqual(['ack_exit', 'ack_exit'])
  })

  it('notes the tray only once, across loads', () => {
    const s = standIn()
    const note = vi.fn()
    const ui = { askExit: async () => false, trayNote: note, offerUpdate: async () => false }
    const a = startShellAdapter(s.bridge, ui)
    s.emit(EV_TRAY_MINIMIZED)
    s.emit(EV_TRAY_MINIMIZED)
    a.stop()
    const b = standIn()
    startShellAdapter(b.bridge, ui)
    b.emit(EV_TRAY_MINIMIZED)
    expect(note).toHaveBeenCalledTimes(1)
  })

  it('applies an accepted update with its url and sha256 and follows the progress events', async () => {
    const s = standIn()
    const a = startShellAdapter(s.bridge, { askExit: async () => false, trayNote: () => {}, offerUpdate: async () => true })
    s.emit(EV_UPDATE_AVAILABLE, { version: '2.0.0', current: '1.0.0', notes: '', url: 'https://h/x.exe', sha256: 'ab', forced: false })
    await flush()
    expect(s.calls).toEqual([{ cmd: 'apply_shell_update', args: { url: 'https://h/x.exe', sha256: 'ab' } }])

    const seen: Array<number | null> = []
    for (const p of [
      { downloaded: 0, total: 200, stage: 'downloading' },
      { downloaded: 100, total: 200, stage: 'downloading' },
      { downloaded: 5, total: 0, stage: 'downloading' },
      { downloaded: 1, total: 1, stage: 'verifying' },
    ]) {
      s.emit(EV_UPDATE_PROGRESS, p)
      seen.push(progressPercent(shellState.progress))
    }
    expect(seen).toEqual([0, 50, null, null])
    expect(shellState.progress?.stage).toBe('verifying')
    a.stop()
    await flush()
    expect(s.handlers.get(EV_UPDATE_PROGRESS)).toEqual([])
  })

  it('does not apply a declined update or a payload without its address', async () => {
    const s = standIn()
    const offer = vi.fn(async () => false)
    startShellAdapter(s.bridge, { askExit: async () => false, trayNote: () => {}, offerUpdate: offer })
    s.emit(EV_UPDATE_AVAILABLE, { version: '2.0.0' })
    s.emit(EV_UPDATE_AVAILABLE, { url: 'https://h/x.exe', sha256: 'ab' })
    await flush()
    expect(offer).toHaveBeenCalledTimes(1)
    expect(s.calls).toEqual([])
  })

  it('checks for updates and picks folders on demand', async () => {
    const s = standIn({ check_shell_update: { status: 'up_to_date', current: '1.0.0', latest: '1.0.0', notes: '', message: '已是最新' } })
    const a = startShellAdapter(s.bridge, { askExit: async () => false, trayNote: () => {}, offerUpdate: async () => false })
    expect((await a.checkUpdate()).message).toBe('已是最新')
    expect(await a.pickFolder()).toBeNull()
  })

  it('finds the interface only when the shell injected it', () => {
    expect(findShellBridge({})).toBeNull()
    expect(findShellBridge({ [SHELL_GLOBAL]: { invoke: 1 } })).toBeNull()
    const b = standIn().bridge
    expect(findShellBridge({ [SHELL_GLOBAL]: b })).toBe(b)
  })
})
