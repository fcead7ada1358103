// The input steps of a chat request: the body read within its limits, the
// attached files turned into message text and image data URIs (large images
// scaled down), and the refusal of text that looks like a prompt injection,
// with an audit line that never holds the text itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/handler/turn_ops.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"

namespace tovarin::chat::handler {

// Text attachments up to this size are put into the message whole.
inline constexpr size_t kMaxInlineAttachmentBytes = 100 * 1024;
// Longest image edge sent to a vision model.
inline constexpr int kMaxImageEdge = 1024;
inline constexpr int kDownscaleJPEGQuality = 80;
// Pictures with more pixels than this are not decoded (256 MiB as RGBA).
inline constexpr int64_t kMaxDecodedImagePixels = 64LL << 20;

// The body of POST /api/v1/chat: at most 25 MiB (reading stops there) and a
// message of at most 1 MiB. The error texts follow "请求参数错误: ".
Result<chatRequest> parseChatRequest(net::Request& c);

// "data:" + mime + ";base64," + standard Base64 with padding.
std::string buildImageDataURI(std::string_view mime_type, std::string_view data);
// A PNG or JPEG data URI whose longer edge exceeds 1024 pixels comes back as
// a JPEG (quality 80) scaled to fit; anything else, a picture too large to
// decode, or any failure comes back unchanged.
std::string downscaleImageDataURI(const std::string& data_uri, int64_t max_pixels = kMaxDecodedImagePixels);

// An 8-bit RGBA picture, rows top to bottom.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};
// Fills dst (dw x dh) from src (sw x sh) by nearest-neighbour sampling:
// destination (x, y) takes source (sw*x/dw, sh*y/dh), integer division.
void drawNearest(RGBAImage& dst, const RGBAImage& src, int sw, int sh, int dw, int dh);

// Writes "audit: prompt injection blocked" at warning level with event,
// message_len (bytes) and then the given fields; never the input itself.
void promptInjectionAuditLog(const logging::Logger& log, std::string_view input,
                             std::initializer_list<logging::Field> fields);
// For HTTP callers: when the input is flagged, logs the audit line, answers
// 422 (code 42200) and reports (true, pattern); otherwise (false, "").
std::pair<bool, std::string> rejectPromptInjection(const logging::Logger& log, net::Request& c,
                                                   std::string_view input, const std::string& request_id,
                                                   const std::string& conversation_id);
// For task entries (no HTTP answer): (pattern, true) when flagged, with the
// audit line naming the source; ("", false) otherwise.
std::pair<std::string, bool> rejectPromptInjectionTask(const logging::Logger& log, std::string_view input,
                                                       const std::string& source);

}  // namespace tovarin::chat::handler
