// The connector tools: github_connector, slack_connector, notion_connector
// and jira_connector check the requested action against their own list and
// hand the call to a connector registry, which runs the connector of that
// name. Without a registry none of them is registered.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/mcp/tool_registry.hpp"

namespace tovarin::tools {

// Runs outside connectors by name. Answers "connector %q not registered"
// for a name it does not hold.
class ConnectorRegistry {
 public:
  virtual ~ConnectorRegistry() = default;
  virtual Result<Json> Execute(const Context& ctx, const std::string& connector, const std::string& action,
                               const SortedJson& params) = 0;
};

struct ConnectorToolDeps {
  std::shared_ptr<ConnectorRegistry> Registry;  // may be null
};

inline constexpr std::chrono::seconds kConnectorCallLimit{60};

// The four tools ("connector"), or nothing without a connector registry.
void RegisterConnectorTools(fc::mcp::ToolRegistry* registry, const ConnectorToolDeps& deps);

}  // namespace tovarin::tools
