// The HTTP client through which the browser and computer-use tools reach
// the backend's own automation routes on the loopback address. Those routes
// sit behind the access-token check, so every request carries a bearer token
// minted for the local user at the time of the call; the token never
// appears in a result, an error text or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "net/client.hpp"

namespace tovarin::agenttools {

// A fresh access token for one call.
using AccessTokenSource = std::function<Result<std::string>(const Context& ctx)>;

inline constexpr int kLoopbackDefaultPort = 19824;
// One whole exchange: every attempt, the waits between them and the reading
// of the answer.
inline constexpr Duration kLoopbackExchangeLimit = std::chrono::seconds(60);
inline constexpr int64_t kLoopbackJSONLimit = int64_t{5} << 20;
inline constexpr int64_t kLoopbackScreenshotLimit = int64_t{10} << 20;
inline constexpr int64_t kLoopbackErrorTextLimit = 512;

// What the application root hands both tools.
struct LoopbackToolOptions {
  // Mints the bearer token of each request; empty sends none.
  AccessTokenSource token;
  // The port the backend listens on, asked at the first call when the base
  // variable is empty (the server does not listen yet at registration); an
  // empty function or 0 means the default port, asked again next call.
  std::function<int()> listen_port;
  // The clock of the browser client's waits between retries.
  std::shared_ptr<Clock> clock;
};

struct loopbackClientConfig {
  // The base variable's value, used verbatim when not empty.
  std::string env_base;
  LoopbackToolOptions opts;
  // 0: one attempt.
  int max_retries = 0;
  // Send "X-Session-Id" with the conversation id of the call context.
  bool session_per_conversation = false;
  // "browser" or "desktop": the words of the error texts.
  std::string label;
};

class loopbackClient {
 public:
  explicit loopbackClient(loopbackClientConfig cfg);

  // The base address: the variable's value, else "http://127.0.0.1:" and
  // the listening port, fixed once a port is known.
  std::string Base();

  using Reader = std::function<Result<Json>(net::ResponseStream& resp)>;
  // POSTs body (JSON) to url on a context of its own (the call's
  // cancellation does not reach it; the exchange limit does) and hands the
  // answer to read. call_ctx gives the conversation id only. Build failures
  // are "<build_label>: %w", transport failures "<label> backend
  // unavailable: %w".
  Result<Json> Exchange(const Context& call_ctx, const std::string& url, std::string body, std::string_view build_label,
                        const Reader& read);

  // The JSON exchange: the answer read up to 5 MiB ("read <label> response:
  // %w"); a status other than 200 fails "<label> <address> HTTP <status>:
  // <body>"; a 200 answer gives decodeEnvelopeData of its body.
  Result<Json> PostJSON(const Context& call_ctx, const std::string& address, const SortedJson& body);
  // A screenshot answer other than 200: "<label> screenshot HTTP <status>:
  // " and at most 512 bytes of its body.
  Error ScreenshotStatusError(net::ResponseStream& resp) const;

  const std::string& Label() const { return cfg_.label; }

 private:
  loopbackClientConfig cfg_;
  net::Client client_;
  std::mutex mu_;
  std::string base_;
};

// A 200 answer's body as the tools return it: the envelope's "data" decoded;
// the whole body as text when it is no envelope or has no "data".
Json decodeEnvelopeData(const std::string& body);

}  // namespace tovarin::agenttools
