// JSON values as log fields: F("payload", json). Kept apart from logging.hpp
// so that only the files that log JSON include the JSON library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::logging {

// The value is copied once into a shared holder and dumped (compact, invalid
// UTF-8 replaced) only when the line is written.
inline Field F(std::string_view key, Json v) {
  return Field::Object(key, JsonValue{std::make_shared<const Json>(std::move(v)),
                                      [](const void* p) { return Dump(*static_cast<const Json*>(p)); }});
}

}  // namespace tovarin::logging
