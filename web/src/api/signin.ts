// Signing in: first to the cloud account through the backend's account
// proxy, then exchanging the cloud token for this backend's own pair.

import { api, refreshHub } from './http'
import { tokens, type CloudAccount, type LocalPair } from './tokens'

export interface Credentials {
  username: string
  password: string
  email?: string
}

interface LocalLoginData extends LocalPair {
  user?: { username?: string; account_id?: string }
}

// The local exchange: POST /api/v1/auth/login with the stored cloud token.
export async function exchangeCloudToken(): Promise<void> {
  const account = tokens.account()
  const data = await api<LocalLoginData>('/api/v1/auth/login', {
    method: 'POST',
    body: { username: account?.username ?? '', hub_token: tokens.hubAccess() },
  })
  tokens.setLocal(data)
}

// Cloud login or sign-up, then the exchange. The cloud pair is stored as
// soon as the proxy answers, so a page left before the exchange finishes
// it on its next load.
export async function signIn(creds: Credentials, mode: 'login' | 'signup'): Promise<void> {
  const body =
    mode === 'login'
      ? { username: creds.username, password: creds.password }
      : { username: creds.username, password: creds.password, email: creds.email ?? '' }
  const reply = await api<CloudAccount>(`/api/v1/account/${mode}`, { method: 'POST', body })
  tokens.setCloud(reply ?? {}, creds.username)
  await exchangeCloudToken()
}

// On load, before routing: a cloud pair without a local pair is a sign-in
// cut off between its two steps. A cloud token the backend refuses is
// renewed once and tried again; failures leave the page signed out.
export async function finishPendingSignIn(): Promise<boolean> {
  if (!tokens.pendingExchange()) return false
  try {
    await exchangeCloudToken()
    return true
  } catch {
    if (!(await refreshHub())) return false
    try {
      await exchangeCloudToken()
      return true
    } catch {
      return false
    }
  }
}

// POST /api/v1/auth/logout, then every token is forgotten, whatever the
// backend answered.
export async function signOut(): Promise<void> {
  try {
    await api('/api/v1/auth/logout', { method: 'POST' })
  } catch {
    // Logout revokes nothing on the backend; forgetting is what counts.
  }
  tokens.clearAll()
}
