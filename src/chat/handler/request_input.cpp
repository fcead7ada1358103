/*
 * Prepares the input of a chat turn in separate steps: parsing the body, expanding attachments and
 * screening text for prompt injection. Parsing reports failure through its Result, while the
 * attachment and image steps degrade instead: an unreadable file is skipped, and an image that
 * cannot be shrunk goes on as it came. An image attachment passes through buildImageDataURI,
 * downscaleImageDataURI and, when scaled, drawNearest. The two reject functions share one check
 * and one audit line, and differ in whether an HTTP answer is written.
 */
#include "chat/handler/request_input.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <fmt/format.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "foundation/security/security.hpp"

namespace tovarin::chat::handler {

using logging::F;

Result<chatRequest> parseChatRequest(net::Request& c) {
  // ReadBody stops after limit+1 bytes: a huge body is never read whole.
  auto body = c.ReadBody(kMaxChatBodyBytes);
  if (!body) {
    // Only the over-limit error gets its own text; other read failures keep theirs.
    if (IsError(body.error(), net::ErrBodyTooLarge())) return Fail("请求体超过 25MB 上限");
    return Fail(body.error());
  }
  chatRequest req;
  TOVARIN_TRY(response::BindBody(*body, req));
  // size() counts bytes, so Chinese text in UTF-8, at three bytes for a common character, reaches
  // the limit with about a third as many characters.
  if (req.message.size() > kMaxChatMessageBytes) return Fail("单条消息超过 1MB 上限");
  return req;
}

// ---- attachments -------------------------------------------------------------------

namespace {

// "text/plain" gives "text". With no slash, or a leading one, the whole string comes back, so
// "/png" matches neither branch of the caller and ends as a placeholder.
std::string majorType(std::string_view mime) {
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(mime);
  return std::string(mime.substr(0, slash));
}

bool isPNG(std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }
bool isJPEG(std::string_view b) { return b.starts_with("\xFF\xD8\xFF"); }

// stb may call this many times for one picture, so it appends; ctx must point to a std::string.
void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

std::pair<std::string, std::vector<std::string>> ChatLiteHandler::buildAttachmentContext(
    const Context& ctx, const std::vector<Attachment>& attachments) {
  std::string text;
  std::vector<std::string> images;
  if (!file_store_ || attachments.empty()) return {text, images};
  for (const auto& att : attachments) {
    auto file = file_store_->Get(ctx, att.id);
    // One unreadable attachment does not fail the turn. It leaves no placeholder in the text, so
    // the log line is its only trace here.
    if (!file) {
      logger_.Warn("读取附件失败，跳过", {F("id", att.id), F("name", att.name), logging::Err(file.error())});
      continue;
    }
    // The branch depends on the stored file's type; att.name serves only as a label.
    const std::string major = majorType(file->mime_type);
    const auto size = static_cast<int64_t>(file->data.size());
    if (major == "text") {
      if (file->data.size() <= kMaxInlineAttachmentBytes) {
        text += fmt::format("\n\n[附件: {}]\n{}", att.name, file->data);
      } else {
        text += fmt::format("\n\n[附件: {} ({}, {} 字节，超过 100KB 未读取内容)]", att.name, file->mime_type, size);
      }
    } else if (major == "image") {
      // Images keep their order among themselves but leave no mark in the text, so their position
      // between text attachments is lost.
      images.push_back(downscaleImageDataURI(buildImageDataURI(file->mime_type, file->data)));
    } else {
      text += fmt::format("\n\n[附件: {} ({}, {} 字节)]", att.name, file->mime_type, size);
    }
  }
  return {text, images};
}

std::string buildImageDataURI(std::string_view mime_type, std::string_view data) {
  std::string out = "data:";
  out += mime_type;
  out += ";base64,";
  out += Base64Encode(data);
  return out;
}

void drawNearest(RGBAImage& dst, const RGBAImage& src, int sw, int sh, int dw, int dh) {
  if (dw <= 0 || dh <= 0) return;
  for (int y = 0; y < dh; ++y) {
    // Multiplying before dividing, in 64 bits, keeps precision and avoids int overflow. As y stays
    // below dh, sy stays below sh: with sh 800 and dh 730, the last row 729 reads 583200 / 730 =
    // 798.
    const int64_t sy = static_cast<int64_t>(sh) * y / dh;
    for (int x = 0; x < dw; ++x) {
      const int64_t sx = static_cast<int64_t>(sw) * x / dw;
      // Rows are found by the pictures' own widths, not by sw or dw, so both pixel buffers must
      // already be sized for the areas named.
      const uint8_t* from = &src.pixels[static_cast<size_t>((sy * src.width + sx) * 4)];
      uint8_t* to = &dst.pixels[static_cast<size_t>((static_cast<int64_t>(y) * dst.width + x) * 4)];
      std::copy(from, from + 4, to);
    }
  }
}

std::string downscaleImageDataURI(const std::string& data_uri, int64_t max_pixels) {
  if (!data_uri.starts_with("data:")) return data_uri;
  const auto comma = data_uri.find(',');
  if (comma == std::string::npos) return data_uri;
  const std::string_view header = std::string_view(data_uri).substr(5, comma - 5);
  if (header.size() < 6 || !header.starts_with("image/")) return data_uri;
  auto raw = Base64Decode(std::string_view(data_uri).substr(comma + 1));
  if (!raw) return data_uri;
  // Only PNG and JPEG are taken apart; GIF, WebP, SVG and the rest pass.
  if (!isPNG(*raw) && !isJPEG(*raw)) return data_uri;
  const auto* bytes = reinterpret_cast<const stbi_uc*>(raw->data());
  const int len = static_cast<int>(std::min<size_t>(raw->size(), static_cast<size_t>(INT32_MAX)));
  int w = 0, h = 0, channels = 0;
  // This reads the dimensions without decoding the pixels, so the edge and pixel limits can be
  // applied before the large allocation.
  if (stbi_info_from_memory(bytes, len, &w, &h, &channels) == 0) return data_uri;
  if (w <= kMaxImageEdge && h <= kMaxImageEdge) return data_uri;
  // A small file may declare a huge picture: decoding it would take
  // gigabytes, so such a picture passes as it came.
  if (static_cast<int64_t>(w) * h > max_pixels) return data_uri;
  // Asking for 4 channels yields RGBA whatever the file holds; channels still reports the file's
  // own count, so the sizes below use 4.
  stbi_uc* decoded = stbi_load_from_memory(bytes, len, &w, &h, &channels, 4);
  if (decoded == nullptr) return data_uri;
  RGBAImage src{.width = w, .height = h};
  src.pixels.assign(decoded, decoded + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(decoded);

  // The scale first, then each edge truncated: 1122 gives 1023, not 1024.
  const double s = 1024.0 / static_cast<double>(std::max(w, h));
  const int nw = static_cast<int>(static_cast<double>(w) * s);
  const int nh = static_cast<int>(static_cast<double>(h) * s);
  // A very thin picture can lose its short edge: 3000 x 2 gives 2 * 1024 / 3000 = 0.68, cut to 0,
  // and the original is returned.
  if (nw <= 0 || nh <= 0) return data_uri;
  RGBAImage dst{.width = nw, .height = nh};
  dst.pixels.resize(static_cast<size_t>(nw) * static_cast<size_t>(nh) * 4);
  drawNearest(dst, src, w, h, nw, nh);

  std::string jpeg;
  // The JPEG writer ignores the alpha byte, so transparent areas of a PNG come out in whatever
  // colour is stored beneath them.
  if (stbi_write_jpg_to_func(appendBytes, &jpeg, nw, nh, 4, dst.pixels.data(), kDownscaleJPEGQuality) == 0) {
    return data_uri;
  }
  return buildImageDataURI("image/jpeg", jpeg);
}

// ---- prompt injection ----------------------------------------------------------------

void promptInjectionAuditLog(const logging::Logger& log, std::string_view input,
                             std::initializer_list<logging::Field> fields) {
  std::vector<logging::Field> all;
  all.reserve(fields.size() + 2);
  all.push_back(F("event", "prompt_injection_blocked"));
  all.push_back(F("message_len", static_cast<int64_t>(input.size())));
  all.insert(all.end(), fields.begin(), fields.end());
  log.Log(logging::Level::kWarn, "audit: prompt injection blocked", all);
}

std::pair<bool, std::string> rejectPromptInjection(const logging::Logger& log, net::Request& c,
                                                   std::string_view input, const std::string& request_id,
                                                   const std::string& conversation_id) {
  auto [hit, pattern] = security::CheckPromptInjection(input);
  if (!hit) return {false, ""};
  promptInjectionAuditLog(log, input,
                          {F("pattern", pattern), F("tenant_id", middleware::GetTenantID(c)),
                           F("user_id", middleware::GetUserID(c)), F("request_id", request_id),
                           F("conversation_id", conversation_id), F("client_ip", c.ClientIP())});
  // The answer is written here, so a caller that gets true must stop and write no response of its
  // own.
  response::ErrorResponse(c, 422, 42200, "输入包含潜在的 prompt 注入特征，请求已被拦截 (pattern=" + pattern + ")");
  return {true, pattern};
}

// The pair is the other way round from rejectPromptInjection: pattern first, then the flag.
std::pair<std::string, bool> rejectPromptInjectionTask(const logging::Logger& log, std::string_view input,
                                                       const std::string& source) {
  auto [hit, pattern] = security::CheckPromptInjection(input);
  if (!hit) return {"", false};
  promptInjectionAuditLog(log, input, {F("pattern", pattern), F("source", source)});
  return {pattern, true};
}

}  // namespace tovarin::chat::handler
