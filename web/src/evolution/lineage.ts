// The version lineage of an evolved skill as a tree for el-tree. The answer
// lists the ancestors oldest first and ends with the skill itself; each
// generation hangs under its parent (by `parent_id`, else under the one
// before it). A parent id pointing outside the list, or into a loop,
// starts a root of its own instead of losing the node.

import type { EvolvedSkill, Lineage } from './api'

export interface LineageNode {
  id: string
  label: string
  current: boolean
  children: LineageNode[]
}

export function lineageTree(answer: Lineage): LineageNode[] {
  const chain = answer.lineage?.length ? answer.lineage : [answer.skill]
  const nodes = new Map<string, LineageNode>()
  const order: EvolvedSkill[] = []
  for (const s of chain) {
    if (nodes.has(s.id)) continue
    nodes.set(s.id, { id: s.id, label: `${s.name} (${s.status})`, current: s.id === answer.skill.id, children: [] })
    order.push(s)
  }
  const roots: LineageNode[] = []
  order.forEach((s, i) => {
    const node = nodes.get(s.id)!
    const parentId = s.parent_id || (i > 0 ? order[i - 1].id : '')
    const parent = parentId && parentId !== s.id ? nodes.get(parentId) : undefined
    // Only an earlier generation can be a parent: that keeps out loops.
    if (parent && order.findIndex((x) => x.id === parentId) < i) parent.children.push(node)
    else roots.push(node)
  })
  return roots
}
