import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import App from './App.vue'
import { createAppRouter, toSignIn } from './router'
import { setAuthLostHandler } from './api/http'
import { finishPendingSignIn } from './api/signin'
import { startLiveEvents } from './live'
import { installCrashReporter } from './crash/reporter'
import { startShell } from './shell/boot'
import './styles/index.css'

async function boot() {
  // Installed first, so a failure while booting is reported too.
  const crashes = installCrashReporter()

  // A sign-in cut off between the cloud login and the local exchange is
  // finished before the first route is chosen.
  await finishPendingSignIn()

  const app = createApp(App)
  app.config.errorHandler = (err) => {
    console.error(err)
    crashes.report(err)
  }
  app.use(createPinia())
  app.use(ElementPlus, { locale: zhCn })
  const router = createAppRouter()
  setAuthLostHandler(() => toSignIn(router))
  app.use(router)
  startLiveEvents()
  startShell()
  app.mount('#app')
}

void boot()
