/*
 * Carries a turn's event callback, its web-request context and the approval mode as context values
 * under two keys private to this code. Lookups resolve strong and weak slot references alike.
 * Stripping the callback builds a new slot and leaves the old one untouched for the turn.
 */
#include "fc/approval/approval_slot.hpp"

#include "fc/mcp/artifacts.hpp"

namespace tovarin::fc::approval {

namespace {

// The slot a context holds. A merged web-request context refers to the slot
// that holds it only weakly, so the two do not keep each other alive.
struct SlotRef {
  std::shared_ptr<const ApprovalSlot> strong;
  std::weak_ptr<const ApprovalSlot> weak;
};

const ContextKey<SlotRef>& slotKey() {
  static const ContextKey<SlotRef> key("approvalSlotCtxKey");
  return key;
}

const ContextKey<std::string>& modeKey() {
  static const ContextKey<std::string> key("tovarin_approval_mode");
  return key;
}

}  // namespace

Context WithApprovalSlot(const Context& ctx, const std::string& request_id, std::optional<Context> http_ctx,
                         SSEEventCallback callback) {
  if (!http_ctx && !callback) return ctx;
  auto slot = std::make_shared<const ApprovalSlot>(ApprovalSlot{request_id, std::move(http_ctx), std::move(callback)});
  return ctx.WithValue(slotKey(), SlotRef{slot, {}});
}

std::shared_ptr<const ApprovalSlot> ApprovalSlotFromContext(const Context& ctx) {
  const SlotRef* ref = ctx.Value(slotKey());
  if (!ref) return nullptr;
  // A weak reference gives nullptr once its slot is gone.
  return ref->strong ? ref->strong : ref->weak.lock();
}

Context WithoutApprovalSSE(const Context& ctx) {
  Context cleaned = ctx;
  for (const auto& cleaner : mcp::sseCtxCallbackCleaners()) cleaned = cleaner.clean(cleaned);
  auto old = ApprovalSlotFromContext(cleaned);
  if (!old) return cleaned;
  // Stays mutable until its web-request context, which must point back to this slot, has been
  // built.
  auto slot = std::make_shared<ApprovalSlot>();
  slot->request_id = old->request_id;
  if (old->http_ctx) {
    // The merged context reads the web request's values first, so without this override a lookup
    // through it could find an old slot that still has its callback.
    slot->http_ctx = Context::MergeValuesFirst(cleaned, *old->http_ctx).WithValue(slotKey(), SlotRef{nullptr, slot});
  }
  std::shared_ptr<const ApprovalSlot> frozen = std::move(slot);
  return cleaned.WithValue(slotKey(), SlotRef{frozen, {}});
}

Context WithApprovalMode(const Context& ctx, const std::string& mode) {
  if (mode.empty()) return ctx;
  return ctx.WithValue(modeKey(), mode);
}

std::string ApprovalModeFromContext(const Context& ctx) {
  std::string mode = ctx.Text(modeKey());
  return mode.empty() ? std::string(kApprovalModeAsk) : mode;
}

}  // namespace tovarin::fc::approval
