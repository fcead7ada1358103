import { beforeEach, describe, expect, it } from 'vitest'
import { applyThemeDescriptor, isSafeFont } from './descriptor'
import bootSource from '../../theme-boot.js?raw'

function runBoot() {
  new Function(bootSource)()
}

describe('theme boot', () => {
  beforeEach(() => {
    localStorage.clear()
    document.documentElement.className = ''
  })

  it.each([
    ['dark', true],
    ['light', false],
    [null, false],
  ])('stored %s gives dark=%s', (value, dark) => {
    if (value) localStorage.setItem('tovarin_theme', value)
    runBoot()
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
  })
})

describe('theme descriptor', () => {
  function apply(d: unknown) {
    const set: Record<string, string> = {}
    const result = applyThemeDescriptor(d, { setProperty: (k: string, v: string | null) => void (set[k] = v ?? '') })
    return { set, ...result }
  }

  it('sets the page properties of the accepted forms only', () => {
    const { set, mode } = apply({
      mode: 'dark',
      primary: '#3366FF',
      accent: 'red',
      background: '#fff',
      surface: '#12345',
      text: '#000;}body{display:none',
      font: 'Inter, sans-serif',
      radius: ' 8px ',
    })
    expect(set).toEqual({
      '--tovarin-primary': '#3366FF',
      '--tovarin-background': '#fff',
      '--tovarin-font': 'Inter, sans-serif',
      '--tovarin-radius': '8px',
    })
    expect(mode).toBe('dark')
  })

  it.each([
    ['sans-serif', true],
    ['PingFang SC', true],
    ['思源黑体, noto', true],
    ['Comic Sans', false],
    ['noto"; x', false],
    ['noto\u2028', false],
    ['noto<b>', false],
    ['noto}', false],
    ['url(noto)', false],
  ])('font %j safe=%s', (font, safe) => {
    expect(isSafeFont(font)).toBe(safe)
  })

  it.each([['8 px'], ['8'], ['calc(1px)'], ['1px;']])('radius %j is ignored', (radius) => {
    expect(apply({ radius }).applied).toEqual([])
  })

  it('ignores what is not a descriptor', () => {
    expect(apply(null).applied).toEqual([])
    expect(apply({ primary: 42, mode: 'Dark' })).toMatchObject({ applied: [], mode: null })
  })
})
