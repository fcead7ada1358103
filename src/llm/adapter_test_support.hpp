// Helpers of the adapter tests: a clock that records back-off waits without
// waiting, a usage tracker that keeps what it is given, and a registry store
// in memory. Header only; production code does not include it.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "common/time.hpp"
#include "llm/registry.hpp"
#include "llm/token_tracker.hpp"

namespace tovarin::llm::testing {

// Sleeps return at once (false unless the context has ended) and are
// recorded; Now stands still at a fixed instant.
class RecordingClock final : public Clock {
 public:
  Time Now() override { return now_; }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
    return ctx.Done();
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  Time now_ = Time::FromUnix(1700000000);
  mutable std::mutex mu_;
  std::vector<Duration> waits_;
};

class KeepingTracker final : public TokenTracker {
 public:
  void Record(const Context&, TokenRecord record) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(record));
  }
  std::vector<TokenRecord> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TokenRecord> records_;
};

// Rows by name; GetForProvider hands out the key as stored.
class MemoryRegistry final : public ModelRegistryStore {
 public:
  void Put(ModelRegistryEntry e) {
    std::lock_guard lk(mu_);
    rows_[e.name] = std::move(e);
  }
  void FailLookups(Error err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }
  Status Create(const Context&, const ModelRegistryEntry& e) override {
    Put(e);
    return Ok();
  }
  Status Delete(const Context&, const std::string& name) override {
    std::lock_guard lk(mu_);
    rows_.erase(name);
    return Ok();
  }
  Result<std::optional<ModelRegistryEntry>> Get(const Context& ctx, const std::string& name) override {
    return GetForProvider(ctx, name);
  }
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context&) override {
    return std::optional<ModelRegistryEntry>();
  }
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context&, const std::string& name) override {
    std::lock_guard lk(mu_);
    if (!fail_.ok()) return Fail(fail_);
    auto it = rows_.find(name);
    if (it == rows_.end()) return std::optional<ModelRegistryEntry>();
    return std::optional<ModelRegistryEntry>(it->second);
  }
  Result<std::vector<ModelRegistryEntry>> List(const Context&) override {
    std::lock_guard lk(mu_);
    std::vector<ModelRegistryEntry> out;
    for (const auto& [_, e] : rows_) out.push_back(e);
    return out;
  }
  Status SetDefault(const Context&, const std::string&) override { return Ok(); }
  Status Update(const Context&, const ModelRegistryEntry& e) override {
    Put(e);
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, ModelRegistryEntry> rows_;
  Error fail_;
};

}  // namespace tovarin::llm::testing
