// Recording doubles of the media provider and the completion client, for
// the media, vision and browser tool tests (included by tests only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ports/llm.hpp"
#include "llm/media_provider.hpp"

namespace tovarin::agenttools::testing {

// Records every call with its arguments and answers from its fields. With
// hold set, each call waits until Release (whatever its context says), as a
// service that never answers in time would.
class RecordingMediaProvider final : public llm::MediaProvider {
 public:
  struct Call {
    std::string op;  // "analyze", "generate", "tts"
    std::string a, b, c;
    int count = 0;
  };

  Result<llm::ImageAnalysis> analysis = llm::ImageAnalysis{.text = "a cat"};
  Result<llm::GeneratedImage> images =
      llm::GeneratedImage{.urls = {"http://img/1"}, .saved = {"/s/1.png"}, .size = "1024*1024"};
  Result<llm::SpeechResult> speech = llm::SpeechResult{.url = "", .path = "/s/a.wav"};
  bool hold = false;

  Result<llm::ImageAnalysis> AnalyzeImage(const Context&, const std::string& image, const std::string& question,
                                          const std::string& model) override {
    record({"analyze", image, question, model});
    return analysis;
  }
  Result<llm::GeneratedImage> GenerateImage(const Context&, const std::string& prompt, const std::string& size,
                                            int count, const std::string& model) override {
    record({"generate", prompt, size, model, count});
    return images;
  }
  Status HealthCheck(const Context&) override { return Ok(); }
  Result<llm::SpeechResult> SynthesizeSpeech(const Context&, const std::string& text, const std::string& voice,
                                             const std::string& model) override {
    record({"tts", text, voice, model});
    return speech;
  }
  Result<llm::TranscriptionResult> TranscribeAudio(const Context&, const std::string&, const std::string&,
                                                   const std::string&) override {
    return Fail("not used");
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Lets held calls return.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Blocks until n calls have returned (or 10 s pass); true when they did.
  bool AwaitReturned(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return returned_ >= n; });
  }

 private:
  void record(Call call) {
    std::unique_lock lock(mu_);
    calls_.push_back(std::move(call));
    if (hold) cv_.wait(lock, [&] { return released_; });
    ++returned_;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  bool released_ = false;
  int returned_ = 0;
};

// Records every completion request and answers with a fixed response.
class RecordingLLMClient final : public ports::LLMClient {
 public:
  Result<ports::LLMResponse> answer = ports::LLMResponse{.model = "tovarin-flash-v2", .content = "a chart"};

  Result<ports::LLMResponse> Complete(const Context&, const ports::LLMRequest& req) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    return answer;
  }
  int64_t EstimateTokens(std::string_view text) override { return static_cast<int64_t>(text.size() / 4); }
  Result<std::vector<ports::ModelInfo>> ListModels(const Context&) override { return std::vector<ports::ModelInfo>{}; }
  Result<Receiver<ports::LLMChunk>> StreamComplete(const Context&, const ports::LLMRequest&) override {
    return Fail("not used");
  }

  std::vector<ports::LLMRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ports::LLMRequest> requests_;
};

}  // namespace tovarin::agenttools::testing
