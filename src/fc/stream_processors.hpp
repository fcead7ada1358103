// Wrappers around a streamed run's chunk callback, and the map view of a
// trajectory payload record.
#pragma once

#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "fc/loop_config.hpp"

namespace tovarin::fc {

// One processor made of a list: the first member is the outermost wrapper
// and sees every piece first; empty members are skipped.
StreamProcessor ComposeStreamProcessors(std::vector<StreamProcessor> processors);

// on_chunk wrapped by the list; unchanged when either is empty.
FCLoopOnChunk ApplyStreamProcessors(FCLoopOnChunk on_chunk, const std::vector<StreamProcessor>& processors);

// Passes on only pieces with something besides white space (whatever their
// chunk type).
FCLoopOnChunk EmptyGuardProcessor(FCLoopOnChunk next);

// The JSON view of a payload record as a map (its keys, empty optional keys
// left out, nested records as maps); none for no record or a record whose
// JSON form is not an object.
template <class T>
std::optional<SortedJson> MarshalPayload(const T* value) {
  if (value == nullptr) return std::nullopt;
  SortedJson j = ToSorted(ToJson(*value));
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace tovarin::fc
