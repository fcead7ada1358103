// The tool-profile endpoints (read and switch the profile that filters the
// chat registry's listing) and the tools catalogue (what that listing offers
// now). Their answers carry no envelope: {code, data} or {code -1, message},
// and {tools, total}.
#pragma once

#include <memory>
#include <vector>

#include "fc/mcp/profile.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "net/request.hpp"

namespace tovarin::market::handler {

class ProfileHandler {
 public:
  ProfileHandler(std::shared_ptr<fc::mcp::ToolRegistry> registry, std::shared_ptr<fc::mcp::ProfileStore> store)
      : registry_(std::move(registry)), store_(std::move(store)) {}

  void GetProfile(net::Request& c);
  void SwitchProfile(net::Request& c);

 private:
  Json view(const fc::mcp::Profile& p) const;

  std::shared_ptr<fc::mcp::ToolRegistry> registry_;
  std::shared_ptr<fc::mcp::ProfileStore> store_;
};

// Whatever lists the tools the catalogue shows.
class ToolsCatalogSource {
 public:
  virtual ~ToolsCatalogSource() = default;
  virtual std::vector<fc::mcp::ToolDef> ListTools() const = 0;
};

// The chat registry as the catalogue's source.
std::shared_ptr<ToolsCatalogSource> RegistryCatalogSource(std::shared_ptr<fc::mcp::ToolRegistry> registry);

class ToolsCatalogHandler {
 public:
  explicit ToolsCatalogHandler(std::shared_ptr<ToolsCatalogSource> source) : Source(std::move(source)) {}
  void Catalog(net::Request& c);

  std::shared_ptr<ToolsCatalogSource> Source;  // may be absent
};

std::shared_ptr<ProfileHandler> NewProfileHandler(std::shared_ptr<fc::mcp::ToolRegistry> registry,
                                                  std::shared_ptr<fc::mcp::ProfileStore> store);
// The catalogue over the chat registry (no source when it is absent).
std::shared_ptr<ToolsCatalogHandler> NewToolsCatalogHandler(std::shared_ptr<fc::mcp::ToolRegistry> registry);

}  // namespace tovarin::market::handler
