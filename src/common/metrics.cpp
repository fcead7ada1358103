/*
 * Holds metric families by full name in a sorted map and writes them out as text. Registration
 * returns a reference to a heap-allocated family, so it stays valid while the map or the list of
 * clashing families grows. One mutex guards both containers. Collecting a family takes that
 * family's own mutex with the registry's already held, so the lock order is registry first, then
 * family.
 */
#include "common/metrics.hpp"

#include <fmt/format.h>

#include "common/no_destructor.hpp"
#include "common/text.hpp"

namespace tovarin {

namespace {

// These three characters would end or break the quoted label value, so each gets a backslash;
// other bytes pass unchanged.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Num(double v) { return GoFloat(v); }

template <class F>
void AppendFamily(std::string& out, const F& f, const char* type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name(), f.help(), f.name(), type);
  for (const auto& [values, v] : f.Collect()) {
    out += f.name();
    if (!f.label_names().empty()) {
      out += '{';
      // With sizes every key to the number of label names, so the same index is valid for values
      // and names.
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("{}=\"{}\"", f.label_names()[i], EscapeLabel(values[i]));
      }
      out += '}';
    }
    out += ' ';
    out += Num(v);
    out += '\n';
  }
}

}  // namespace

MetricsRegistry& MetricsRegistry::Default() {
  // Never destroyed: counters are bumped from threads that may still run
  // while a test binary ends.
  static NoDestructor<MetricsRegistry> r;
  return *r;
}

std::string MetricsRegistry::FullName(std::string_view name) {
  if (name.starts_with("tovarin_")) return std::string(name);
  return "tovarin_" + std::string(name);
}

CounterFamily& MetricsRegistry::NewCounter(std::string_view name, std::string_view help,
                                           std::vector<std::string> label_names) {
  std::string full = FullName(name);
  std::lock_guard lk(mu_);
  auto it = entries_.find(full);
  if (it != entries_.end() && it->second.kind == MetricKind::kCounter &&
      it->second.counter->label_names() == label_names) {
    return *it->second.counter;
  }
  Entry e{MetricKind::kCounter, std::make_unique<CounterFamily>(full, std::string(help), std::move(label_names)),
          nullptr};
  // Taken before the entry is moved: the move hands over the pointer, while the family stays at
  // its address.
  CounterFamily& ref = *e.counter;
  if (it == entries_.end()) {
    entries_.emplace(full, std::move(e));
  } else {
    // The name belongs to a family of another kind or with other labels. This one is only kept
    // alive here and never searched, so each clashing call gets a new family.
    unlisted_.push_back(std::move(e));
  }
  return ref;
}

GaugeFamily& MetricsRegistry::NewGauge(std::string_view name, std::string_view help,
                                       std::vector<std::string> label_names) {
  std::string full = FullName(name);
  std::lock_guard lk(mu_);
  auto it = entries_.find(full);
  if (it != entries_.end() && it->second.kind == MetricKind::kGauge && it->second.gauge->label_names() == label_names) {
    return *it->second.gauge;
  }
  Entry e{MetricKind::kGauge, nullptr, std::make_unique<GaugeFamily>(full, std::string(help), std::move(label_names))};
  GaugeFamily& ref = *e.gauge;
  if (it == entries_.end()) {
    entries_.emplace(full, std::move(e));
  } else {
    unlisted_.push_back(std::move(e));
  }
  return ref;
}

bool MetricsRegistry::Value(std::string_view name, const std::vector<std::string>& label_values, double& out) const {
  std::string full = FullName(name);
  std::lock_guard lk(mu_);
  auto it = entries_.find(full);
  if (it == entries_.end()) return false;
  auto find = [&](const auto& family) {
    for (const auto& [values, v] : family.Collect()) {
      // Fills up the values as With does, missing ones as "" and extra ones dropped, so the labels
      // that update a child also find it. Unlike With, this creates no child.
      std::vector<std::string> want(values.size());
      for (size_t i = 0; i < want.size() && i < label_values.size(); ++i) want[i] = label_values[i];
      if (values == want) {
        out = v;
        return true;
      }
    }
    return false;
  };
  // The kind tells which of the two pointers is set; the other is null.
  return it->second.kind == MetricKind::kCounter ? find(*it->second.counter) : find(*it->second.gauge);
}

std::vector<std::string> MetricsRegistry::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, e] : entries_) out.push_back(k);
  return out;
}

std::string MetricsRegistry::Text() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& [k, e] : entries_) {
    if (e.kind == MetricKind::kCounter) {
      AppendFamily(out, *e.counter, "counter");
    } else {
      AppendFamily(out, *e.gauge, "gauge");
    }
  }
  return out;
}

}  // namespace tovarin
