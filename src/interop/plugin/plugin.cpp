#include "interop/plugin/plugin.hpp"

#include "interop/plugin/tool.pb.h"
#include "interop/plugin/tool_v2.pb.h"

namespace tovarin::interop::plugin {

const std::set<std::string>& allowedParamTypes() {
  static const std::set<std::string> types = {"string", "number", "boolean", "array", "object"};
  return types;
}

std::vector<std::string> RegisteredSchemaFiles() {
  // The descriptors come from the generated code itself, so both files are
  // linked in and registered.
  return {::plugin::ToolDefinition::descriptor()->file()->name(),
          ::plugin::v2::ToolDefinition::descriptor()->file()->name()};
}

}  // namespace tovarin::interop::plugin
