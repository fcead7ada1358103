/*
 * Sends image and audio work to two web services, DashScope and OpenAI, and stores the pictures
 * and speech that come back. Each provider method follows one path: refuse without a key, build
 * the body with defaults for empty arguments, send it through post, turn a status other than 200
 * into an error, then decode the answer or store its bytes. The storage half picks a folder under
 * the sandbox root, asks for quota and writes under a name not yet taken. Its root, quota, address
 * check and clock come in through MediaStorage, so callers can replace them. Failing to store
 * speech fails the call, while a picture that cannot be stored is just left out of the saved list.
 */
#include "llm/media_provider.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/no_destructor.hpp"
#include "common/text.hpp"
#include "common/time_layout.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/security/security.hpp"
#include "llm/adapter_http.hpp"
#include "llm/endpoints.hpp"
#include "net/client.hpp"
#include "net/url.hpp"
#include "platform/files.hpp"

namespace tovarin::llm {

namespace {

namespace fs = std::filesystem;

// The media calls share one client with no time-out of its own: the
// caller's context bounds each call.
net::Client& mediaHTTPClient() {
  // The client is never destroyed, so a call still running while the process exits does not meet a
  // dead object.
  static NoDestructor<net::Client> client{net::ClientOptions{}};
  return *client;
}

// The status travels with the body because post does not judge it: an answer of 404 is a success
// here, and the provider method turns it into an error.
struct answer {
  int status = 0;
  std::string body;
};

enum class bodyKind { kJSON, kAudio };

// POSTs one request and reads its answer through the bounds: 1 MiB, or for
// a successful audio answer 10 MiB (a longer audio answer is refused
// rather than stored cut).
Result<answer> post(const Context& ctx, net::ClientRequest req, const std::string& key, std::string_view op,
                    bodyKind kind) {
  req.method = "POST";
  req.header.Set("Authorization", "Bearer " + key);
  // A multipart content type must name the boundary between the parts, which is not known here, so
  // the header is left unset for such requests.
  if (!req.multipart) req.header.Set("Content-Type", "application/json");
  auto stream = mediaHTTPClient().Open(ctx, req);
  if (!stream) return Fail(Wrap(stream.error(), op));
  answer a;
  a.status = (*stream)->Status();
  if (kind == bodyKind::kAudio && a.status == 200) {
    // One byte more than the limit is asked for, so that a body of exactly the limit passes and a
    // longer one shows itself by its size.
    auto body = (*stream)->ReadAll(kMediaAudioReadLimit + 1);
    if (!body) return Fail(Wrap(body.error(), "read audio response"));
    if (static_cast<int64_t>(body->size()) > kMediaAudioReadLimit) {
      return Fail(Errorf("read audio response: audio answer larger than {} bytes", kMediaAudioReadLimit));
    }
    a.body = std::move(*body);
    return a;
  }
  auto body = (*stream)->ReadAll(kMediaJSONReadLimit);
  if (!body) {
    // An error page of a speech call is reported with what could be read.
    if (kind == bodyKind::kAudio) return a;
    return Fail(Wrap(body.error(), "read response"));
  }
  a.body = std::move(*body);
  return a;
}

// The text reads like "openai tts HTTP 502: ..." with the bounded body at the end.
Error httpError(std::string_view op, const answer& a, const std::string& key) {
  return Errorf("{} HTTP {}: {}", op, a.status, BoundErrorBody(a.body, key));
}

// On success the result is an object, so the callers can look up names in it without testing its
// kind again.
Result<Json> decode(const std::string& body) {
  auto j = ParseJson(body);
  if (!j) return Fail(Wrap(j.error(), "unmarshal response"));
  if (j->is_null()) return Json::object();  // "null" decodes to an empty answer
  if (!j->is_object()) return Fail(Errorf("unmarshal response: expected an object, got {}", JsonKind(*j)));
  return j;
}

// Follows keys one level at a time: {"output":{"text":"x"}} with output, text leads to "x". A
// missing name or a step into something that is no object gives null. A JSON null at the end is
// found and returned, so callers test for both. The pointer refers into j and is valid only while
// j lives.
const Json* path(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* cur = &j;
  for (auto k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(k));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A text at keys; wrong kinds fail as the decoder of the answer would.
Result<std::string> textAt(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* v = path(j, keys);
  // Absent and null both read as the empty text, so an answer without the field is not an error;
  // only a value of another kind is.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Fail(Errorf("unmarshal response: {} is {}, not a string", *(keys.end() - 1), JsonKind(*v)));
  return v->get<std::string>();
}

// A count outside 1 to 4 falls back to 1 and is not moved to the nearest bound: 4 stays 4, but 5
// and 0 both become 1.
int effectiveCount(int count) { return count >= 1 && count <= 4 ? count : 1; }

std::string orDefault(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }

// An address that cannot be parsed gives an empty scheme, which webScheme then refuses like any
// other that is not http or https.
std::string schemeOf(std::string_view url) {
  auto u = net::ParseURL(url);
  return u ? u->scheme : std::string();
}

bool webScheme(std::string_view url) {
  auto s = schemeOf(url);
  return s == "http" || s == "https";
}

// Local time down to the second, such as 20240305_140709. Two files of the same second get the
// same stamp; writeNewFile tells them apart.
std::string stamp(const MediaStorage& storage) {
  auto clock = storage.clock ? storage.clock : SystemClock();
  return FormatLayout(clock->Now().Local(), "20060102_150405", "");
}

// Writes data to a new file in dir named base + ext; when that name is
// taken, base + "-2" + ext and so on, so an earlier file is never replaced.
Result<std::string> writeNewFile(const fs::path& dir, const std::string& base, std::string_view ext,
                                 std::string_view data) {
  // The names tried are base.ext, base-2.ext and so on up to base-1000.ext. The bound keeps a
  // crowded folder from holding the call in an endless search.
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? fmt::format("{}.{}", base, ext) : fmt::format("{}-{}.{}", base, n, ext);
    const std::string p = (dir / name).string();
    // A name already taken comes back as false and leads to the next number; a real write error
    // returns at once, as another name would not cure it.
    TOVARIN_ASSIGN_OR_RETURN(const bool written, platform::WriteFileAtomic(p, data, 0644, platform::IfExists::kKeep));
    if (written) return p;
  }
  return Fail(Errorf("no free file name for {} in {}", base, dir.string()));
}

// Creates dir and its missing parents with 0755 (less the umask); folders
// that exist keep their permissions.
Status mkdirAll(const fs::path& dir) {
  std::error_code ec;
  // The overload with an error code does not throw; a failed look-up reads as "not a directory"
  // and the loop below finds the cause.
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // For /a/b the loop tries /, /a and /a/b. EEXIST covers parents that are there already and a
    // folder that another process makes at the same moment.
    if (::mkdir(cur.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(Errorf("mkdir {}: {}", cur.string(), std::error_code(errno, std::generic_category()).message()));
  }
  // EEXIST is also the answer when a plain file holds the name, so the end result is tested once
  // more. An empty dir has no parts and fails here too.
  if (!fs::is_directory(dir, ec)) return Fail(Errorf("mkdir {}: not a directory", dir.string()));
  return Ok();
}

// The callback is asked anew on each use; without one the root is empty, which resolveMediaDir
// takes as "no sandbox".
std::string sandboxRoot(const MediaStorage& storage) { return storage.sandbox_root ? storage.sandbox_root() : ""; }

// Without a callback there is no quota. add is the number of bytes about to be written, not a new
// total.
Status checkQuota(const MediaStorage& storage, int64_t add) {
  if (!storage.check_quota) return Ok();
  return storage.check_quota(sandboxRoot(storage), add);
}

// The audio arrives in the answer's body and not behind a link, so url stays empty and path is how
// the caller finds it.
Result<SpeechResult> storeSpeech(const answer& a, std::string_view ext, const MediaStorage& storage) {
  auto path = saveAudioToLocal(a.body, kMediaAudioDir, ext, storage);
  if (!path) return Fail(Wrap(path.error(), "save audio"));
  return SpeechResult{.url = "", .path = *path};
}

}  // namespace

// The root is held as a callback and not looked up here, so each save uses the root that holds at
// that moment.
MediaStorage DefaultMediaStorage() {
  MediaStorage s;
  s.sandbox_root = [] { return persistence::ResolveSandboxRoot(); };
  s.check_quota = [](const std::string& root, int64_t add) { return persistence::CheckSandboxQuota(root, add); };
  s.check_address = [](std::string_view ip, int port) { return security::CheckConnectAddress(ip, port); };
  s.clock = SystemClock();
  return s;
}

// ---- storage --------------------------------------------------------------------

std::string resolveMediaDir(std::string_view dir, const MediaStorage& storage) {
  // With the root /box, "data/files/images" becomes /box/images, and a dir without that prefix is
  // joined as it stands. dir must be relative: joining an absolute path with std::filesystem drops
  // the root.
  std::string root = sandboxRoot(storage);
  if (root.empty()) return std::string(dir);
  return (fs::path(root) / TrimPrefix(dir, "data/files/")).string();
}

// Works on a best-effort basis: a picture that fails at any step is skipped without an error, so
// the result may be shorter than urls and its positions need not match. Callers who must know
// about failures have to compare the two sizes.
std::vector<std::string> saveImagesToLocal(const std::vector<std::string>& urls, std::string_view dir,
                                           const MediaStorage& storage) {
  std::vector<std::string> saved;
  const std::string folder = resolveMediaDir(dir, storage);
  if (urls.empty()) return saved;
  (void)mkdirAll(folder);  // a failure shows in each write below

  net::ClientOptions opts;
  // The downloads run on the background context, so this is the bound on their time; the caller's
  // cancel does not reach them.
  opts.timeout = storage.download_timeout;
  opts.redirects = net::RedirectPolicy::kFollow;
  // The extra byte lets a body one past the limit arrive, so that the size test in the loop can
  // tell it from one of exactly the limit.
  opts.max_body_bytes = mediaMaxImageBytes + 1;
  // The scheme test in the loop sees only the first address; each redirect can lead elsewhere, so
  // its target is tested here as well.
  opts.check_redirect = [](std::string_view next, int) -> Status {
    if (!webScheme(next)) return Fail(Errorf("redirect to a non-web address refused: {}", schemeOf(next)));
    return Ok();
  };
  // A storage built without an address check still gets the standard one; leaving the field empty
  // does not turn the check off.
  if (storage.check_address) {
    opts.check_address = storage.check_address;
  } else {
    opts.check_address = [](std::string_view ip, int port) { return security::CheckConnectAddress(ip, port); };
  }
  net::Client client(std::move(opts));

  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    if (url.empty() || !webScheme(url)) continue;
    auto resp = client.Do(Context::Background(), net::ClientRequest{.method = "GET", .url = url});
    if (!resp) continue;
    if (resp->status < 200 || resp->status > 299) continue;
    if (static_cast<int64_t>(resp->body.size()) > mediaMaxImageBytes) continue;
    // Asked for each picture with its real size after the download. Earlier pictures are on disk
    // by then, so when space runs out they stay and a later, smaller one may still fit.
    if (!checkQuota(storage, static_cast<int64_t>(resp->body.size()))) continue;
    // The name carries the position in urls: the third picture ends in _2.png even if the first
    // two were skipped. The extension is png whatever format the server sent.
    auto path = writeNewFile(folder, fmt::format("{}_{}", stamp(storage), i), "png", resp->body);
    if (path) saved.push_back(std::move(*path));
  }
  return saved;
}

// Unlike the picture variant this one reports each failure, as there is no remote address to fall
// back on when the audio is not stored.
Result<std::string> saveAudioToLocal(std::string_view data, std::string_view dir, std::string_view ext,
                                     const MediaStorage& storage) {
  const std::string folder = resolveMediaDir(dir, storage);
  if (auto st = mkdirAll(folder); !st) return Fail(Wrap(st.error(), "create dir"));
  // The folder exists by now even if the quota refuses the data. The quota's error goes back
  // unchanged, without a prefix of this function.
  TOVARIN_TRY(checkQuota(storage, static_cast<int64_t>(data.size())));
  auto path = writeNewFile(folder, stamp(storage), ext, data);
  if (!path) return Fail(Wrap(path.error(), "write file"));
  return path;
}

// ---- DashScope ------------------------------------------------------------------

DashScopeMediaProvider::DashScopeMediaProvider(std::string api_key, MediaStorage storage)
    : apiKey_(std::move(api_key)), root_(DashScopeRoot()), storage_(std::move(storage)) {}

std::shared_ptr<DashScopeMediaProvider> NewDashScopeMediaProvider(std::string api_key, MediaStorage storage) {
  return std::make_shared<DashScopeMediaProvider>(std::move(api_key), std::move(storage));
}

namespace {
// One error object serves all methods of the provider, so a missing key reads the same everywhere.
const Error& dashScopeNoKey() {
  static const NoDestructor<Error> e{Error::New("dashscope API key not configured")};
  return *e;
}
}  // namespace

// Tests only that a key is set; no request is sent, so a wrong key shows at the first real call.
Status DashScopeMediaProvider::HealthCheck(const Context&) {
  if (apiKey_.empty()) return Fail(dashScopeNoKey());
  return Ok();
}

Result<ImageAnalysis> DashScopeMediaProvider::AnalyzeImage(const Context& ctx, const std::string& image,
                                                           const std::string& question, const std::string& model) {
  if (apiKey_.empty()) return Fail(dashScopeNoKey());
  Json content = Json::array({Json{{"image", image}}, Json{{"text", question}}});
  // Json::array is spelled out because a bare brace list around a single element could be taken
  // for the element itself, and messages must be a list.
  Json body = {{"model", orDefault(model, "qwen-vl-plus")},
               {"input", {{"messages", Json::array({Json{{"role", "user"}, {"content", content}}})}}}};
  net::ClientRequest req{.url = root_ + "/api/v1/services/aigc/multimodal-generation/generation", .body = Dump(body)};
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "dashscope analyze_image", bodyKind::kJSON));
  if (a.status != 200) return Fail(httpError("dashscope analyze_image", a, apiKey_));
  TOVARIN_ASSIGN_OR_RETURN(auto j, decode(a.body));
  TOVARIN_ASSIGN_OR_RETURN(auto text, textAt(j, {"output", "text"}));
  return ImageAnalysis{.text = std::move(text)};
}

Result<GeneratedImage> DashScopeMediaProvider::GenerateImage(const Context& ctx, const std::string& prompt,
                                                             const std::string& size, int count,
                                                             const std::string& model) {
  if (apiKey_.empty()) return Fail(dashScopeNoKey());
  // Kept in a variable because it goes both into the request and into the result, where the caller
  // sees the size that was really asked for.
  const std::string eff_size = orDefault(size, "1024*1024");
  Json body = {{"model", orDefault(model, "wanx-v1")},
               {"input", {{"prompt", prompt}}},
               {"parameters", {{"size", eff_size}, {"n", effectiveCount(count)}}}};
  net::ClientRequest req{.url = root_ + "/api/v1/services/aigc/text2image/image-synthesis", .body = Dump(body)};
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "dashscope generate_image", bodyKind::kJSON));
  if (a.status != 200) return Fail(httpError("dashscope generate_image", a, apiKey_));
  TOVARIN_ASSIGN_OR_RETURN(auto j, decode(a.body));
  GeneratedImage out;
  out.size = eff_size;
  // An answer without results is a success with no pictures; results of another kind is an error.
  if (const Json* results = path(j, {"output", "results"}); results != nullptr && !results->is_null()) {
    if (!results->is_array()) return Fail(Errorf("unmarshal response: results is {}, not a list", JsonKind(*results)));
    for (const auto& r : *results) {
      // An entry without an address adds an empty text, so urls keeps the order and number of the
      // results; saveImagesToLocal skips it.
      TOVARIN_ASSIGN_OR_RETURN(auto url, textAt(r, {"url"}));
      out.urls.push_back(std::move(url));
    }
  }
  // The remote addresses are returned even when nothing could be saved.
  out.saved = saveImagesToLocal(out.urls, kMediaImageDir, storage_);
  return out;
}

Result<SpeechResult> DashScopeMediaProvider::SynthesizeSpeech(const Context& ctx, const std::string& text,
                                                              const std::string& voice, const std::string& model) {
  if (apiKey_.empty()) return Fail(dashScopeNoKey());
  Json body = {{"model", orDefault(model, "cosyvoice-v1")},
               {"input", {{"text", text}}},
               {"parameters", {{"voice", orDefault(voice, "zhixiaobai")}}}};
  net::ClientRequest req{.url = root_ + "/api/v1/services/aigc/tts/speech-synthesizer", .body = Dump(body)};
  // With kAudio a 200 answer is read as raw sound under the larger limit; other answers are read
  // as an error page.
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "dashscope tts", bodyKind::kAudio));
  if (a.status != 200) return Fail(httpError("dashscope tts", a, apiKey_));
  return storeSpeech(a, "wav", storage_);
}

Result<TranscriptionResult> DashScopeMediaProvider::TranscribeAudio(const Context& ctx, const std::string& audio_data,
                                                                    const std::string& language,
                                                                    const std::string& model) {
  if (apiKey_.empty()) return Fail(dashScopeNoKey());
  // Raw sound is not valid text in a JSON string, so it is sent as Base64, which makes 4
  // characters out of every 3 bytes.
  Json body = {{"model", orDefault(model, "paraformer-v1")}, {"input", {{"file", Base64Encode(audio_data)}}}};
  // The hint is left out altogether when no language is given, so no empty hint is sent.
  if (!language.empty()) body["parameters"] = Json{{"language_hints", Json::array({language})}};
  net::ClientRequest req{.url = root_ + "/api/v1/services/aigc/audio/asr/transcription", .body = Dump(body)};
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "dashscope asr", bodyKind::kJSON));
  if (a.status != 200) return Fail(httpError("dashscope asr", a, apiKey_));
  TOVARIN_ASSIGN_OR_RETURN(auto j, decode(a.body));
  TranscriptionResult out;
  TOVARIN_ASSIGN_OR_RETURN(out.text, textAt(j, {"output", "text"}));
  // This is the language named by the service, not the hint; it stays empty when the answer has
  // none.
  TOVARIN_ASSIGN_OR_RETURN(out.language, textAt(j, {"output", "language"}));
  return out;
}

// ---- OpenAI ---------------------------------------------------------------------

OpenAIMediaProvider::OpenAIMediaProvider(std::string api_key, std::string base_url, MediaStorage storage)
    : apiKey_(std::move(api_key)), baseURL_(std::move(base_url)), storage_(std::move(storage)) {}

std::shared_ptr<OpenAIMediaProvider> NewOpenAIMediaProvider(std::string api_key, std::string base_url,
                                                            MediaStorage storage) {
  // The environment's key is read only together with its base. A caller who passes a base but no
  // key gets a provider without a key, so the environment's key is not sent to an address chosen
  // by the caller.
  if (base_url.empty()) {
    base_url = Getenv("OPENAI_BASE_URL");
    if (api_key.empty()) api_key = Getenv("OPENAI_API_KEY");
  }
  return std::make_shared<OpenAIMediaProvider>(std::move(api_key), std::move(base_url), std::move(storage));
}

// Worked out on each call. A base given to the provider loses only its trailing slashes, so it
// must be named without "/v1", or the request paths would carry it twice.
std::string OpenAIMediaProvider::BaseURL() const {
  std::string base = baseURL_;
  if (base.empty()) {
    // The public setting names the versioned base; the paths here carry "/v1".
    base = TrimTrailingSlashes(OpenAIPublicBase());
    // For a setting of host/v1/ the slash goes first, then these 3 characters, which leaves host.
    // Without the trim before it the suffix would not match.
    if (HasSuffix(base, "/v1")) base.resize(base.size() - 3);
  }
  return TrimTrailingSlashes(base);
}

namespace {
const Error& openAINoKey() {
  static const NoDestructor<Error> e{Error::New("openai API key not configured")};
  return *e;
}
}  // namespace

// Looks at the key only and does not contact the service.
Status OpenAIMediaProvider::HealthCheck(const Context&) {
  if (apiKey_.empty()) return Fail(openAINoKey());
  return Ok();
}

Result<ImageAnalysis> OpenAIMediaProvider::AnalyzeImage(const Context& ctx, const std::string& image,
                                                        const std::string& question, const std::string& model) {
  if (apiKey_.empty()) return Fail(openAINoKey());
  Json content = Json::array(
      {Json{{"type", "text"}, {"text", question}}, Json{{"type", "image_url"}, {"image_url", {{"url", image}}}}});
  Json body = {{"model", orDefault(model, "gpt-4o")},
               {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})},
               {"max_tokens", 1000}};
  net::ClientRequest req{.url = BaseURL() + "/v1/chat/completions", .body = Dump(body)};
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "openai analyze_image", bodyKind::kJSON));
  if (a.status != 200) return Fail(httpError("openai analyze_image", a, apiKey_));
  TOVARIN_ASSIGN_OR_RETURN(auto j, decode(a.body));
  const Json* choices = path(j, {"choices"});
  // Null is let through here on purpose of the next test, which reports it like an absent or empty
  // list.
  if (choices != nullptr && !choices->is_null() && !choices->is_array()) {
    return Fail(Errorf("unmarshal response: choices is {}, not a list", JsonKind(*choices)));
  }
  // Must come before the first element is read below, since an empty list has none. Unlike the
  // DashScope variant, an answer without a result is an error here.
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return Fail(Error::New("openai analyze_image: no choices in response"));
  }
  // Only the first choice is used. A message without content, or with null, gives an empty text.
  TOVARIN_ASSIGN_OR_RETURN(auto text, textAt((*choices)[0], {"message", "content"}));
  return ImageAnalysis{.text = std::move(text)};
}

Result<GeneratedImage> OpenAIMediaProvider::GenerateImage(const Context& ctx, const std::string& prompt,
                                                          const std::string& size, int count,
                                                          const std::string& model) {
  if (apiKey_.empty()) return Fail(openAINoKey());
  const std::string eff_size = orDefault(size, "1024x1024");
  Json body = {
      {"model", orDefault(model, "dall-e-3")}, {"prompt", prompt}, {"size", eff_size}, {"n", effectiveCount(count)}};
  net::ClientRequest req{.url = BaseURL() + "/v1/images/generations", .body = Dump(body)};
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "openai generate_image", bodyKind::kJSON));
  if (a.status != 200) return Fail(httpError("openai generate_image", a, apiKey_));
  TOVARIN_ASSIGN_OR_RETURN(auto j, decode(a.body));
  GeneratedImage out;
  out.size = eff_size;
  if (const Json* data = path(j, {"data"}); data != nullptr && !data->is_null()) {
    if (!data->is_array()) return Fail(Errorf("unmarshal response: data is {}, not a list", JsonKind(*data)));
    for (const auto& d : *data) {
      TOVARIN_ASSIGN_OR_RETURN(auto url, textAt(d, {"url"}));
      // Entries without an address are dropped, so the numbers in the saved file names count the
      // remaining addresses and not the entries of the answer.
      if (!url.empty()) out.urls.push_back(std::move(url));
    }
  }
  out.saved = saveImagesToLocal(out.urls, kMediaImageDir, storage_);
  return out;
}

Result<SpeechResult> OpenAIMediaProvider::SynthesizeSpeech(const Context& ctx, const std::string& text,
                                                           const std::string& voice, const std::string& model) {
  if (apiKey_.empty()) return Fail(openAINoKey());
  Json body = {{"model", orDefault(model, "tts-1")}, {"input", text}, {"voice", orDefault(voice, "alloy")}};
  net::ClientRequest req{.url = BaseURL() + "/v1/audio/speech", .body = Dump(body)};
  // The sound comes back as the plain body, so there is no JSON to decode after the status test.
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "openai tts", bodyKind::kAudio));
  if (a.status != 200) return Fail(httpError("openai tts", a, apiKey_));
  return storeSpeech(a, "mp3", storage_);
}

Result<TranscriptionResult> OpenAIMediaProvider::TranscribeAudio(const Context& ctx, const std::string& audio_data,
                                                                 const std::string& language,
                                                                 const std::string& model) {
  if (apiKey_.empty()) return Fail(openAINoKey());
  std::vector<net::MultipartField> parts;
  parts.push_back({.name = "model", .data = orDefault(model, "whisper-1")});
  if (!language.empty()) parts.push_back({.name = "language", .data = language});
  // In a multipart body the sound travels as raw bytes and needs no Base64. The file name is
  // fixed, whatever format audio_data has.
  parts.push_back({.name = "file", .data = audio_data, .filename = "audio.wav"});
  // The filled multipart field is also what keeps post from marking the request as JSON.
  net::ClientRequest req{.url = BaseURL() + "/v1/audio/transcriptions", .multipart = std::move(parts)};
  TOVARIN_ASSIGN_OR_RETURN(auto a, post(ctx, std::move(req), apiKey_, "openai asr", bodyKind::kJSON));
  if (a.status != 200) return Fail(httpError("openai asr", a, apiKey_));
  TOVARIN_ASSIGN_OR_RETURN(auto j, decode(a.body));
  TranscriptionResult out;
  TOVARIN_ASSIGN_OR_RETURN(out.text, textAt(j, {"text"}));
  // Repeats the caller's hint instead of reading the answer, so it is empty when no language was
  // given.
  out.language = language;
  return out;
}

}  // namespace tovarin::llm
