// The client side of the remote sandbox service's schema: the client over
// one connection, and the texts of the health states.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "sandbox/v1/sandbox.grpc.pb.h"
#include "sandbox/v1/sandbox.pb.h"

namespace sandbox::v1 {

// The client interface over one connection; the generated stub implements
// it, and tests may put their own in its place.
using SandboxServiceClient = SandboxService::StubInterface;

std::unique_ptr<SandboxServiceClient> NewSandboxServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn);

// The name of a health state ("DEGRADED"), or its value in decimal digits
// when the value has no name.
std::string StatusString(int status);

}  // namespace sandbox::v1
