#include "storage/channel/channel.hpp"

namespace tovarin::storage::channel {

const Error& ErrCodeConflict() {
  static const Error e = Error::Sentinel("channel: 渠道码冲突");
  return e;
}

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("channel: 渠道不存在");
  return e;
}

}  // namespace tovarin::storage::channel
