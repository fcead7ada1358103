/*
 * Keeps connectors in a map by name behind a reader-writer lock: registering takes it exclusively,
 * lookups and listing share it. An action goes through the same lookup and then runs on the
 * connector without the lock.
 */
#include "foundation/connector/registry.hpp"

#include <mutex>

#include "common/text.hpp"

namespace tovarin::connector {

std::shared_ptr<ConnectorRegistry> NewConnectorRegistry() { return std::make_shared<ConnectorRegistry>(); }

void ConnectorRegistry::Register(std::shared_ptr<connector::Connector> c) {
  if (!c) return;
  // The name is read before the lock is taken, so the connector's own code does not run under it.
  std::string name = c->Name();
  std::unique_lock lock(mu);
  connectors[std::move(name)] = std::move(c);
}

Result<std::shared_ptr<connector::Connector>> ConnectorRegistry::Get(const std::string& name) const {
  std::shared_lock lock(mu);
  auto it = connectors.find(name);
  if (it == connectors.end()) return Fail(Errorf("connector {} not registered", GoQuote(name)));
  // The caller gets its own shared pointer, so a connector replaced in the meantime stays alive
  // until its running action ends.
  return it->second;
}

Result<Json> ConnectorRegistry::Execute(const Context& ctx, const std::string& name, const std::string& action,
                                        const std::map<std::string, Json>& params) const {
  TOVARIN_ASSIGN_OR_RETURN(auto c, Get(name));
  return c->Execute(ctx, action, params);
}

std::vector<std::string> ConnectorRegistry::List() const {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(connectors.size());
  for (const auto& [name, c] : connectors) out.push_back(name);
  return out;
}

}  // namespace tovarin::connector
