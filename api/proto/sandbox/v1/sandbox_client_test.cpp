/*
 * Checks the schema at the level of bytes on the wire. The encoding test serializes messages,
 * reads the field tags back with Tags and parses the bytes again, so a renumbered field fails here
 * even though both ends of this build would still agree. The second test covers the health state
 * texts and the reading of a message that was never set.
 */
#include "sandbox/v1/sandbox_client.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace sandbox::v1 {
namespace {

// The tags of a message's encoding in order: (field number, wire type).
std::vector<std::pair<int, int>> Tags(const std::string& wire) {
  std::vector<std::pair<int, int>> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()),
                                            static_cast<int>(wire.size()));
  // ReadTag gives 0 at the end of the input, which ends the loop. A tag packs number and type: 26
  // is field 3 (26 >> 3) with wire type 2 (26 & 7).
  while (uint32_t tag = in.ReadTag()) {
    out.emplace_back(static_cast<int>(tag >> 3), static_cast<int>(tag & 7));
    // Steps over the field's payload, so that the next read starts at a tag and not inside a
    // value.
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) break;
  }
  return out;
}

TEST(SandboxSchema, Encodings) {
  EXPECT_EQ(HealthCheckRequest().SerializeAsString(), "");

  ExecRequest exec;
  exec.set_sandbox_id("sb");
  exec.set_command("ls");
  exec.add_args("-l");
  exec.add_args("/x");
  const std::string wire = exec.SerializeAsString();
  // A repeated string field writes one tag per element, hence {3, 2} twice for the two args.
  const std::vector<std::pair<int, int>> want = {{1, 2}, {2, 2}, {3, 2}, {3, 2}};
  EXPECT_EQ(Tags(wire), want);
  ExecRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.args_size(), 2);
  EXPECT_EQ(back.args(0), "-l");
  EXPECT_EQ(back.args(1), "/x");

  // Zero values are not written: only the set flag appears.
  CreateSandboxRequest create;
  create.set_network(true);
  EXPECT_EQ(Tags(create.SerializeAsString()), (std::vector<std::pair<int, int>>{{5, 0}}));

  EXPECT_EQ(ExecRequest::descriptor()->full_name(), "sandbox.v1.ExecRequest");
  EXPECT_EQ(SandboxService::service_full_name(), std::string("sandbox.v1.SandboxService"));
}

TEST(SandboxSchema, StatusTextsAndAbsentMessages) {
  EXPECT_EQ(StatusString(7), "7");
  EXPECT_EQ(StatusString(2), "DEGRADED");
  EXPECT_EQ(StatusString(HealthCheckResponse::UNHEALTHY), "UNHEALTHY");
  EXPECT_EQ(StatusString(-1), "-1");

  // The reply names no info: its fields read as their zero values.
  const GetSandboxInfoResponse reply;
  EXPECT_FALSE(reply.has_info());
  EXPECT_EQ(reply.info().exec_count(), 0);
  EXPECT_EQ(reply.info().sandbox_id(), "");
}

}  // namespace
}  // namespace sandbox::v1
