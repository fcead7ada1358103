// The files attached to the message being written. Each file uploads on
// its own; a refused one stays as a failed chip with the server's text
// while the others go on. Only uploaded files go with the message.

import { reactive } from 'vue'
import type { UploadedFile } from './api'

export type ChipState = 'uploading' | 'done' | 'failed'

export interface Chip {
  key: number
  name: string
  size: number
  isImage: boolean
  state: ChipState
  error: string
  file?: UploadedFile
  preview: string // object URL of an uploaded image, else ''
}

export type Uploader = (file: File) => Promise<{ files: UploadedFile[] }>
export type BlobReader = (id: string) => Promise<Blob>

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`
  return `${(n / 1024 / 1024).toFixed(1)} MB`
}

export class AttachmentList {
  readonly chips: Chip[] = reactive([])
  private next = 1

  constructor(
    private readonly upload: Uploader,
    private readonly readBlob?: BlobReader,
    private readonly objectURL: (b: Blob) => string = (b) => URL.createObjectURL(b),
    private readonly revokeURL: (u: string) => void = (u) => URL.revokeObjectURL(u),
  ) {}

  get busy(): boolean {
    return this.chips.some((c) => c.state === 'uploading')
  }

  // What the chat request carries: the uploaded files only.
  get attachments(): Array<{ id: string; name: string }> {
    return this.chips.filter((c) => c.state === 'done' && c.file).map((c) => ({ id: c.file!.id, name: c.file!.name }))
  }

  add(files: Iterable<File>): Promise<void> {
    const runs: Promise<void>[] = []
    for (const f of files) {
      this.chips.push({
        key: this.next++,
        name: f.name,
        size: f.size,
        isImage: f.type.startsWith('image/'),
        state: 'uploading',
        error: '',
        preview: '',
      })
      // The reactive copy, so state changes reach the view.
      runs.push(this.run(this.chips[this.chips.length - 1], f))
    }
    return Promise.all(runs).then(() => undefined)
  }

  private async run(chip: Chip, f: File) {
    try {
      const r = await this.upload(f)
      const saved = r?.files?.[0]
      if (!saved) throw new Error('上传失败')
      if (!this.chips.includes(chip)) return
      chip.file = saved
      chip.size = saved.size ?? chip.size
      chip.state = 'done'
      if (chip.isImage && this.readBlob) {
        try {
          const blob = await this.readBlob(saved.id)
          if (this.chips.includes(chip)) chip.preview = this.objectURL(blob)
        } catch {
          // No preview; the file is still attached.
        }
      }
    } catch (e) {
      if (!this.chips.includes(chip)) return
      chip.state = 'failed'
      chip.error = e instanceof Error ? e.message : String(e)
    }
  }

  remove(key: number) {
    const at = this.chips.findIndex((c) => c.key === key)
    if (at < 0) return
    const [c] = this.chips.splice(at, 1)
    if (c.preview) this.revokeURL(c.preview)
  }

  clear() {
    for (const c of this.chips) if (c.preview) this.revokeURL(c.preview)
    this.chips.splice(0)
  }
}
