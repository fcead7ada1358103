// The tool-plugin protocol's constants and its two schemas ("plugin" and
// "plugin.v2", messages generated from tool.proto and tool_v2.proto). Nothing
// in the program serves or calls a plugin yet; the schemas are registered
// with the Protocol Buffers run time at start-up so that they are there for
// whatever hosts plugins.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tovarin::interop::plugin {

inline constexpr int ProtocolVersion = 1;    // schema "plugin"
inline constexpr int ProtocolVersionV2 = 2;  // schema "plugin.v2"
inline constexpr std::chrono::seconds HealthCheckTimeout{5};
inline constexpr std::chrono::seconds GetMetadataTimeout{3};

// The values a Parameter's `type` may take.
const std::set<std::string>& allowedParamTypes();

// The names of the two schema files, as registered in the generated pool.
// Calling it at start-up keeps the generated code in the program.
std::vector<std::string> RegisteredSchemaFiles();

}  // namespace tovarin::interop::plugin
