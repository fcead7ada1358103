// The connectors the tool layer can run, by name. The registry only finds a
// connector and hands the action over: time-outs, retries and logging are
// the calling tool's.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/connector/connector.hpp"

namespace tovarin::connector {

class ConnectorRegistry {
 public:
  // Adds or replaces the connector under its Name(). A null connector is
  // ignored.
  void Register(std::shared_ptr<connector::Connector> c);

  // An unknown name: `connector "x" not registered`.
  Result<std::shared_ptr<connector::Connector>> Get(const std::string& name) const;
  // Get, then the connector's own Execute; both errors come back unchanged.
  // The lock is released before the connector runs.
  Result<Json> Execute(const Context& ctx, const std::string& name, const std::string& action,
                       const std::map<std::string, Json>& params) const;
  // The registered names in byte order.
  std::vector<std::string> List() const;

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<connector::Connector>> connectors;
};

std::shared_ptr<ConnectorRegistry> NewConnectorRegistry();

}  // namespace tovarin::connector
