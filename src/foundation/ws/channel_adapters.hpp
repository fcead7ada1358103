// The registry of outbound message channels: adapters that deliver a
// message to an outside chat channel, looked up by their name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::ws {

struct ChannelMessage {
  std::string ChannelName;
  std::string TargetID;
  std::string Content;
  std::string SenderID;
  std::string TenantID;
  std::string MessageType;
  std::map<std::string, Json> Extra;
};

class ChannelAdapter {
 public:
  virtual ~ChannelAdapter() = default;
  virtual std::string Name() const = 0;
  virtual void OnMessage(std::function<void(const ChannelMessage&)> callback) = 0;
  virtual Status Send(const Context& ctx, const std::string& target, ChannelMessage& msg) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
};

class ChannelAdapterManager {
 public:
  explicit ChannelAdapterManager(logging::Logger logger = {}) : logger_(std::move(logger)) {}

  // Adds or replaces the adapter under its name.
  void Register(std::shared_ptr<ChannelAdapter> adapter);
  // "channel %s not registered" for an unknown channel (tested first),
  // "message is nil" for an absent message; otherwise the adapter's answer.
  Status RouteToChannel(const Context& ctx, const std::string& channel, const std::string& target, ChannelMessage* msg);
  // Adapter names in byte order.
  std::vector<std::string> ListAdapters() const;
  // Starts every adapter; the first failure is returned (named), the rest
  // still start.
  Status StartAll(const Context& ctx);
  // Stops every adapter; the first failure is returned (named).
  Status StopAll();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ChannelAdapter>> adapters_;
  logging::Logger logger_;
};

}  // namespace tovarin::ws
