// random_gen: integers, identifiers and texts from the secure source.
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "tools/builtin_tools.hpp"

namespace tovarin::tools {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The ordinary generator, for the rare draw the secure source cannot serve.
uint64_t FallbackDraw() {
  thread_local std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                   reinterpret_cast<uintptr_t>(&gen));
  return gen();
}

uint64_t Draw64() {
  unsigned char buf[8];
  if (RAND_bytes(buf, sizeof buf) != 1) return FallbackDraw();
  uint64_t v = 0;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

// Uniform in [0, width) for any width >= 1: draws below 2^64 mod width are
// redrawn so that every remainder is equally likely.
uint64_t Uniform(uint64_t width) {
  const uint64_t skip = (0 - width) % width;
  for (;;) {
    const uint64_t r = Draw64();
    if (r >= skip) return r % width;
  }
}

}  // namespace

Result<std::string> toolRandomGen(const Context& /*ctx*/, const SortedJson& args) {
  const std::string type = ArgText(args, "type").value_or("int");
  if (type == "int") {
    int64_t min = 0, max = 100;
    if (const SortedJson* v = FindArg(args, "min")) min = toInt(*v).value_or(min);
    if (const SortedJson* v = FindArg(args, "max")) max = toInt(*v).value_or(max);
    if (max <= min) return Fail("max must be > min");
    // The width may exceed the signed range (min -2^63, max 2^63-1); in
    // unsigned arithmetic it is exact.
    const uint64_t width = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
    const uint64_t drawn = static_cast<uint64_t>(min) + Uniform(width);
    return std::to_string(static_cast<int64_t>(drawn));
  }
  if (type == "uuid") return generateUUID();
  if (type == "string") {
    int64_t length = 16;
    if (const SortedJson* v = FindArg(args, "length")) {
      if (auto n = toInt(*v); n && *n >= 1) length = *n;
    }
    if (length > kMaxRandomStringLength) return Fail(Errorf("length must be <= {}", kMaxRandomStringLength));
    std::string out;
    out.reserve(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) out += kAlphabet[Uniform(kAlphabet.size())];
    return out;
  }
  return Fail(Errorf("unsupported type: {} (use int|uuid|string)", type));
}

}  // namespace tovarin::tools
