// browser: the assistant reads pages, takes screenshots and snapshots of a
// page's numbered elements, acts on pages and has an image model describe a
// screenshot, all through the backend's own browser routes over loopback.
// The tool holds no browser state; calls of one conversation share the
// service's session through the "X-Session-Id" header.
#pragma once

#include <string>

#include "agenttools/loopback_client.hpp"
#include "fc/mcp/tool_registry.hpp"

namespace tovarin::agenttools {

inline constexpr int kBrowserMaxRetries = 3;
inline constexpr Duration kBrowserVisionLimit = std::chrono::seconds(30);
inline constexpr int64_t kBrowserSnapshotDefault = 100;

// The input schema of the browser tool.
SortedJson browserUnifiedSchema();

// The dispatcher over one client.
fc::mcp::ToolHandler makeBrowserUnifiedHandler(std::shared_ptr<loopbackClient> client);

// The client of TOVARIN_BROWSER_API_BASE (read now), with retries.
std::shared_ptr<loopbackClient> newBrowserClient(LoopbackToolOptions opts);

// Registers "browser" in the toolset "browser".
void RegisterBrowserTools(fc::mcp::ToolRegistry& reg, LoopbackToolOptions opts = {});

// The actions, each one POST through the client (address = base + path).
Result<Json> browserRead(loopbackClient& client, const Context& ctx, const std::string& url,
                         const std::string& selector);
Result<Json> browserSnapshot(loopbackClient& client, const Context& ctx, const std::string& url, int64_t max_elements);
Result<Json> browserAct(loopbackClient& client, const Context& ctx, const std::string& sub_action,
                        const std::string& url, const std::string& selector, int64_t ref, const std::string& text,
                        int64_t x, int64_t y);
// {"image_base64", "content_type" (the header's, else sniffed), "size"}.
Result<Json> browserScreenshot(loopbackClient& client, const Context& ctx, const std::string& url,
                               const std::string& selector, bool full_page);
// The JSON exchange: non-200 answers fail with the address, status and body.
Result<Json> postBrowserV4(loopbackClient& client, const Context& ctx, const std::string& address,
                           const SortedJson& body);

// The "image_base64" text of a screenshot record; "" otherwise.
std::string extractScreenshotBase64(const Json& result);

}  // namespace tovarin::agenttools
