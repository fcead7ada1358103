// The process metrics registry: named counters and gauges, optionally split
// by labels, all named with the "tovarin_" prefix. Families are registered
// once (keep the returned reference, e.g. in a function-local static);
// registering the same name again with the same kind and label names returns
// the same family. Nothing serves them over the network.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin {

class Counter {
 public:
  void Inc() { Add(1); }
  // Negative amounts are ignored: a counter only goes up.
  void Add(double v) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

enum class MetricKind { kCounter, kGauge };

// One named metric and its children, one per combination of label values.
template <class M>
class MetricFamily {
 public:
  MetricFamily(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

  // The child for these label values, in the order of the label names;
  // missing values count as "", extra ones are ignored.
  M& With(const std::vector<std::string>& values) {
    std::vector<std::string> key(label_names_.size());
    for (size_t i = 0; i < key.size() && i < values.size(); ++i) key[i] = values[i];
    std::lock_guard lk(mu_);
    auto& slot = children_[key];
    if (!slot) slot = std::make_unique<M>();
    return *slot;
  }
  // The child with no labels (for families declared without label names).
  M& Get() { return With({}); }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // Label values and current value of every child, sorted by label values.
  std::vector<std::pair<std::vector<std::string>, double>> Collect() const {
    std::vector<std::pair<std::vector<std::string>, double>> out;
    std::lock_guard lk(mu_);
    for (const auto& [k, m] : children_) out.emplace_back(k, m->Value());
    return out;
  }

 private:
  std::string name_, help_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

using CounterFamily = MetricFamily<Counter>;
using GaugeFamily = MetricFamily<Gauge>;

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The process registry (never destroyed).
  static MetricsRegistry& Default();

  // The name gets the "tovarin_" prefix unless it has it. A second
  // registration under a name taken by another kind or other label names
  // gets a working family that is not listed (the first one stays).
  CounterFamily& NewCounter(std::string_view name, std::string_view help, std::vector<std::string> label_names = {});
  GaugeFamily& NewGauge(std::string_view name, std::string_view help, std::vector<std::string> label_names = {});

  // The current value of one child; false when no such metric or child exists.
  bool Value(std::string_view name, const std::vector<std::string>& label_values, double& out) const;
  // Registered names, sorted.
  std::vector<std::string> Names() const;
  // The text exposition format (for diagnostics and tests).
  std::string Text() const;

 private:
  struct Entry {
    MetricKind kind;
    std::unique_ptr<CounterFamily> counter;
    std::unique_ptr<GaugeFamily> gauge;
  };
  static std::string FullName(std::string_view name);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<Entry> unlisted_;
};

}  // namespace tovarin
