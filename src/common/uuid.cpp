#include "common/uuid.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace tovarin {

namespace {

// OpenSSL frees its global state from an exit handler, while connection
// threads may still be ending and run its per-thread clean-up afterwards
// (a crash at exit). The process leaves that memory to the system instead:
// this runs before main, ahead of any other use of the library.
const bool kOpenSSLWithoutExitCleanup = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

// Secure random bytes from this thread's own generator. RAND_bytes looks
// the generator up under a process-wide write lock on every call, which
// every request (its id) and token paid for under load.
bool SecureRandom(unsigned char* out, size_t n) {
  EVP_RAND_CTX* drbg = RAND_get0_public(nullptr);
  while (drbg && n > 0) {
    const size_t chunk = std::min<size_t>(n, 4096);
    if (EVP_RAND_generate(drbg, out, chunk, 0, 0, nullptr, 0) != 1) break;
    out += chunk;
    n -= chunk;
  }
  if (n == 0) return true;
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Ids are not secrets: their random bytes are drawn a block at a time (one
// generator call per 32 ids instead of one per id). A forked child starts
// with a fresh block, never the parent's.
std::atomic<uint64_t> g_fork_generation{0};

bool IdRandom(unsigned char* out, size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  struct Block {
    unsigned char bytes[512];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Block block;
  const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
  if (n > sizeof block.bytes) return SecureRandom(out, n);
  if (block.generation != gen || sizeof block.bytes - block.used < n) {
    if (!SecureRandom(block.bytes, sizeof block.bytes)) return false;
    block.used = 0;
    block.generation = gen;
  }
  std::memcpy(out, block.bytes + block.used, n);
  OPENSSL_cleanse(block.bytes + block.used, n);
  block.used += n;
  return true;
}

}  // namespace

std::string NewUUID() {
  // OpenSSL's generator is seeded once and runs in user space; libuuid opens
  // the system source on every call, which shows on the request path.
  uuid_t u;
  if (!IdRandom(u, sizeof u)) {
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
  if (!SecureRandom(reinterpret_cast<unsigned char*>(out.data()), n)) {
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
