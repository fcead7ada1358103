/*
 * Checks the two plugin schemas as the running program would see them: through the generated
 * descriptor pool, through enum and message defaults, and through raw wire bytes. Changing a
 * package, a service method, an enum number or a protocol constant on one side breaks a comparison
 * here. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "interop/plugin/plugin.hpp"
#include "interop/plugin/tool.pb.h"
#include "interop/plugin/tool_v2.pb.h"

namespace tovarin::interop::plugin {
namespace {

using google::protobuf::DescriptorPool;

TEST(PluginSchema, BothFilesAndServicesAreInTheGeneratedPool) {
  const auto files = RegisteredSchemaFiles();
  // Stops the test here on a wrong count, because the next lines index files[0] and files[1].
  ASSERT_EQ(files.size(), 2u);
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* v1 = pool->FindFileByName(files[0]);
  const auto* v2 = pool->FindFileByName(files[1]);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v1->package(), "plugin");
  EXPECT_EQ(v2->package(), "plugin.v2");
  // message_type_count covers top-level messages. The entry type that protoc makes for a map field
  // is nested inside its message, so it is not in this number.
  EXPECT_EQ(v1->message_type_count(), 7);  // plus two map entries: nine types
  EXPECT_EQ(v2->message_type_count(), 15);  // plus two map entries: seventeen

  // The gRPC paths of the service methods, with their streaming flags.
  const auto* exec = pool->FindMethodByName("plugin.ToolPlugin.Execute");
  ASSERT_NE(exec, nullptr);
  // A gRPC path is a slash, the service's full name, a slash and the method name. Building it from
  // the descriptor means that renaming the package, service or method shows up here.
  EXPECT_EQ("/" + exec->service()->full_name() + "/" + exec->name(), "/plugin.ToolPlugin/Execute");
  EXPECT_FALSE(exec->client_streaming());
  EXPECT_EQ(pool->FindServiceByName("plugin.ToolPlugin")->method_count(), 3);
  const auto* stream = pool->FindMethodByName("plugin.v2.ToolPlugin.ExecuteStream");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ("/" + stream->service()->full_name() + "/" + stream->name(), "/plugin.v2.ToolPlugin/ExecuteStream");
  EXPECT_TRUE(stream->client_streaming());
  EXPECT_TRUE(stream->server_streaming());
  const auto* svc = pool->FindServiceByName("plugin.v2.ToolPlugin");
  ASSERT_NE(svc, nullptr);
  std::vector<std::string> methods;
  // Collected in declaration order, so the comparison below also fails when methods are merely
  // reordered.
  for (int i = 0; i < svc->method_count(); ++i) methods.push_back(svc->method(i)->name());
  EXPECT_EQ(methods, (std::vector<std::string>{"HealthCheck", "GetMetadata", "GetDefinition", "ListDefinitions",
                                               "Execute", "ExecuteStream", "Validate", "ValidateAll"}));
}

TEST(PluginSchema, EnumsAndZeroValues) {
  // Comparing with plain numbers pins the values that travel on the wire; renumbering an enum
  // would make old and new peers misread each other.
  EXPECT_EQ(::plugin::v2::RISK_READ, 4);
  EXPECT_EQ(::plugin::v2::PluginRiskLevel_Name(1), "RISK_CREATE");
  ::plugin::v2::PluginRiskLevel level{};
  ASSERT_TRUE(::plugin::v2::PluginRiskLevel_Parse("RISK_DESTRUCTIVE", &level));
  EXPECT_EQ(level, 3);

  ::plugin::v2::ToolDefinition def;
  ASSERT_TRUE(def.ParseFromString(""));
  EXPECT_EQ(def.category(), ::plugin::v2::CATEGORY_READ);
  EXPECT_EQ(def.perm_level(), ::plugin::v2::PERM_AUTO);
  EXPECT_EQ(def.timeout_seconds(), 0);
  EXPECT_EQ(::plugin::v2::PluginMetadata().risk_level(), ::plugin::v2::RISK_UNKNOWN);

  EXPECT_EQ(allowedParamTypes(), (std::set<std::string>{"string", "number", "boolean", "array", "object"}));
  EXPECT_EQ(ProtocolVersion, 1);
  EXPECT_EQ(ProtocolVersionV2, 2);
  EXPECT_EQ(HealthCheckTimeout, std::chrono::seconds(5));
  EXPECT_EQ(GetMetadataTimeout, std::chrono::seconds(3));
}

TEST(PluginSchema, WireRules) {
  // ExecuteRequest{tool_name: "t", params: {k: "a"}, params: {k: "b"}} by hand:
  // field 2 entries are (1: key, 2: value).
  const std::string entry_a = std::string("\x0a\x01k\x12\x01" "a", 6);
  // The literal is split before "b" because b is a hex digit: written together, \x01b would be
  // read as the single escape \x1b.
  const std::string entry_b = std::string("\x0a\x01k\x12\x01" "b", 6);
  // 0x12 is field 2, length-delimited (2 << 3 | 2 = 18), and 0x06 is the length of the entry after
  // it: two tags, two lengths, one key byte and one value byte.
  const std::string wire = std::string("\x0a\x01t", 3) + "\x12\x06" + entry_a + "\x12\x06" + entry_b;
  ::plugin::ExecuteRequest req;
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.tool_name(), "t");
  ASSERT_EQ(req.params().size(), 1u);
  // A repeated map key is no parse error: the entry read last replaces the earlier one, so "b"
  // remains and the size is 1.
  EXPECT_EQ(req.params().at("k"), "b");
  ::plugin::ExecuteRequest empty;
  ASSERT_TRUE(empty.ParseFromString(std::string("\x0a\x01t", 3)));
  EXPECT_TRUE(empty.params().empty());

  // A v1 definition's version (field 4, a text) is no v2 category.
  ::plugin::ToolDefinition v1;
  v1.set_name("n");
  v1.set_version("1.0");
  ::plugin::v2::ToolDefinition v2;
  // Parsing succeeds although field 4 has another wire type here: a text is length-delimited and
  // an enum is a varint, so the bytes are set aside as an unknown field and category keeps its
  // default.
  ASSERT_TRUE(v2.ParseFromString(v1.SerializeAsString()));
  EXPECT_EQ(v2.name(), "n");
  EXPECT_EQ(v2.category(), ::plugin::v2::CATEGORY_READ);
  EXPECT_EQ(v2.version(), "");
}

}  // namespace
}  // namespace tovarin::interop::plugin
