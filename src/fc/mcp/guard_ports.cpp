/*
 * Each accessor builds its refusal on first use as a function-local static, which C++ initialises
 * once even under concurrent calls, and hands out the same object afterwards, so that callers can
 * match errors against it.
 */
#include "fc/mcp/guard_ports.hpp"

#include "common/no_destructor.hpp"

namespace tovarin::fc::mcp {

const Error& ErrForbiddenAction() {
  static const NoDestructor<Error> e(
      Error::Sentinel("T4 硬阻断：该动作试图修改 Agent 自身的审批/权限配置或关闭审计日志，无审批路径"));
  return *e;
}

const Error& ErrReadOnlyMode() {
  static const NoDestructor<Error> e(Error::Sentinel("只读模式（readonly）：该写类操作已被拒绝"));
  return *e;
}

const Error& ErrAutoModeRejected() {
  static const NoDestructor<Error> e(
      Error::Sentinel("无人值守模式（auto）：该操作属 T3 级（跨沙箱边界/不可回滚删除/受保护路径），按策略直接拒绝"));
  return *e;
}

const Error& ErrTierBackupFailed() {
  static const NoDestructor<Error> e(Error::Sentinel("T2 自动放行前置备份失败（fail-closed）"));
  return *e;
}

}  // namespace tovarin::fc::mcp
