// The media and rerank endpoints: speech synthesis, speech recognition,
// image generation and reranking, each over the model the registry names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::market::handler {

// Largest audio file returned inline.
inline constexpr int64_t ttsMaxAudioBytes = 10485760;
// Largest part of a recognition upload that is read.
inline constexpr int64_t asrMaxUploadBytes = 26214400;
// The recognition route's own body limit (the file's tail is read and dropped).
inline constexpr int64_t asrBodyLimit = int64_t{64} << 20;
inline constexpr int kMaxRerankDocuments = 100;

struct ttsRequest {
  static constexpr std::string_view kRecordName = "ttsRequest";
  std::string text;
  std::string voice;
  std::string model;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Text", "text", r.text, "required");
    v("Voice", "voice", r.voice);
    v("Model", "model", r.model);
  }
};

struct imageGenRequest {
  static constexpr std::string_view kRecordName = "imageGenRequest";
  std::string prompt;
  std::string size;
  int count = 0;
  std::string model;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Prompt", "prompt", r.prompt, "required");
    v("Size", "size", r.size);
    v("Count", "count", r.count);
    v("Model", "model", r.model);
  }
};

// "documents" must be present; an empty list is refused by the handler
// with its own message, so presence is checked apart (see rerankDocuments).
struct rerankRequest {
  static constexpr std::string_view kRecordName = "rerankRequest";
  std::string query;
  std::optional<std::vector<std::string>> documents;
  int top_n = 0;
  std::string model;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Query", "query", r.query, "required");
    v("Documents", "documents", r.documents);
    v("TopN", "top_n", r.top_n);
    v("Model", "model", r.model);
  }
};

// The binder's own refusal of a missing "documents".
struct rerankDocuments {
  static constexpr std::string_view kRecordName = "rerankRequest";
  std::vector<std::string> documents;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Documents", "documents", r.documents, "required");
  }
};

class MediaLiteHandler {
 public:
  MediaLiteHandler(std::shared_ptr<llm::handler::LLMLiteHandler> llm, logging::Logger log)
      : llmHandler_(std::move(llm)), logger_(std::move(log)) {}
  // POST /media/tts, /media/asr, /media/image-gen.
  void TTS(net::Request& c);
  void ASR(net::Request& c);
  void ImageGen(net::Request& c);

 private:
  std::shared_ptr<llm::handler::LLMLiteHandler> llmHandler_;
  logging::Logger logger_;
};

class RerankLiteHandler {
 public:
  RerankLiteHandler(std::shared_ptr<llm::handler::LLMLiteHandler> llm, logging::Logger log)
      : llmHandler_(std::move(llm)), logger_(std::move(log)) {}
  // POST /rerank.
  void Rerank(net::Request& c);

 private:
  std::shared_ptr<llm::handler::LLMLiteHandler> llmHandler_;
  logging::Logger logger_;
};

std::shared_ptr<MediaLiteHandler> NewMediaLiteHandler(std::shared_ptr<llm::handler::LLMLiteHandler> llm,
                                                      logging::Logger log);
std::shared_ptr<RerankLiteHandler> NewRerankLiteHandler(std::shared_ptr<llm::handler::LLMLiteHandler> llm,
                                                        logging::Logger log);

// A provider failure as an HTTP status and a fixed user message; nothing of
// the provider's text reaches the user.
struct SanitizedMediaErr {
  int status = 502;
  std::string message;
};
SanitizedMediaErr sanitizeMediaErr(const Error& err);

// The audio file in standard Base64; "" when the path is empty, the file
// cannot be read, or it is larger than ttsMaxAudioBytes.
std::string ttsAudioBase64(const std::string& path, const logging::Logger& log);

// The four routes on the authenticated API group (relative paths).
void MountMediaRoutes(net::RouterGroup& api, std::shared_ptr<MediaLiteHandler> media,
                      std::shared_ptr<RerankLiteHandler> rerank);

}  // namespace tovarin::market::handler
