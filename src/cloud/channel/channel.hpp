// White-label sub-channels: named distribution channels of this
// installation, each with a generated eight-character code. They belong to
// the installation as a whole (no tenant, account or user), are managed
// through four routes under "/api/v4/channels", and are stored by the
// channel repository of the storage layer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/channel/channel.hpp"

namespace tovarin::cloud::channel {

using storage::channel::Channel;
using storage::channel::ErrCodeConflict;
using storage::channel::ErrCodeExhausted;
using storage::channel::ErrInvalidStatus;
using storage::channel::ErrNotFound;
using storage::channel::ErrValidation;
using storage::channel::kStatusActive;
using storage::channel::kStatusSuspended;
using storage::channel::Repository;

inline constexpr int codeLen = 8;
inline constexpr int maxCodeRetry = 5;
inline constexpr int maxNameLen = 128;     // code points, after trimming
inline constexpr int maxContactLen = 128;  // code points, after trimming
// Capital letters without I and O, then the digits 2 to 9.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Fills buf with n secure random bytes, or fails.
using RandomSource = std::function<tovarin::Status(unsigned char* buf, size_t n)>;
// OpenSSL's random generator.
RandomSource SecureRandomSource();

// A new code: each position an unbiased draw from the alphabet.
Result<std::string> GenerateCode(const RandomSource& random = SecureRandomSource());
// 16 random bytes as 32 lower-case hex digits.
Result<std::string> newChannelID(const RandomSource& random = SecureRandomSource());
// The name trimmed of Unicode white space; ErrValidation when it is empty or
// longer than maxNameLen code points.
Result<std::string> validateName(std::string_view name);

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, logging::Logger logger, RandomSource random = SecureRandomSource())
      : repo_(std::move(repo)), logger_(std::move(logger)), random_(std::move(random)) {}

  // A new "active" channel with a fresh code; up to maxCodeRetry attempts
  // while the store reports a code conflict.
  Result<Channel> Create(const Context& ctx, std::string_view name, std::string_view contact);
  Result<std::vector<Channel>> List(const Context& ctx);
  // Only "active" and "suspended", exactly.
  Result<Channel> SetStatus(const Context& ctx, const std::string& id, const std::string& status);
  tovarin::Status Delete(const Context& ctx, const std::string& id);

 private:
  std::shared_ptr<Repository> repo_;
  logging::Logger logger_;
  RandomSource random_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, logging::Logger logger);

class ChannelHandler {
 public:
  ChannelHandler(std::shared_ptr<Service> service, logging::Logger logger)
      : service_(std::move(service)), logger_(std::move(logger)) {}

  void Create(net::Request& c);
  void List(net::Request& c);
  void SetStatus(net::Request& c);
  void Delete(net::Request& c);

  // 400 for input errors, 404 for an unknown id, 409 when no free code was
  // found; anything else 500 "渠道操作失败" with the cause only in the log.
  void writeServiceError(net::Request& c, const std::string& request_id, const Error& err);

 private:
  bool ready(net::Request& c, const std::string& request_id);

  std::shared_ptr<Service> service_;
  logging::Logger logger_;
};

std::shared_ptr<ChannelHandler> NewChannelHandler(std::shared_ptr<Service> service, logging::Logger logger);

// POST/GET "/channels", PATCH/DELETE "/channels/:id" on the group.
void MountChannelRoutes(net::RouterGroup& group, std::shared_ptr<ChannelHandler> handler);

}  // namespace tovarin::cloud::channel
