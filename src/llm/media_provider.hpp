// Model-backed media services behind one interface: a question about an
// image, images from a prompt, speech from text and text from speech. Two
// implementations speak to DashScope's native media services and to
// OpenAI's (or any service offering the same paths). Generated images and
// speech are stored under the sandbox root ("media/images", "media/audio")
// and their paths returned with the result.
//
// A provider holds only its credentials and where it stores files; the
// model, voice, size and language come with every call ("" : the
// provider's default). Nothing is retried; every answer is read through a
// size bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::llm {

struct ImageAnalysis {
  static constexpr std::string_view kRecordName = "ImageAnalysis";
  std::string text;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Text", "text", r.text);
  }
};

struct GeneratedImage {
  static constexpr std::string_view kRecordName = "GeneratedImage";
  std::vector<std::string> urls;   // as the service answered, in its order
  std::vector<std::string> saved;  // stored files, in the order of urls; failed downloads missing
  std::string size;                // the size actually asked for
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URLs", "urls", r.urls);
    v("Saved", "saved", r.saved);
    v("Size", "size", r.size);
  }
};

struct SpeechResult {
  static constexpr std::string_view kRecordName = "SpeechResult";
  std::string url;  // never filled: the audio is stored locally
  std::string path;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url);
    v("Path", "path", r.path);
  }
};

struct TranscriptionResult {
  static constexpr std::string_view kRecordName = "TranscriptionResult";
  std::string text;
  std::string language;
  int64_t duration_ms = 0;  // never filled
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Text", "text", r.text);
    v("Language", "language", r.language);
    v("DurationMs", "duration_ms", r.duration_ms);
  }
};

class MediaProvider {
 public:
  virtual ~MediaProvider() = default;
  // image: a URL the service can fetch, or a data URL; passed on unchanged.
  virtual Result<ImageAnalysis> AnalyzeImage(const Context& ctx, const std::string& image, const std::string& question,
                                             const std::string& model) = 0;
  // count outside 1..4 asks for one image.
  virtual Result<GeneratedImage> GenerateImage(const Context& ctx, const std::string& prompt, const std::string& size,
                                               int count, const std::string& model) = 0;
  // No network: usable when a key is set.
  virtual Status HealthCheck(const Context& ctx) = 0;
  virtual Result<SpeechResult> SynthesizeSpeech(const Context& ctx, const std::string& text, const std::string& voice,
                                                const std::string& model) = 0;
  virtual Result<TranscriptionResult> TranscribeAudio(const Context& ctx, const std::string& audio_data,
                                                      const std::string& language, const std::string& model) = 0;
};

inline constexpr std::string_view kMediaImageDir = "data/files/media/images";
inline constexpr std::string_view kMediaAudioDir = "data/files/media/audio";
inline constexpr int64_t kMediaJSONReadLimit = int64_t{1} << 20;    // 1 MiB
inline constexpr int64_t kMediaAudioReadLimit = int64_t{10} << 20;  // 10 MiB
inline constexpr int64_t mediaMaxImageBytes = int64_t{32} << 20;    // 32 MiB

// Where generated media are stored and how images are fetched. The
// defaults are the production ones; tests point them at a scratch folder,
// a fake clock and loopback image hosts.
struct MediaStorage {
  // The sandbox root; "" : the media folders are used as given, relative
  // to the working directory. Default: the resolved sandbox root.
  std::function<std::string()> sandbox_root;
  // Whether add more bytes may be written under root. Default: the
  // sandbox's disk and byte quota.
  std::function<Status(const std::string& root, int64_t add)> check_quota;
  // Every connection of an image download (each redirect hop included) is
  // refused unless this allows the address. Default: public addresses only.
  std::function<Status(std::string_view ip, int port)> check_address;
  // The stamps in file names. Default: the system clock.
  std::shared_ptr<Clock> clock;
  // One image download, independent of the caller's context.
  std::chrono::milliseconds download_timeout{std::chrono::seconds(10)};
};

// The production storage settings.
MediaStorage DefaultMediaStorage();

class DashScopeMediaProvider final : public MediaProvider {
 public:
  // The key is kept as given (no environment fallback); the service root
  // is the DashScope root setting, read here.
  explicit DashScopeMediaProvider(std::string api_key, MediaStorage storage = DefaultMediaStorage());

  Result<ImageAnalysis> AnalyzeImage(const Context& ctx, const std::string& image, const std::string& question,
                                     const std::string& model) override;
  Result<GeneratedImage> GenerateImage(const Context& ctx, const std::string& prompt, const std::string& size,
                                       int count, const std::string& model) override;
  Status HealthCheck(const Context& ctx) override;
  Result<SpeechResult> SynthesizeSpeech(const Context& ctx, const std::string& text, const std::string& voice,
                                        const std::string& model) override;
  Result<TranscriptionResult> TranscribeAudio(const Context& ctx, const std::string& audio_data,
                                              const std::string& language, const std::string& model) override;

  const std::string& APIKey() const { return apiKey_; }
  const std::string& Root() const { return root_; }

 private:
  std::string apiKey_;
  std::string root_;
  MediaStorage storage_;
};

class OpenAIMediaProvider final : public MediaProvider {
 public:
  OpenAIMediaProvider(std::string api_key, std::string base_url, MediaStorage storage);

  Result<ImageAnalysis> AnalyzeImage(const Context& ctx, const std::string& image, const std::string& question,
                                     const std::string& model) override;
  Result<GeneratedImage> GenerateImage(const Context& ctx, const std::string& prompt, const std::string& size,
                                       int count, const std::string& model) override;
  Status HealthCheck(const Context& ctx) override;
  Result<SpeechResult> SynthesizeSpeech(const Context& ctx, const std::string& text, const std::string& voice,
                                        const std::string& model) override;
  Result<TranscriptionResult> TranscribeAudio(const Context& ctx, const std::string& audio_data,
                                              const std::string& language, const std::string& model) override;

  const std::string& APIKey() const { return apiKey_; }
  // The service root the "/v1/..." paths are appended to.
  std::string BaseURL() const;

 private:
  std::string apiKey_;
  std::string baseURL_;
  MediaStorage storage_;
};

std::shared_ptr<DashScopeMediaProvider> NewDashScopeMediaProvider(std::string api_key,
                                                                  MediaStorage storage = DefaultMediaStorage());
// A key goes only where it belongs: with no base given, the base is
// OPENAI_BASE_URL (else OpenAI's public root) and an empty key is
// OPENAI_API_KEY; with a base given, an empty key stays empty. Both
// variables are read here, once.
std::shared_ptr<OpenAIMediaProvider> NewOpenAIMediaProvider(std::string api_key, std::string base_url,
                                                            MediaStorage storage = DefaultMediaStorage());

// dir ("data/files/…") under the sandbox root, less its "data/files/".
std::string resolveMediaDir(std::string_view dir, const MediaStorage& storage);
// Downloads each URL (http and https only, public addresses only on every
// hop, 2xx answers of at most mediaMaxImageBytes) and stores it as
// "<stamp>_<i>.png"; answers the stored paths in URL order. Never fails as
// a whole: a URL that cannot be stored is skipped.
std::vector<std::string> saveImagesToLocal(const std::vector<std::string>& urls, std::string_view dir,
                                           const MediaStorage& storage);
// Stores data as "<stamp>.<ext>"; the full path.
Result<std::string> saveAudioToLocal(std::string_view data, std::string_view dir, std::string_view ext,
                                     const MediaStorage& storage);

}  // namespace tovarin::llm
