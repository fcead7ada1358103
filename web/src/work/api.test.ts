import { describe, expect, it } from 'vitest'
import { allowedMoves } from './api'

describe('goal status moves', () => {
  const statuses = ['active', 'paused', 'blocked', 'completed']
  // from -> the moves the server takes; every other pair it refuses (409).
  const table: Record<string, string[]> = {
    active: ['paused', 'blocked', 'completed'],
    paused: ['active', 'completed'],
    blocked: ['active', 'completed'],
    completed: [],
    unknown: [],
  }
  it.each(Object.entries(table))('from %s', (from, moves) => {
    expect(allowedMoves(from)).toEqual(moves)
    for (const to of statuses) expect(allowedMoves(from).includes(to)).toBe(moves.includes(to))
    expect(allowedMoves(from)).not.toContain(from)
  })
})
