import { describe, expect, it } from 'vitest'
import type { EvolvedSkill } from './api'
import { lineageTree, type LineageNode } from './lineage'

const skill = (id: string, parent_id?: string): EvolvedSkill => ({
  id, name: `s-${id}`, type: 'tool', description: '', confidence: 0.9, status: 'active', usage_count: 0, parent_id,
})

// The tree as nested ids, to compare shapes.
function shape(nodes: LineageNode[]): unknown[] {
  return nodes.map((n) => (n.children.length ? { [n.id]: shape(n.children) } : n.id))
}

describe('lineage tree', () => {
  it('nests each generation under its parent and marks the skill itself', () => {
    const tree = lineageTree({ skill: skill('c', 'b'), lineage: [skill('a'), skill('b', 'a'), skill('c', 'b')], generations: 3 })
    expect(shape(tree)).toEqual([{ a: [{ b: ['c'] }] }])
    expect(tree[0].children[0].children[0].current).toBe(true)
    expect(tree[0].current).toBe(false)
  })

  it.each([
    ['an empty lineage shows the skill alone', { skill: skill('x'), lineage: [], generations: 0 }, ['x']],
    ['a null lineage shows the skill alone', { skill: skill('x'), lineage: null, generations: 0 }, ['x']],
    ['without parent ids the order is the chain', { skill: skill('b'), lineage: [skill('a'), skill('b')], generations: 2 }, [{ a: ['b'] }]],
    ['a parent outside the list makes a root', { skill: skill('b', 'zz'), lineage: [skill('a'), skill('b', 'zz')], generations: 2 }, ['a', 'b']],
    ['a loop does not swallow nodes', { skill: skill('b', 'a'), lineage: [skill('a', 'b'), skill('b', 'a')], generations: 2 }, [{ a: ['b'] }]],
    ['a repeated entry is shown once', { skill: skill('a'), lineage: [skill('a'), skill('a')], generations: 2 }, ['a']],
  ])('%s', (_name, answer, want) => {
    expect(shape(lineageTree(answer))).toEqual(want)
  })
})
