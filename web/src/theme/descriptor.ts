// A theme pushed by the backend ("theme.updated") reaches the page only
// through the page's own custom properties, set one by one with
// setProperty, and only in the forms the backend's validation admits:
// hex colours, CSS lengths and safe font families. A value of any other
// form is skipped, so nothing from the event can reach a style sheet.

export interface ThemeDescriptor {
  name?: string
  mode?: string
  primary?: string
  accent?: string
  background?: string
  surface?: string
  text?: string
  font?: string
  radius?: string
  style_keywords?: string[]
}

const HEX = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/
const LENGTH = /^\d+(\.\d+)?(px|rem|em|%)$/
const INJECTION = ['url(', '@import', '<script', 'expression', ';', '}']
const SAFE_FONTS = [
  'sans-serif',
  'serif',
  'monospace',
  'system-ui',
  'cursive',
  'fantasy',
  'pingfang sc',
  'microsoft yahei',
  'simsun',
  'simhei',
  'heiti',
  'songti',
  'kaiti',
  'wenquanyi',
  'noto',
]
const FONT_ASCII = /^[a-zA-Z0-9 \-_,.'()&+/!?:#]$/

export const isHexColor = (v: string) => HEX.test(v)
export const isCSSLength = (v: string) => LENGTH.test(v.trim())
const hasInjection = (v: string) => INJECTION.some((p) => v.toLowerCase().includes(p))

// ASCII limited to letters, digits, the blank and a little punctuation;
// other characters pass except controls and the line separators.
function plainText(v: string): boolean {
  for (const ch of v) {
    const cp = ch.codePointAt(0) ?? 0
    if (cp < 0x80) {
      if (!FONT_ASCII.test(ch)) return false
    } else if (cp <= 0x9f || cp === 0x2028 || cp === 0x2029) {
      return false
    }
  }
  return true
}

export function isSafeFont(v: string): boolean {
  if (!plainText(v) || hasInjection(v)) return false
  const lower = v.trim().toLowerCase()
  return SAFE_FONTS.some((f) => lower.includes(f))
}

// The page's properties each descriptor key may set.
export const THEME_PROPERTIES = {
  primary: '--tovarin-primary',
  accent: '--tovarin-accent',
  background: '--tovarin-background',
  surface: '--tovarin-surface',
  text: '--tovarin-text',
  font: '--tovarin-font',
  radius: '--tovarin-radius',
} as const

type PropertyKey = keyof typeof THEME_PROPERTIES

function accepted(key: PropertyKey, value: string): boolean {
  switch (key) {
    case 'font':
      return isSafeFont(value)
    case 'radius':
      return !hasInjection(value) && isCSSLength(value)
    default:
      return isHexColor(value)
  }
}

// Sets the accepted values; returns the keys applied. The mode, when
// "light" or "dark", is returned for the theme switch to apply.
export function applyThemeDescriptor(
  d: unknown,
  style: Pick<CSSStyleDeclaration, 'setProperty'> = document.documentElement.style,
): { applied: PropertyKey[]; mode: 'light' | 'dark' | null } {
  const applied: PropertyKey[] = []
  if (typeof d !== 'object' || d === null) return { applied, mode: null }
  const rec = d as Record<string, unknown>
  for (const key of Object.keys(THEME_PROPERTIES) as PropertyKey[]) {
    const value = rec[key]
    if (typeof value !== 'string' || value === '' || !accepted(key, value)) continue
    style.setProperty(THEME_PROPERTIES[key], key === 'radius' ? value.trim() : value)
    applied.push(key)
  }
  const mode = rec.mode === 'light' || rec.mode === 'dark' ? rec.mode : null
  return { applied, mode }
}
