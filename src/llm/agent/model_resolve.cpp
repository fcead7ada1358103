/*
 * Picks a session's model by going down a fixed list of sources and returning at the first that
 * applies. The existence test, the warning sink and the direct default live in one process-wide
 * state, which setters replace and resolutions read through atomic pointers. A missing name leads
 * to a warning and a further fallback instead of an error, and the last fallbacks are constants,
 * so a resolution ends with a name in hand.
 */
#include "llm/agent/model_resolve.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "common/text.hpp"
#include "llm/agent/netstate.hpp"

namespace tovarin::llm::agent {
namespace {

// A reader works on the pointer it loaded, so a value replaced meanwhile stays alive until that
// reader is done. direct_default starts as, and is reset to, a pointer to an empty string;
// getDirectDefaultModel dereferences it without a null check.
struct ResolveState {
  std::atomic<std::shared_ptr<const ModelExistsFunc>> exists{nullptr};
  std::atomic<std::shared_ptr<const WarnFunc>> warn{nullptr};
  std::atomic<std::shared_ptr<const std::string>> direct_default{std::make_shared<const std::string>()};
};

ResolveState& State() {
  static ResolveState* s = new ResolveState();  // never destroyed: read by tasks until exit
  return *s;
}

const ContextKey<std::string>& UserModelKey() {
  static const ContextKey<std::string> key("tovarin_user_model");
  return key;
}

}  // namespace

void SetModelExistenceChecker(ModelExistsFunc exists, WarnFunc warn) {
  // An empty function is stored as a null pointer, which modelExists and modelResolveWarnf test
  // for.
  State().exists.store(exists ? std::make_shared<const ModelExistsFunc>(std::move(exists)) : nullptr);
  State().warn.store(warn ? std::make_shared<const WarnFunc>(std::move(warn)) : nullptr);
}

void SetDirectDefaultModel(const std::string& name) {
  State().direct_default.store(std::make_shared<const std::string>(name));
}

Context WithUserModel(const Context& ctx, const std::string& model) { return ctx.WithValue(UserModelKey(), model); }

std::string UserModelFromContext(const Context& ctx) { return ctx.Text(UserModelKey()); }

std::string ResolveSessionModel(const std::string& user_model, const std::string& level) {
  // A user model settles the matter here: neither the network state nor the level is looked at.
  if (!user_model.empty()) {
    if (detail::modelExists(user_model)) return user_model;
    return detail::sanitizeResolvedModel("ResolveSessionModel", user_model);
  }
  if (IsNetOffline()) {
    // The local name is returned without an existence test; an empty one falls through to the
    // rules below.
    if (std::string local = LocalFallbackModel(); !local.empty()) return local;
  }
  // A level model as default must not override the level: with default tovarin-flash and level
  // "pro" the result is tovarin-pro.
  if (std::string def = detail::getDirectDefaultModel(); !def.empty() && !detail::isRouteTierModel(def)) {
    if (detail::modelExists(def)) return def;
    detail::modelResolveWarnf(
        fmt::format("B-5 直连兜底模型 {} 不在注册表中（可能已被删除），拉平链短路交还 tier 路由", GoQuote(def)));
  }
  // The comparison is exact, so "Pro" gets the flash model.
  if (level == "pro" || level == "expert") return std::string(kProModel);
  return std::string(kFlashModel);
}

}  // namespace tovarin::llm::agent

namespace tovarin::llm::agent::detail {

bool modelExists(const std::string& name) {
  if (name.empty()) return true;
  auto fn = State().exists.load();
  if (!fn) return true;
  return (*fn)(name);
}

void modelResolveWarnf(const std::string& message) {
  if (auto fn = State().warn.load()) (*fn)(message);
}

std::string sanitizeResolvedModel(std::string_view caller, const std::string& name) {
  if (modelExists(name)) return name;
  modelResolveWarnf(fmt::format("B-5 模型解析降级: {} 解析出的模型 {} 不在注册表中（可能已被删除），降级到默认模型",
                                caller, GoQuote(name)));
  std::string def = getDirectDefaultModel();
  // A default equal to the missing name has just failed the test, so it is skipped. The flash
  // model below is returned unchecked, which ends the chain.
  if (!def.empty() && def != name && modelExists(def)) return def;
  return std::string(kFlashModel);
}

std::string getDirectDefaultModel() { return *State().direct_default.load(); }

bool isRouteTierModel(std::string_view name) { return name == kFlashModel || name == kProModel; }

}  // namespace tovarin::llm::agent::detail

namespace tovarin::llm::agent::testing {

void ResetModelResolve() {
  State().exists.store(nullptr);
  State().warn.store(nullptr);
  State().direct_default.store(std::make_shared<const std::string>());
}

}  // namespace tovarin::llm::agent::testing
