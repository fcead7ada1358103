// One property of a tool's input schema.
#pragma once

#include "common/json.hpp"

namespace tovarin::agenttools {

// {"description": description, "type": type}
inline SortedJson schemaProp(const char* type, const char* description) {
  return SortedJson{{"type", type}, {"description", description}};
}

}  // namespace tovarin::agenttools
