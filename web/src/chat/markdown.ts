// Markdown of answers, reasoning and tool output to HTML that is safe to
// show: everything the model or a tool wrote is untrusted. Marked renders,
// DOMPurify keeps only plain document markup; links keep web and mail
// addresses only and open apart from this page.

import DOMPurify from 'dompurify'
import { Marked } from 'marked'

const marked = new Marked({ gfm: true, breaks: true, async: false })

const purify = DOMPurify()

const SAFE_LINK = /^(?:https?:|mailto:|#)/i

purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') ?? ''
    if (!SAFE_LINK.test(href.trim())) node.removeAttribute('href')
    else {
      node.setAttribute('rel', 'noopener noreferrer')
      node.setAttribute('target', '_blank')
    }
  }
  if (node.tagName === 'IMG') {
    const src = node.getAttribute('src') ?? ''
    if (!/^https?:/i.test(src.trim())) node.removeAttribute('src')
  }
})

const CONFIG = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'iframe', 'frame', 'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'svg', 'math', 'link', 'meta', 'base'],
  FORBID_ATTR: ['style', 'srcset', 'action', 'formaction'],
  ALLOW_DATA_ATTR: false,
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
  ADD_ATTR: ['target'],
}

// Sanitised HTML of a Markdown text.
export function renderMarkdown(text: string): string {
  if (!text) return ''
  const html = marked.parse(text) as string
  return purify.sanitize(html, CONFIG) as string
}

// Renders a growing text without re-rendering what is done: the text up to
// the last blank line outside a code fence is cut into finished blocks,
// each rendered once; only the unfinished tail is rendered again as it
// grows. A text that changes other than by growing starts over.
export class StreamingMarkdown {
  private source = ''
  private stableEnd = 0
  readonly blocks: string[] = []
  tail = ''
  // Counts the restarts, so a view knows its blocks were replaced.
  restarts = 0

  update(text: string): void {
    if (!text.startsWith(this.source.slice(0, this.stableEnd))) {
      this.stableEnd = 0
      this.blocks.length = 0
      this.restarts++
    }
    this.source = text
    const cut = finishedUpTo(text, this.stableEnd)
    if (cut > this.stableEnd) {
      this.blocks.push(renderMarkdown(text.slice(this.stableEnd, cut)))
      this.stableEnd = cut
    }
    this.tail = renderMarkdown(text.slice(this.stableEnd))
  }
}

// The end of the last blank line after `from` with every code fence
// before it closed, or `from` when there is none.
function finishedUpTo(text: string, from: number): number {
  let best = from
  let open = false
  let at = from
  for (;;) {
    const fence = text.indexOf('```', at)
    const blank = text.indexOf('\n\n', at)
    if (blank < 0) return best
    if (fence >= 0 && fence < blank) {
      open = !open
      at = fence + 3
      continue
    }
    if (!open) best = blank + 2
    at = blank + 2
  }
}
