// Starts the shell adapter with the page's dialogs when the page runs
// inside the desktop shell; does nothing in a plain browser.

import { ElMessageBox, ElNotification } from 'element-plus'
import { findShellBridge, setShellAdapter, startShellAdapter, type ShellAdapter } from './adapter'

export function startShell(): ShellAdapter | null {
  const bridge = findShellBridge()
  if (!bridge) return null
  const adapter = startShellAdapter(bridge, {
    async askExit() {
      try {
        await ElMessageBox.confirm('确定要退出 Tovarin 吗？', '退出', {
          confirmButtonText: '退出',
          cancelButtonText: '取消',
          type: 'warning',
        })
        return true
      } catch {
        return false
      }
    },
    trayNote() {
      ElNotification({ title: 'Tovarin', message: '窗口已最小化到托盘，程序仍在后台运行', type: 'info' })
    },
    async offerUpdate(p) {
      try {
        await ElMessageBox.confirm(p.notes || `新版本 ${p.version}（当前 ${p.current}）`, `发现新版本 ${p.version}`, {
          confirmButtonText: '立即更新',
          cancelButtonText: '稍后',
          type: 'info',
        })
        return true
      } catch {
        return false
      }
    },
  })
  setShellAdapter(adapter)
  return adapter
}
