#include "tools/tool_args.hpp"

#include <cmath>

#include "common/uuid.hpp"

namespace tovarin::tools {

namespace {

template <class J>
std::optional<double> ToFloat(const J& v) {
  if (!v.is_number()) return std::nullopt;
  return v.template get<double>();
}

}  // namespace

std::optional<int64_t> toInt(const SortedJson& v) { return WholeNumber(v); }
std::optional<int64_t> toInt(const Json& v) { return WholeNumber(v); }
std::optional<double> toFloat(const SortedJson& v) { return ToFloat(v); }
std::optional<double> toFloat(const Json& v) { return ToFloat(v); }

std::string generateUUID() { return NewUUID(); }

void flattenJSON(const SortedJson& value, const std::string& prefix, SortedJson& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      flattenJSON(*it, prefix.empty() ? it.key() : prefix + "." + it.key(), out);
    }
    return;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) flattenJSON(value[i], prefix + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (!prefix.empty()) out[prefix] = value;
}

const SortedJson* FindArg(const SortedJson& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> ArgText(const SortedJson& args, std::string_view name) {
  const SortedJson* v = FindArg(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string s = v->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string getString(const SortedJson& args, std::string_view key) { return ArgText(args, key).value_or(""); }

std::string FirstArgText(const SortedJson& args, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto s = ArgText(args, name)) return *s;
  }
  return {};
}

}  // namespace tovarin::tools
