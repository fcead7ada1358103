// The routes of the work that goes on after an answer: background tasks,
// scheduled tasks and their runs, the goal, notifications and the feed of
// completed workflows.

import { api } from '@/api/http'

export interface BackgroundTask {
  task_id: string
  conversation_id: string
  parent_task_id?: string
  task_type: string
  status: string
  model?: string
  title?: string
  progress_json?: string
  tokens_in: number
  tokens_out: number
  cost_points: number
  error?: string
  created_at: string
  updated_at: string
}

export interface TaskInstruction {
  id?: string
  instruction_id?: string
  instruction?: string
  content?: string
  status?: string
  created_at?: string
}

export interface ScheduledTask {
  id: string
  title?: string
  description: string
  cron_expr?: string
  schedule_type?: string
  status?: string
  next_run_at?: string
  last_run_at?: string
  retries_done?: number
}

export interface ScheduledRun {
  id: string
  schedule_id?: string
  status: string
  started_at?: string
  finished_at?: string
  duration_ms?: number
  error?: string
  result?: string
}

export interface Goal {
  id: string
  objective: string
  status: string
  plan_text: string
  token_budget: number
  note: string
  created_at?: string
  updated_at?: string
}

export interface Notice {
  id: string
  type: string
  severity: string
  title: string
  body: string
  source_type?: string
  source_id?: string
  read: boolean
  dismissed: boolean
  created_at: string
  read_at?: string
}

export interface FeedTask {
  id: string
  title: string
  status: string
  progress?: number
  started_at?: string
  completed_at?: string
}

const enc = encodeURIComponent
const TASKS = '/api/v4/tasks'
const SCHED = '/api/v4/scheduler'
const NOTE = '/api/v4/notifications'

export const workApi = {
  tasks: (status: string, limit: number, offset: number) =>
    api<{ items: BackgroundTask[]; total: number }>(TASKS, { query: { status: status || undefined, limit, offset } }),
  task: (id: string) => api<BackgroundTask>(`${TASKS}/${enc(id)}`),
  cancelTask: (id: string) => api<{ message: string }>(`${TASKS}/${enc(id)}/cancel`, { method: 'POST' }),
  retryTask: (id: string) => api<{ task_id: string; message: string }>(`${TASKS}/${enc(id)}/retry`, { method: 'POST' }),
  instruct: (id: string, instruction: string) =>
    api<{ message: string }>(`${TASKS}/${enc(id)}/instruct`, { method: 'POST', body: { instruction } }),
  instructions: (id: string) =>
    api<{ instructions: TaskInstruction[] | null }>(`${TASKS}/${enc(id)}/instructions`),

  schedules: () => api<{ tasks: ScheduledTask[] | null; total: number }>(`${SCHED}/list`),
  createSchedule: (body: { description: string; cron?: string; schedule_type?: string }) =>
    api<ScheduledTask>(`${SCHED}/create`, { method: 'POST', body }),
  updateSchedule: (id: string, body: { description: string; cron?: string; schedule_type?: string }) =>
    api<ScheduledTask>(`${SCHED}/${enc(id)}`, { method: 'PATCH', body }),
  pauseSchedule: (id: string) => api(`${SCHED}/${enc(id)}/pause`, { method: 'PATCH' }),
  resumeSchedule: (id: string) => api(`${SCHED}/${enc(id)}/resume`, { method: 'PATCH' }),
  runSchedule: (id: string) => api(`${SCHED}/${enc(id)}/execute-now`, { method: 'POST' }),
  deleteSchedule: (id: string) => api(`${SCHED}/${enc(id)}`, { method: 'DELETE' }),
  scheduleRuns: (id: string) =>
    api<{ executions: ScheduledRun[] | null; total: number; note?: string }>(`${SCHED}/${enc(id)}/executions`),

  activeGoal: () => api<{ goal: Goal | null }>('/api/v4/goal/active'),
  createGoal: (objective: string, token_budget: number) =>
    api<{ goal: Goal | null }>('/api/v4/goal', { method: 'POST', body: { objective, token_budget } }),
  updateGoal: (id: string, body: { status?: string; plan_text?: string; note?: string }) =>
    api<{ goal: Goal | null }>(`/api/v4/goal/${enc(id)}`, { method: 'PUT', body }),

  notices: (q: { unread_only?: boolean; limit?: number; before?: string; type?: string }) =>
    api<{ notifications: Notice[] | null; count: number; unread_count: number }>(NOTE, { query: q }),
  unreadCount: () => api<{ unread_count: number }>(`${NOTE}/unread-count`),
  markRead: (id: string) => api(`${NOTE}/${enc(id)}/read`, { method: 'POST' }),
  markAllRead: () => api(`${NOTE}/read-all`, { method: 'POST' }),
  deleteNotice: (id: string) => api(`${NOTE}/${enc(id)}`, { method: 'DELETE' }),
  clearDismissed: () => api(`${NOTE}/clear-dismissed`, { method: 'POST' }),

  feed: () => api<{ items?: FeedTask[] | null; tasks?: FeedTask[] | null } | FeedTask[] | null>('/api/v4/share/feed-tasks'),
}

// The goal's status moves the server accepts: from active to paused,
// blocked or completed; from paused or blocked back to active or to
// completed; nothing out of completed.
export const GOAL_MOVES: Record<string, string[]> = {
  active: ['paused', 'blocked', 'completed'],
  paused: ['active', 'completed'],
  blocked: ['active', 'completed'],
}

export function allowedMoves(from: string): string[] {
  return GOAL_MOVES[from] ?? []
}

export const GOAL_STATUS_TEXT: Record<string, string> = {
  active: '进行中',
  paused: '已暂停',
  blocked: '受阻',
  completed: '已完成',
}
