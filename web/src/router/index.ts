import { createRouter, createWebHistory, type RouteRecordRaw, type Router, type RouterHistory } from 'vue-router'
import AppLayout from '@/layout/AppLayout.vue'
import LoginView from '@/views/LoginView.vue'
import NotFoundView from '@/views/NotFoundView.vue'
import PendingView from '@/views/PendingView.vue'
import { menuGroups } from '@/pages/registry'
import { tokens } from '@/api/tokens'

function pageRoutes(): RouteRecordRaw[] {
  return menuGroups.flatMap((group) =>
    group.pages.map((page) => ({
      path: page.path,
      name: page.name,
      component: page.view ?? PendingView,
      meta: { title: page.title, group: group.title },
    })),
  )
}

export function createAppRouter(history: RouterHistory = createWebHistory()): Router {
  const router = createRouter({
    history,
    routes: [
      // Always the sign-in card, signed in or not, and never a token lost.
      { path: '/login', name: 'login', component: LoginView, meta: { public: true } },
      { path: '/', component: AppLayout, children: pageRoutes() },
      { path: '/:pathMatch(.*)*', name: 'not-found', component: NotFoundView, meta: { public: true } },
    ],
  })
  router.beforeEach((to) => {
    if (to.meta.public || tokens.access()) return true
    return { path: '/login', query: { redirect: to.fullPath } }
  })
  return router
}

// Where the page goes when its sign-in is lost: /login with the way back.
export function toSignIn(router: Router) {
  const current = router.currentRoute.value
  if (current.name === 'login') return
  router.replace({ path: '/login', query: { redirect: current.fullPath } })
}
