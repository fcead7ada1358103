// Server-sent events over a streaming answer. One lock per stream: frames
// from several threads (the turn, heartbeats, approval prompts) never
// interleave. Each frame is flushed to the socket at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::net {

namespace detail {
struct StreamState;
}

class SseWriter {
 public:
  explicit SseWriter(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}

  // "data: " + JSON (<, >, & escaped) + "\n\n".
  Status Data(const Json& value);
  // "data: " + text + "\n\n" ("[DONE]"); text must not contain a newline.
  Status DataText(std::string_view text);
  // "event: name\n" + "data: " + text + "\n\n".
  Status Event(std::string_view name, std::string_view data);
  // ": " + text + "\n\n" (keep-alives and padding against buffering).
  Status Comment(std::string_view text);
  // Any bytes, as given.
  Status WriteRaw(std::string_view frame);

  // True once the client went away, a write failed or the handler returned.
  bool Closed() const;

 private:
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace tovarin::net
