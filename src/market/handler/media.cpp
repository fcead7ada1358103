/*
 * Serves the speech synthesis, speech recognition, image generation and rerank endpoints. A
 * request passes through the same stages in each handler: check that the model handler exists,
 * read and validate the body, resolve a model under a deadline, call the provider or reranker, and
 * wrap the result as JSON. Refusals go out through badRequest and failed, after which the handler
 * must return at once. Reranking differs in that a failing model is replaced by a local ranking
 * instead of ending the request.
 */
#include "market/handler/media.hpp"

#include <fstream>
#include <variant>

#include "common/text.hpp"
#include "foundation/response/response.hpp"
#include "llm/reranker.hpp"
#include "net/http.hpp"
#include "net/multipart.hpp"

namespace tovarin::market::handler {

using logging::F;

namespace {

// Each deadline covers model resolution and the model call together, because both receive the same
// derived context. Reading the request body comes before it starts.
constexpr auto kSpeechDeadline = std::chrono::seconds(30);
constexpr auto kRerankDeadline = std::chrono::seconds(30);
constexpr auto kLongDeadline = std::chrono::seconds(60);
constexpr const char* kNoMediaHandler = "LLM Handler 未初始化，无法解析媒体模型";

// Returns void so that a handler can write "return badRequest(...)", which answers and leaves in
// one statement; failed is used the same way.
void badRequest(net::Request& c, std::string message) {
  response::ErrorResponse(c, 400, response::ErrCodeBadRequest, std::move(message));
}

void failed(net::Request& c, int status, std::string message) {
  response::ErrorResponse(c, status, response::ErrCodeInternalError, std::move(message));
}

// On false the 400 has already been sent, so the caller must return without answering again. On
// true the target has been filled and validated.
template <class T>
bool bindBody(net::Request& c, T& target) {
  auto parsed = response::detail::ReadJSONBody(c);
  // A body that cannot be read as JSON is turned into the same Status as a field that fails
  // validation, so both reach the user through one translated message.
  Status st = parsed ? response::detail::BindParsed(*parsed, target) : Status(Fail(parsed.error()));
  if (st) return true;
  badRequest(c, "请求参数错误: " + response::TranslateBindingError(st.error()));
  return false;
}

// The recognition form: at most asrMaxUploadBytes of the file, the rest of
// it read and dropped; the two text fields.
struct asrForm {
  // Kept apart from audio.empty(), because an uploaded file of zero bytes still counts as a file.
  bool has_file = false;
  std::string audio;
  std::string language;
  std::string model;
};

// Errors of the form itself (fileErr) and of reading the file's bytes (dataErr).
struct asrFormError {
  // Picks the message prefix in ASR: true blames the audio data, false the form or the file field.
  bool data = false;
  Error err;
};

// Walks the parts in the order they arrive, so the text fields may stand before or after the file.
// Of several files the first one wins; of a repeated text field the last one does.
std::variant<asrForm, asrFormError> readASRForm(net::Request& c) {
  const std::string boundary = net::MediaTypeParam(c.GetHeader("Content-Type"), "boundary");
  if (boundary.empty()) return asrFormError{false, Error::New("request Content-Type isn't multipart/form-data")};
  // The reader pulls from the request body on demand, so the upload is not collected whole here.
  // It holds c by reference and must not outlive this call.
  net::MultipartReader reader([&c](char* buf, size_t n) { return c.ReadBodySome(buf, n); }, boundary);
  asrForm form;
  std::string scratch(64 * 1024, '\0');
  for (;;) {
    auto part = reader.NextPart();
    // Once the file part has been seen, a broken stream counts as a data error; before that it is
    // a form error.
    if (!part) return asrFormError{form.has_file, part.error()};
    // An empty optional marks the end of the form, as distinct from the error handled above.
    if (!*part) break;
    const auto& p = **part;
    // An audio_file part without a filename is not taken as a file. It falls through to the
    // draining loop, and the form may then end as having no file.
    if (p.name == "audio_file" && !p.filename.empty() && !form.has_file) {
      form.has_file = true;
      while (static_cast<int64_t>(form.audio.size()) < asrMaxUploadBytes) {
        // Shrinks the last read so that audio never grows past the cap. With 26200000 bytes held,
        // 14400 remain of 26214400, so 14400 is asked for instead of 65536.
        const size_t want = std::min<size_t>(scratch.size(), asrMaxUploadBytes - form.audio.size());
        auto got = reader.ReadPart(scratch.data(), want);
        if (!got) return asrFormError{true, got.error()};
        if (*got == 0) break;
        form.audio.append(scratch.data(), *got);
      }
    } else if (p.name == "language" || p.name == "model") {
      auto value = reader.ReadPartAll(64 * 1024);
      if (!value) return asrFormError{false, value.error()};
      (p.name == "language" ? form.language : form.model) = std::move(*value);
      continue;
    }
    // Whatever is left of this part is read and dropped.
    for (;;) {
      // Scratch is overwritten on each pass, so dropping a long tail needs no more memory than the
      // buffer. The tail has to be consumed for the loop to go on to later parts, such as a
      // language field sent after the file.
      auto got = reader.ReadPart(scratch.data(), scratch.size());
      if (!got) return asrFormError{form.has_file, got.error()};
      if (*got == 0) break;
    }
  }
  // Can be decided only here, since the file may be the last part of the form.
  if (!form.has_file) return asrFormError{false, Error::New("http: no such file")};
  return form;
}

}  // namespace

std::shared_ptr<MediaLiteHandler> NewMediaLiteHandler(std::shared_ptr<llm::handler::LLMLiteHandler> llm,
                                                      logging::Logger log) {
  return std::make_shared<MediaLiteHandler>(std::move(llm), std::move(log));
}

std::shared_ptr<RerankLiteHandler> NewRerankLiteHandler(std::shared_ptr<llm::handler::LLMLiteHandler> llm,
                                                        logging::Logger log) {
  return std::make_shared<RerankLiteHandler>(std::move(llm), std::move(log));
}

// Matches on lower-cased text, so "Incorrect API KEY" is found as "api key". The order matters: a
// message naming both an API key and a timeout gives 503, because the configuration test runs
// first.
SanitizedMediaErr sanitizeMediaErr(const Error& err) {
  const std::string text = ToLower(err.message());
  if (Contains(text, "not configured") || Contains(text, "未配置") || Contains(text, "api key")) {
    return {503, "媒体模型未配置，请先在设置中完成模型与 API Key 配置"};
  }
  if (Contains(text, "timeout") || Contains(text, "connection")) return {502, "媒体服务连接超时或不可达，请稍后重试"};
  return {502, "媒体服务处理失败，请稍后重试"};
}

// Each failure yields an empty string and not an error, so a finished synthesis still answers with
// its path and url.
std::string ttsAudioBase64(const std::string& path, const logging::Logger& log) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log.Warn("TTS: 音频文件读取失败（回传降级为空）", {F("path", path), F("error", "open failed")});
    return "";
  }
  // One byte more than the cap is requested, so a file of exactly 10485760 bytes can be told from
  // a larger one without asking for its size.
  std::string data(static_cast<size_t>(ttsMaxAudioBytes + 1), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit marks a real read error.
  if (in.bad()) {
    log.Warn("TTS: 音频数据读取出错（回传降级为空）", {F("path", path)});
    return "";
  }
  // Cuts the buffer to the bytes actually read; otherwise a short file would be encoded with a
  // long run of zero bytes behind it.
  data.resize(static_cast<size_t>(in.gcount()));
  // For a file over the cap, the logged byte count is the cap plus one whatever the true size,
  // because reading stopped there.
  if (static_cast<int64_t>(data.size()) > ttsMaxAudioBytes) {
    log.Warn("TTS: 音频超过回传上限（回传降级为空）",
             {F("path", path), F("bytes", static_cast<int64_t>(data.size())), F("limit", ttsMaxAudioBytes)});
    return "";
  }
  return Base64Encode(data);
}

void MediaLiteHandler::TTS(net::Request& c) {
  if (!llmHandler_) return failed(c, 503, kNoMediaHandler);
  ttsRequest req;
  if (!bindBody(c, req)) return;
  const std::string text = TrimSpace(req.text);
  if (text.empty()) return badRequest(c, "合成文本不能为空");
  auto [dctx, dcancel] = WithTimeout(c.Context(), kSpeechDeadline);
  CancelGuard release(dcancel);
  auto resolved = llmHandler_->ResolveMediaModelWithPreferred(dctx, "audio", "audio_output", req.model);
  if (!resolved) {
    logger_.Warn("TTS: 模型解析失败", {logging::Err(resolved.error())});
    // A model the caller named is the caller's mistake, so it gets 400 with the reason. Without a
    // name the server lacks a default, which is 503.
    if (!req.model.empty()) return badRequest(c, "指定的模型不可用: " + resolved.error().message());
    return failed(c, 503, "TTS 模型未配置，请先在设置中完成模型配置");
  }
  const std::string model = req.model.empty() ? resolved->model : req.model;
  auto out = resolved->provider->SynthesizeSpeech(dctx, text, req.voice, model);
  if (!out) {
    logger_.Error("TTS: 语音合成失败", {F("model", model), logging::Err(out.error())});
    auto s = sanitizeMediaErr(out.error());
    return failed(c, s.status, s.message);
  }
  Json data = Json::object();
  data["path"] = out->path;
  data["url"] = out->url;
  data["model"] = model;
  data["audio_base64"] = ttsAudioBase64(out->path, logger_);
  response::SuccessResponse(c, std::move(data));
}

void MediaLiteHandler::ASR(net::Request& c) {
  if (!llmHandler_) return failed(c, 503, kNoMediaHandler);
  auto read = readASRForm(c);
  if (auto* bad = std::get_if<asrFormError>(&read)) {
    return badRequest(c, (bad->data ? "音频数据读取失败: " : "音频文件读取失败: ") + bad->err.message());
  }
  auto& form = std::get<asrForm>(read);
  // The clock starts after the upload has been read, so a slow client does not use up the time for
  // transcription.
  auto [dctx, dcancel] = WithTimeout(c.Context(), kLongDeadline);
  CancelGuard release(dcancel);
  auto resolved = llmHandler_->ResolveMediaModelWithPreferred(dctx, "audio", "audio_input", form.model);
  if (!resolved) {
    logger_.Warn("ASR: 模型解析失败", {logging::Err(resolved.error())});
    if (!form.model.empty()) return badRequest(c, "指定的模型不可用: " + resolved.error().message());
    return failed(c, 503, "ASR 模型未配置: " + resolved.error().message());
  }
  const std::string model = form.model.empty() ? resolved->model : form.model;
  auto out = resolved->provider->TranscribeAudio(dctx, form.audio, form.language, model);
  if (!out) {
    logger_.Error("ASR: 语音识别失败", {F("model", model), logging::Err(out.error())});
    return failed(c, 500, "语音识别失败: " + out.error().message());
  }
  Json data = Json::object();
  data["text"] = out->text;
  data["language"] = out->language;
  data["duration_ms"] = out->duration_ms;
  data["model"] = model;
  response::SuccessResponse(c, std::move(data));
}

void MediaLiteHandler::ImageGen(net::Request& c) {
  if (!llmHandler_) return failed(c, 503, kNoMediaHandler);
  imageGenRequest req;
  if (!bindBody(c, req)) return;
  const std::string prompt = TrimSpace(req.prompt);
  if (prompt.empty()) return badRequest(c, "生成提示词不能为空");
  auto [dctx, dcancel] = WithTimeout(c.Context(), kLongDeadline);
  CancelGuard release(dcancel);
  auto resolved = llmHandler_->ResolveMediaModelWithPreferred(dctx, "image", "image_output", req.model);
  if (!resolved) {
    logger_.Warn("ImageGen: 模型解析失败", {logging::Err(resolved.error())});
    if (!req.model.empty()) return badRequest(c, "指定的模型不可用: " + resolved.error().message());
    return failed(c, 503, "图像生成模型未配置，请先在设置中完成模型配置");
  }
  const std::string model = req.model.empty() ? resolved->model : req.model;
  // An omitted count arrives as 0 and an omitted size as an empty string; both are handed to the
  // provider as they are.
  auto out = resolved->provider->GenerateImage(dctx, prompt, req.size, req.count, model);
  if (!out) {
    logger_.Error("ImageGen: 图片生成失败", {F("model", model), logging::Err(out.error())});
    auto s = sanitizeMediaErr(out.error());
    return failed(c, s.status, s.message);
  }
  Json data = Json::object();
  data["urls"] = out->urls;
  data["saved"] = out->saved;
  data["size"] = out->size;
  data["model"] = model;
  response::SuccessResponse(c, std::move(data));
}

namespace {

// Keeps the order the reranker gave. An empty result becomes [] and not null, because the value
// starts as an array.
Json resultsJson(const std::vector<llm::RerankResult>& results) {
  Json out = Json::array();
  for (const auto& r : results) {
    Json one = Json::object();
    one["index"] = r.index;
    one["score"] = r.score;
    one["document"] = r.document;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

void RerankLiteHandler::Rerank(net::Request& c) {
  if (!llmHandler_) return failed(c, 503, "LLM Handler 未初始化，无法解析 reranker 模型");
  rerankRequest req;
  if (!bindBody(c, req)) return;
  // The optional tells an absent list from an empty one. Validating an empty rerankDocuments
  // yields the binder's own "required" error, so the wording matches that of other missing fields.
  if (!req.documents) {
    rerankDocuments missing;
    return badRequest(c, "请求参数错误: " + response::TranslateBindingError(Validate(missing)));
  }
  const std::vector<std::string>& documents = *req.documents;
  if (documents.empty()) return badRequest(c, "documents 不能为空");
  // The limit is inclusive: 100 documents pass and 101 are refused.
  if (documents.size() > static_cast<size_t>(kMaxRerankDocuments)) {
    return badRequest(c, "documents 数量超过上限 100");
  }
  auto [dctx, dcancel] = WithTimeout(c.Context(), kRerankDeadline);
  CancelGuard release(dcancel);
  const auto choice = llmHandler_->ResolveRerankerModel(dctx);
  std::shared_ptr<llm::Reranker> reranker;
  // Ranking locally because no remote model was chosen is a normal result and is not reported as
  // degraded.
  if (choice.remote) {
    reranker = llm::NewCohereReranker(choice.api_key, choice.api_base);
  } else {
    reranker = std::make_shared<llm::BM25Reranker>();
  }
  // The requested name is kept even when the local ranker does the work, and it is what the answer
  // reports unless the fallback below runs.
  const std::string model = req.model.empty() ? choice.model : req.model;
  auto ranked = reranker->Rerank(dctx, req.query, documents, req.top_n, model);
  bool degraded = false;
  std::string reported = model;
  if (!ranked) {
    logger_.Warn("Rerank: 模型调用失败，降级到 BM25 本地兜底", {F("model", model), logging::Err(ranked.error())});
    llm::BM25Reranker local;
    ranked = local.Rerank(dctx, req.query, documents, req.top_n, "bm25-local");
    if (!ranked) return failed(c, 500, ranked.error().message());
    degraded = true;
    reported = "bm25-local";
  }
  Json data = Json::object();
  data["results"] = resultsJson(*ranked);
  data["model"] = reported;
  data["degraded"] = degraded;
  response::SuccessResponse(c, std::move(data));
}

void MountMediaRoutes(net::RouterGroup& api, std::shared_ptr<MediaLiteHandler> media,
                      std::shared_ptr<RerankLiteHandler> rerank) {
  // Each route captures its own shared_ptr copy, so the handlers live as long as the routes do,
  // even if the caller drops its pointers.
  api.POST("/media/tts", [media](net::Request& c) { media->TTS(c); });
  // The recognition body may exceed the edge's default limit: the file's
  // tail past the read limit is drained here instead of refused there.
  api.POST("/media/asr", net::BodyLimit(asrBodyLimit), [media](net::Request& c) { media->ASR(c); });
  api.POST("/media/image-gen", [media](net::Request& c) { media->ImageGen(c); });
  api.POST("/rerank", [rerank](net::Request& c) { rerank->Rerank(c); });
}

}  // namespace tovarin::market::handler
