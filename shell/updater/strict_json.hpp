// Strict reading of the updater's small JSON documents. The general record
// codec reads JSON the forgiving way (keys in any case, null leaves a value
// alone, duplicates keep the last); a signed manifest and the version file
// are read exactly instead: required keys, exact types, a known key given
// twice refused, nothing but white space after the value. The records still
// declare their fields once, through the codec's Fields convention; this
// file only walks that declaration with stricter rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::shell::updater {

// The keys found more than once in one object, by the object's path from
// the root ("" for the root, "/backend", "/backend/platforms", ...).
struct DuplicateKeys {
  std::map<std::string, std::set<std::string>> at;
  bool Has(const std::string& path, const std::string& key) const {
    auto it = at.find(path);
    return it != at.end() && it->second.contains(key);
  }
};

struct StrictDocument {
  Json value;
  DuplicateKeys duplicates;
};

// Parses text as one JSON value. Fails on a syntax error, on anything but
// white space after the value, and on a leading byte-order mark (the
// parser would skip it silently).
Result<StrictDocument> ParseStrictDocument(std::string_view text);

namespace detail {

template <class T>
concept HasFields = requires(T& t) { T::kRecordName; };

std::string KeyOfTag(std::string_view tag);
bool IsRequired(std::string_view rules);

template <class T>
Status ReadStrict(const Json& j, const std::string& path, const DuplicateKeys& dups, T& out);

// Reads the fields of one record from an object, each by its tag's key.
template <class R>
class FieldReader {
 public:
  FieldReader(const Json& obj, const std::string& path, const DuplicateKeys& dups)
      : obj_(obj), path_(path), dups_(dups) {}

  template <class M>
  void operator()(std::string_view, std::string_view tag, M& member, std::string_view rules = {}) {
    if (!status_) return;
    const std::string key = KeyOfTag(tag);
    if (key == "-") return;
    if (dups_.Has(path_, key)) {
      status_ = Fail(Errorf("duplicate field `{}` in {}", key, R::kRecordName));
      return;
    }
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      if (IsRequired(rules)) status_ = Fail(Errorf("missing field `{}` in {}", key, R::kRecordName));
      return;
    }
    status_ = ReadStrict(*it, path_ + "/" + key, dups_, member);
    if (!status_) status_ = Fail(Errorf("{}.{}: {}", R::kRecordName, key, status_.error().message()));
  }

  Status Done() const { return status_; }

 private:
  const Json& obj_;
  const std::string& path_;
  const DuplicateKeys& dups_;
  Status status_ = Ok();
};

template <class T>
Status ReadStrict(const Json& j, const std::string& path, const DuplicateKeys& dups, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(Errorf("invalid type: {}, expected a string", j.type_name()));
    out = j.get<std::string>();
    return Ok();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // Negative numbers and fractions are refused, as is 1.0.
    if (!j.is_number_unsigned()) return Fail(Errorf("invalid value: {}, expected an unsigned integer", j.dump()));
    out = j.get<uint64_t>();
    return Ok();
  } else if constexpr (requires { typename T::value_type; requires std::is_same_v<T, std::optional<typename T::value_type>>; }) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    typename T::value_type v{};
    TOVARIN_TRY(ReadStrict(j, path, dups, v));
    out = std::move(v);
    return Ok();
  } else if constexpr (requires { typename T::mapped_type; requires std::is_same_v<T, std::map<std::string, typename T::mapped_type>>; }) {
    // A map keeps the last of a key given twice.
    if (!j.is_object()) return Fail(Errorf("invalid type: {}, expected a map", j.type_name()));
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      TOVARIN_TRY(ReadStrict(it.value(), path + "/" + it.key(), dups, v));
      out[it.key()] = std::move(v);
    }
    return Ok();
  } else {
    static_assert(HasFields<T>, "a type the strict reader does not know");
    if (!j.is_object()) return Fail(Errorf("invalid type: {}, expected struct {}", j.type_name(), T::kRecordName));
    FieldReader<T> reader(j, path, dups);
    T::Fields(out, reader);
    return reader.Done();
  }
}

}  // namespace detail

// Reads a whole document as record T (an object at the top level).
template <class T>
Result<T> ReadStrictRecord(const StrictDocument& doc) {
  T out{};
  TOVARIN_TRY(detail::ReadStrict(doc.value, "", doc.duplicates, out));
  return out;
}

}  // namespace tovarin::shell::updater
