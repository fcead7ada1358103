import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import { createAppRouter } from '@/router'
import LoginView from './LoginView.vue'

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

async function mountAt(path: string) {
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  const wrapper = mount(LoginView, { global: { plugins: [createPinia(), ElementPlus, router] }, attachTo: document.body })
  return { router, wrapper }
}

async function submit(wrapper: Awaited<ReturnType<typeof mountAt>>['wrapper'], user: string, password: string) {
  await wrapper.find('input[type="text"]').setValue(user)
  await wrapper.find('input[type="password"]').setValue(password)
  await wrapper.find('.login-btn').trigger('click')
  await flushPromises()
  // Signing in ends on the chat page, whose code loads on first use.
  await vi.waitFor(() => expect(wrapper.find('.login-btn').classes()).not.toContain('is-loading'), { timeout: 10_000 })
}

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
})
afterEach(() => vi.unstubAllGlobals())

describe('login view', () => {
  beforeEach(() => {
    vi.stubGlobal('fetch', async (input: string, init: RequestInit) => {
      const body = JSON.parse(String(init.body))
      if (input === '/api/v1/account/login') {
        return body.password === 'pw'
          ? json(200, { account_id: 'acc-1', username: 'alice', access_token: 'c', refresh_token: 'cr' })
          : json(401, { detail: '用户名或密码错误' })
      }
      return json(200, { data: { access_token: 'a', refresh_token: 'r' }, code: 0 })
    })
  })

  it.each([
    ['/login?redirect=/llms', '/llms'],
    ['/login?redirect=//elsewhere.example/x', '/'],
    ['/login?redirect=https://elsewhere.example', '/'],
    ['/login?redirect=/login', '/'],
    ['/login', '/'],
  ])('from %s goes to %s once signed in', async (from, to) => {
    const { router, wrapper } = await mountAt(from)
    await submit(wrapper, 'alice', 'pw')
    expect(router.currentRoute.value.path).toBe(to)
    wrapper.unmount()
  })

  it('shows the refusal and stays; the switch adds the e-mail field', async () => {
    const { router, wrapper } = await mountAt('/login')
    await submit(wrapper, 'alice', 'wrong')
    expect(wrapper.find('.login-error').text()).toContain('用户名或密码错误')
    expect(router.currentRoute.value.path).toBe('/login')

    expect(wrapper.find('input[type="email"]').exists()).toBe(false)
    await wrapper.find('.login-switch .el-link').trigger('click')
    expect(wrapper.find('input[type="email"]').exists()).toBe(true)
    expect(wrapper.find('.login-error').exists()).toBe(false)
    expect(wrapper.find('.login-btn').text()).toBe('注册')
    wrapper.unmount()
  })
})
