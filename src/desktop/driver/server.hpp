// The driver's JSON-RPC 2.0 server: one request per line on standard input,
// one reply per line on standard output, the Model Context Protocol's
// handshake, tool list and tool calls over the X display.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop/driver/x11.hpp"

namespace tovarin::desktop::driver {

class Server {
 public:
  // The reply line to one request line; "" for a notification.
  std::string Handle(const std::string& line);
  // Serves until the input ends.
  void Run(std::istream& in, std::ostream& out);

 private:
  Json CallTool(const std::string& name, const Json& args);
  // The display, opened on first use and kept.
  Result<X11Desktop*> Desktop();
  // The screen after an action: a PNG image and its size.
  Json CaptureContent();
  Result<Box> ElementBounds(int64_t index);

  std::unique_ptr<X11Desktop> desktop_;
  // The last window listing: element number - 1 -> window.
  std::vector<unsigned long> listed_;
};

// The tool list of "tools/list".
Json ToolList();

}  // namespace tovarin::desktop::driver
