/*
 * Keeps the channel errors as function-local statics, built on the first call and handed out by
 * reference, so a caller can return one bare or attach it as the cause of a longer message.
 */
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

const Error& ErrInvalidStatus() {
  static const Error e = Error::Sentinel("channel: 非法状态值（仅 active/suspended）");
  return e;
}

const Error& ErrValidation() {
  static const Error e = Error::Sentinel("channel: 字段校验失败");
  return e;
}

const Error& ErrCodeExhausted() {
  static const Error e = Error::Sentinel("channel: 渠道码生成重试耗尽");
  return e;
}

}  // namespace tovarin::storage::channel
