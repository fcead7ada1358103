// Local sub-channels (each with a short code unique on this machine) and
// the store of the channel service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::channel {

// A channel's state; the channel service uses these two. (Inside this
// namespace, the result type of the store's operations is ::tovarin::Status.)
using Status = std::string;
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusSuspended = "suspended";

// Also the row of channels.
struct Channel {
  static constexpr std::string_view kRecordName = "Channel";
  std::string id;            // at most 64 characters
  std::string channel_code;  // at most 16
  std::string name;          // at most 128
  std::string contact;       // at most 128
  Status status;             // at most 16
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("ChannelCode", "channel_code", r.channel_code);
    v("Name", "name", r.name);
    v("Contact", "contact", r.contact);
    v("Status", "status", r.status);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// "channel: 渠道码冲突": the channel code (or id) is taken. Create wraps it.
const Error& ErrCodeConflict();
// "channel: 渠道不存在": no channel has the id. Returned bare.
const Error& ErrNotFound();
// "channel: 非法状态值（仅 active/suspended）": a status other than the two.
const Error& ErrInvalidStatus();
// "channel: 字段校验失败": a name or contact the channel service refuses.
const Error& ErrValidation();
// "channel: 渠道码生成重试耗尽": every attempt at a free code conflicted.
const Error& ErrCodeExhausted();

class Repository {
 public:
  virtual ~Repository() = default;
  virtual ::tovarin::Status Create(const Context& ctx, Channel* ch) = 0;
  virtual ::tovarin::Status Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<Channel> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Channel>> List(const Context& ctx) = 0;
  virtual Result<Channel> UpdateStatus(const Context& ctx, const std::string& id, const std::string& status) = 0;
};

}  // namespace tovarin::storage::channel
