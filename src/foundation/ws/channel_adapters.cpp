/*
 * Keeps message channel adapters under their names and forwards messages, starts and stops to
 * them. The map is guarded by mu_, but Send, Start and Stop are called on shared_ptr copies after
 * the lock is released, so a slow adapter does not block the registry and one replaced meanwhile
 * stays alive.
 */
#include "foundation/ws/channel_adapters.hpp"

namespace tovarin::ws {

// Only stores the adapter: it is not started here, and a replaced one is not stopped.
void ChannelAdapterManager::Register(std::shared_ptr<ChannelAdapter> adapter) {
  if (!adapter) return;
  const std::string name = adapter->Name();
  std::unique_lock lock(mu_);
  adapters_[name] = std::move(adapter);
}

Status ChannelAdapterManager::RouteToChannel(const Context& ctx, const std::string& channel, const std::string& target,
                                             ChannelMessage* msg) {
  std::shared_ptr<ChannelAdapter> adapter;
  {
    std::shared_lock lock(mu_);
    auto it = adapters_.find(channel);
    if (it != adapters_.end()) adapter = it->second;
  }
  if (!adapter) return Fail(fmt::format("channel {} not registered", channel));
  if (!msg) return Fail("message is nil");
  // Written into the caller's own message, overwriting what these two fields held.
  msg->ChannelName = channel;
  msg->TargetID = target;
  return adapter->Send(ctx, target, *msg);
}

std::vector<std::string> ChannelAdapterManager::ListAdapters() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, a] : adapters_) names.push_back(name);
  return names;
}

namespace {
std::vector<std::shared_ptr<ChannelAdapter>> Snapshot(std::shared_mutex& mu,
                                                      const std::map<std::string, std::shared_ptr<ChannelAdapter>>& m) {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<ChannelAdapter>> out;
  for (const auto& [name, a] : m) out.push_back(a);
  return out;
}
}  // namespace

Status ChannelAdapterManager::StartAll(const Context& ctx) {
  Status first = Ok();
  for (const auto& a : Snapshot(mu_, adapters_)) {
    if (auto st = a->Start(ctx); !st) {
      logger_.Warn("channel adapter start failed", {logging::F("channel", a->Name()), logging::Err(st.error())});
      // first still being good means no earlier failure, so if "a" starts and "b" and "c" fail,
      // the caller gets the error of "b" and the log has both.
      if (first) first = Fail(Wrap(st.error(), "start channel {}", a->Name()));
    }
  }
  return first;
}

Status ChannelAdapterManager::StopAll() {
  Status first = Ok();
  for (const auto& a : Snapshot(mu_, adapters_)) {
    if (auto st = a->Stop(); !st) {
      logger_.Warn("channel adapter stop failed", {logging::F("channel", a->Name()), logging::Err(st.error())});
      if (first) first = Fail(Wrap(st.error(), "stop channel {}", a->Name()));
    }
  }
  return first;
}

}  // namespace tovarin::ws
