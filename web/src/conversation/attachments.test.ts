import { describe, expect, it } from 'vitest'
import { ApiError } from '@/api/http'
import { AttachmentList } from './attachments'

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((a, b) => {
    resolve = a
    reject = b
  })
  return { promise, resolve, reject }
}

const file = (name: string, type = 'text/plain', body = 'abc') => new File([body], name, { type })

describe('AttachmentList', () => {
  it('uploads each file alone; a refused part fails with its text while the others attach', async () => {
    const pending = new Map<string, ReturnType<typeof deferred<{ files: Array<{ id: string; name: string; size: number }> }>>>()
    const list = new AttachmentList((f) => {
      const d = deferred<{ files: Array<{ id: string; name: string; size: number }> }>()
      pending.set(f.name, d)
      return d.promise
    })
    const done = list.add([file('a.txt'), file('big.bin')])
    expect(list.chips.map((c) => c.state)).toEqual(['uploading', 'uploading'])
    expect(list.busy).toBe(true)
    expect(list.attachments).toEqual([])

    pending.get('a.txt')!.resolve({ files: [{ id: 'f1', name: 'a.txt', size: 3 }] })
    pending.get('big.bin')!.reject(new ApiError(413, '文件 big.bin 超过单文件上限 10 字节'))
    await done

    expect(list.chips.map((c) => [c.name, c.state, c.error])).toEqual([
      ['a.txt', 'done', ''],
      ['big.bin', 'failed', '文件 big.bin 超过单文件上限 10 字节'],
    ])
    expect(list.busy).toBe(false)
    expect(list.attachments).toEqual([{ id: 'f1', name: 'a.txt' }])
  })

  it('a chip removed while uploading stays gone and is never sent', async () => {
    const d = deferred<{ files: Array<{ id: string; name: string; size: number }> }>()
    const list = new AttachmentList(() => d.promise)
    const done = list.add([file('a.txt')])
    list.remove(list.chips[0].key)
    d.resolve({ files: [{ id: 'f1', name: 'a.txt', size: 3 }] })
    await done
    expect(list.chips).toEqual([])
    expect(list.attachments).toEqual([])
  })

  it('previews an uploaded image from its blob and frees the address on removal', async () => {
    const revoked: string[] = []
    const read: string[] = []
    const list = new AttachmentList(
      async (f) => ({ files: [{ id: 'img1', name: f.name, size: f.size }] }),
      async (id) => {
        read.push(id)
        return new Blob(['png'])
      },
      () => 'blob:preview-1',
      (u) => revoked.push(u),
    )
    await list.add([file('p.png', 'image/png'), file('n.txt')])
    expect(read).toEqual(['img1'])
    expect(list.chips.map((c) => c.preview)).toEqual(['blob:preview-1', ''])
    list.remove(list.chips[0].key)
    expect(revoked).toEqual(['blob:preview-1'])
  })
})
