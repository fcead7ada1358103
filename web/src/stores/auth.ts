import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { tokens } from '@/api/tokens'
import { signIn, signOut, type Credentials } from '@/api/signin'

// The signed-in state as the views see it. The identity route names every
// user "admin", so the name shown is the cloud account's, from its login.
export const useAuthStore = defineStore('auth', () => {
  const access = ref(tokens.access())
  const account = ref(tokens.account())
  tokens.onLocalChange(() => {
    access.value = tokens.access()
    account.value = tokens.account()
  })

  const signedIn = computed(() => access.value !== '')
  const displayName = computed(() => account.value?.username || account.value?.account_id || '')

  async function login(creds: Credentials, mode: 'login' | 'signup') {
    await signIn(creds, mode)
  }

  async function logout() {
    await signOut()
  }

  return { access, account, signedIn, displayName, login, logout }
})
