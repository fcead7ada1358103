// GET /ws: the upgrade of a signed-in page to the hub's live events.
#pragma once

#include <memory>

#include "foundation/ws/hub.hpp"
#include "net/request.hpp"
#include "net/websocket.hpp"

namespace tovarin::ws {

// The server's WebSocket as the hub's connections use it.
std::shared_ptr<WSSocket> AdaptWebSocket(std::shared_ptr<net::WebSocket> socket);

// Refuses with 503 when the hub is full, upgrades (origin check, 64 KiB read
// limit), registers the connection under the request's identity and serves
// it until the client goes: the writer on a task of its own, the reader on
// the request's task.
void ServeWS(const std::shared_ptr<Hub>& hub, net::Request& c);
net::Handler ServeWSHandler(std::shared_ptr<Hub> hub);

// Removes the "token" query parameter (re-encoding the rest, keys sorted)
// so the token does not travel further than the token check.
void stripWSQueryToken(net::Request& c);

}  // namespace tovarin::ws
