// A connector to an outside service (a code host, a mail box, ...), run one
// action at a time by the connector tools. A connector must be safe for
// concurrent use: actions of many tasks run on it at once.
#pragma once

#include <map>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::connector {

// The health of a connector as the connector itself names it.
using ConnectorStatus = std::string;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Status Auth(const Context& ctx, const std::map<std::string, std::string>& credentials) = 0;
  virtual Status Connect(const Context& ctx, const std::map<std::string, std::string>& options) = 0;
  virtual Status Disconnect(const Context& ctx) = 0;
  virtual Result<Json> Execute(const Context& ctx, const std::string& action,
                               const std::map<std::string, Json>& params) = 0;
  virtual Result<ConnectorStatus> HealthCheck(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
};

}  // namespace tovarin::connector
