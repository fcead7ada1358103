// The page's credentials, kept in local storage so a reload stays signed
// in: the local pair of this backend and the cloud account's pair, which
// the hub proxies need and which finishes a sign-in interrupted between
// the cloud login and the local exchange.

export const TokenKeys = {
  access: 'tovarin_access_token',
  refresh: 'tovarin_refresh_token',
  hubAccess: 'tovarin_hub_token',
  hubRefresh: 'tovarin_hub_refresh_token',
  account: 'tovarin_account',
} as const

export interface LocalPair {
  access_token: string
  refresh_token: string
}

// The cloud account as its login or sign-up reply names it.
export interface CloudAccount {
  account_id?: string
  username?: string
  email?: string
  access_token?: string
  refresh_token?: string
}

export interface AccountInfo {
  account_id: string
  username: string
  email: string
}

type Listener = () => void
const listeners = new Set<Listener>()

function get(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? ''
  } catch {
    return ''
  }
}

function put(key: string, value: string) {
  try {
    if (value) window.localStorage.setItem(key, value)
    else window.localStorage.removeItem(key)
  } catch {
    // Storage refused: the tokens live only as long as the page.
  }
}

export const tokens = {
  access: () => get(TokenKeys.access),
  refresh: () => get(TokenKeys.refresh),
  hubAccess: () => get(TokenKeys.hubAccess),
  hubRefresh: () => get(TokenKeys.hubRefresh),

  account(): AccountInfo | null {
    const raw = get(TokenKeys.account)
    if (!raw) return null
    try {
      return JSON.parse(raw) as AccountInfo
    } catch {
      return null
    }
  },

  // A cloud pair without a local pair: the exchange is still to be done.
  pendingExchange: () => !!get(TokenKeys.hubAccess) && !get(TokenKeys.access),

  setLocal(pair: LocalPair) {
    put(TokenKeys.access, pair.access_token)
    put(TokenKeys.refresh, pair.refresh_token)
    listeners.forEach((l) => l())
  },

  clearLocal() {
    put(TokenKeys.access, '')
    put(TokenKeys.refresh, '')
    listeners.forEach((l) => l())
  },

  // Stored the moment the cloud answers, before the local exchange.
  setCloud(reply: CloudAccount, typedName = '') {
    put(TokenKeys.hubAccess, reply.access_token ?? '')
    if (reply.refresh_token) put(TokenKeys.hubRefresh, reply.refresh_token)
    const info: AccountInfo = {
      account_id: reply.account_id ?? '',
      username: reply.username || typedName,
      email: reply.email ?? '',
    }
    put(TokenKeys.account, JSON.stringify(info))
  },

  setHubAccess(token: string) {
    put(TokenKeys.hubAccess, token)
  },

  clearAll() {
    for (const key of Object.values(TokenKeys)) put(key, '')
    listeners.forEach((l) => l())
  },

  // Called after the local pair changes (sign-in, refresh, sign-out).
  onLocalChange(listener: Listener): () => void {
    listeners.add(listener)
    return () => listeners.delete(listener)
  },
}
