import { describe, expect, it } from 'vitest'
import { renderMarkdown, StreamingMarkdown } from './markdown'

function dom(html: string): HTMLElement {
  const d = document.createElement('div')
  d.innerHTML = html
  return d
}

// Whether any element carries an event handler or a script-bearing address.
function unsafe(root: HTMLElement): string[] {
  const found: string[] = []
  for (const el of Array.from(root.querySelectorAll('*'))) {
    if (['SCRIPT', 'IFRAME', 'SVG', 'svg', 'OBJECT', 'EMBED', 'STYLE', 'MATH', 'math'].includes(el.tagName)) found.push(el.tagName)
    for (const a of Array.from(el.attributes)) {
      if (/^on/i.test(a.name)) found.push(`${el.tagName}[${a.name}]`)
      if (['href', 'src', 'xlink:href', 'action'].includes(a.name) && !/^(https?:|mailto:|#)/i.test(a.value.trim())) {
        found.push(`${el.tagName}[${a.name}=${a.value}]`)
      }
    }
  }
  return found
}

describe('renderMarkdown', () => {
  it.each([
    ['script', '<script>alert(1)</script>hi'],
    ['event handler', '<img src="https://x/y.png" onerror="alert(1)"><div onclick="alert(1)">x</div>'],
    ['javascript link (markdown)', '[点我](javascript:alert(1))'],
    ['javascript link (html, mixed case, entity)', '<a href="JaVaScRiPt:alert(1)">a</a><a href="jav&#x09;ascript:alert(1)">b</a>'],
    ['data link', '[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)<img src="data:image/svg+xml,<svg onload=alert(1)>">'],
    ['iframe', '<iframe src="https://evil.example"></iframe>'],
    ['svg', '<svg><script>alert(1)</script><a xlink:href="javascript:alert(1)"><circle r="9"/></a></svg>'],
    ['svg onload', '<svg onload="alert(1)"></svg>'],
    ['form', '<form action="javascript:alert(1)"><button formaction="javascript:alert(1)">x</button></form>'],
    ['style', '<p style="background:url(javascript:alert(1))">x</p><style>*{}</style>'],
  ])('%s leaves nothing live', (_name, input) => {
    expect(unsafe(dom(renderMarkdown(input)))).toEqual([])
  })

  it('renders Markdown and gives links rel noopener', () => {
    const root = dom(renderMarkdown('# 标题\n\n**粗** `code`\n\n[站点](https://example.com)'))
    expect(root.querySelector('h1')?.textContent).toBe('标题')
    expect(root.querySelector('strong')?.textContent).toBe('粗')
    const a = root.querySelector('a')!
    expect(a.getAttribute('href')).toBe('https://example.com')
    expect(a.getAttribute('rel')).toContain('noopener')
  })
})

describe('StreamingMarkdown', () => {
  const whole =
    '# 标题\n\n第一段，**粗**。\n\n```js\nconst a = 1\n\nconst b = 2\n```\n\n第二段 [链接](https://example.com)。\n\n> 引用\n\n末尾'
  const flat = (html: string) => html.replace(/\s+/g, '')

  it('renders a text fed in pieces as the whole would be, never cutting inside a code fence', () => {
    for (const size of [1, 3, 7, 50]) {
      const md = new StreamingMarkdown()
      for (let at = size; at < whole.length + size; at += size) {
        md.update(whole.slice(0, at))
        for (const b of md.blocks) expect((b.match(/<pre>/g) ?? []).length).toBe((b.match(/<\/pre>/g) ?? []).length)
      }
      expect(flat(md.blocks.join('') + md.tail)).toBe(flat(renderMarkdown(whole)))
      expect(md.blocks.length).toBeGreaterThan(1)
      // The fenced code is one block, blank line and all.
      expect(md.blocks.some((b) => b.includes('const a = 1') && b.includes('const b = 2'))).toBe(true)
    }
  })

  it('starts over when the text changes other than by growing', () => {
    const md = new StreamingMarkdown()
    md.update('甲\n\n乙\n\n丙')
    md.update('丁\n\n戊')
    expect(md.restarts).toBe(1)
    expect(flat(md.blocks.join('') + md.tail)).toBe(flat(renderMarkdown('丁\n\n戊')))
  })
})
