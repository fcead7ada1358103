/*
 * Builds the gRPC client over a given connection and turns a numeric health state into text, with
 * decimal digits for values the enum lacks.
 */
#include "sandbox/v1/sandbox_client.hpp"

namespace sandbox::v1 {

std::unique_ptr<SandboxServiceClient> NewSandboxServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return SandboxService::NewStub(conn);
}

std::string StatusString(int status) {
  if (HealthCheckResponse_Status_IsValid(status)) {
    return HealthCheckResponse_Status_Name(static_cast<HealthCheckResponse_Status>(status));
  }
  return std::to_string(status);
}

}  // namespace sandbox::v1
