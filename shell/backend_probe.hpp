// Bringing the backend up: the loopback port it listens on, and the wait
// until its health route answers.
#pragma once

#include <cstdint>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::shell {

inline constexpr uint16_t kFirstBackendPort = 19825;
inline constexpr uint16_t kLastBackendPort = 19925;

// The first port of first..last that can be bound and listened on at
// 127.0.0.1 (the socket is closed at once); "在 {}~{} 范围内找不到空闲端口".
Result<uint16_t> choose_backend_port(uint16_t first = kFirstBackendPort, uint16_t last = kLastBackendPort);

// Polls http://127.0.0.1:<port>/api/v1/health (2 s per request, 500 ms
// between attempts) until it answers 2xx or more than limit has passed,
// tested before each attempt. The waits run on clock and end with ctx.
Status wait_backend_healthy(const Context& ctx, uint16_t port, Duration limit, Clock& clock);
Status wait_backend_healthy(uint16_t port, Duration limit);

}  // namespace tovarin::shell
