// The live-event socket of this page load: open while signed in, renewed
// with the token, its events handed to the event store.

import { watch } from 'vue'
import { refreshLocal, wsURL } from '@/api/http'
import { tokens } from '@/api/tokens'
import { useEventStore } from '@/stores/events'
import { useThemeStore } from '@/stores/theme'
import { useAuthStore } from '@/stores/auth'
import { applyThemeDescriptor } from '@/theme/descriptor'
import { LiveSocket } from '@/ws/socket'

export function startLiveEvents(): LiveSocket {
  const events = useEventStore()
  const theme = useThemeStore()
  const auth = useAuthStore()
  const socket = new LiveSocket({
    url: wsURL,
    create: (url) => new WebSocket(url),
    onEvent: (ev) => events.dispatch(ev),
  })

  // The backend asks for a new sign-in: renew; the new token reconnects
  // the socket below, a failed renewal sends the page to /login (once,
  // through the handler of lost sign-ins).
  events.on('session.reauth', () => {
    void refreshLocal()
  })
  events.on('theme.updated', (d) => {
    const { mode } = applyThemeDescriptor(d)
    if (mode) theme.set(mode)
  })

  let lastToken = tokens.access()
  watch(
    () => auth.access,
    (token) => {
      if (!token) socket.stop()
      else if (token !== lastToken) {
        if (socket.running) socket.restart()
        else socket.start()
      }
      lastToken = token
    },
  )
  if (lastToken) socket.start()
  return socket
}
