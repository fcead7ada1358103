#include "common/uuid.hpp"

#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <stdexcept>

namespace tovarin {

std::string NewUUID() {
  // OpenSSL's generator is seeded once and runs in user space; libuuid opens
  // the system source on every call, which shows on the request path.
  uuid_t u;
  if (RAND_bytes(u, sizeof u) != 1) {
    uuid_generate_random(u);
  } else {
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // No secure randomness means no safe keys or tokens: stop the caller loudly.
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = RandomBytes(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace tovarin
