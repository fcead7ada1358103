// Optional collaborators that the personal edition runs without: an event
// publisher and a secret store. Holders must work with them absent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::ports {

using MessageHandler = std::function<Status(const Context& ctx, const std::string& subject, const std::string& data)>;

// Operations in slot order (alphabetical).
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status Flush(const Context& ctx) = 0;
  virtual Status Publish(const Context& ctx, const std::string& subject, const std::string& data) = 0;
  virtual Status PublishWithReply(const Context& ctx, const std::string& subject, const std::string& data,
                                  const std::string& reply_subject) = 0;
  // The handler is taken by value, so an implementation can keep its own copy after the call
  // returns; whatever the handler captures by reference has to live as long as it may be called. A
  // handler reports failure through its Status.
  virtual Result<std::string> Subscribe(const Context& ctx, const std::string& subject, MessageHandler handler) = 0;
  virtual Status Unsubscribe(const Context& ctx, const std::string& subscription_id) = 0;
};

// Each operation returns a Status or a Result, so an error stays distinct from an empty secret or
// an empty list. Inserting an operation in the middle moves the vtable slots behind it, so
// implementations and callers must be rebuilt together.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Status DeleteSecret(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> GetSecret(const Context& ctx, const std::string& name) = 0;
  virtual Status HealthCheck(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListSecrets(const Context& ctx) = 0;
  virtual Status PutSecret(const Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual Result<std::string> RotateSecret(const Context& ctx, const std::string& name) = 0;
};

}  // namespace tovarin::ports
