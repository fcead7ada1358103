/*
 * Runs the registry against a fake connector that records what it is asked and gives a fixed
 * answer. One test checks that an unknown name reaches no connector, the other that action,
 * parameters, result and error pass through unaltered.
 */
#include "foundation/connector/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tovarin::connector {
namespace {

// Answers each Execute with the result given at construction, be it a value or an error, and keeps
// the last action and parameters for the test to compare.
class FakeConnector : public connector::Connector {
 public:
  FakeConnector(std::string name, Result<Json> answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  Status Auth(const Context&, const std::map<std::string, std::string>&) override { return Ok(); }
  Status Connect(const Context&, const std::map<std::string, std::string>&) override { return Ok(); }
  Status Disconnect(const Context&) override { return Ok(); }
  Result<Json> Execute(const Context&, const std::string& action, const std::map<std::string, Json>& params) override {
    ++calls;
    last_action = action;
    last_params = params;
    return answer_;
  }
  Result<connector::ConnectorStatus> HealthCheck(const Context&) override { return std::string("ok"); }
  std::string Name() const override { return name_; }

  std::atomic<int> calls{0};
  std::string last_action;
  std::map<std::string, Json> last_params;

 private:
  std::string name_;
  Result<Json> answer_;
};

TEST(ConnectorRegistry, UnknownNameFailsAndCallsNothing) {
  auto reg = NewConnectorRegistry();
  auto known = std::make_shared<FakeConnector>("github", Json("never"));
  reg->Register(known);
  // The quote inside the name shows that the message escapes it.
  auto r = reg->Execute(Context(), "git\"lab", "list", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(connector "git\"lab" not registered)");
  EXPECT_EQ(known->calls, 0);
  EXPECT_FALSE(reg->Get("GitHub"));  // names are exact
}

TEST(ConnectorRegistry, PassesTheActionAndTheConnectorsAnswerThrough) {
  auto reg = NewConnectorRegistry();
  const Error own = Error::Sentinel("rate limited by service");
  // The sentinel is wrapped, so the test can check that both the added "send: " text and the
  // identity of the inner error survive the registry.
  auto failing = std::make_shared<FakeConnector>("mail", Fail(Wrap(own, "send")));
  auto working = std::make_shared<FakeConnector>("github", Json{{"issues", 3}});
  reg->Register(failing);
  reg->Register(working);
  // Must leave no entry behind; the List check at the end would show one.
  reg->Register(nullptr);

  auto err = reg->Execute(Context(), "mail", "send", {{"to", "a@b"}});
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsError(err.error(), own));
  EXPECT_EQ(err.error().message(), "send: rate limited by service");

  auto ok = reg->Execute(Context(), "github", "list_issues", {{"repo", "x/y"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["issues"], 3);
  EXPECT_EQ(working->last_action, "list_issues");
  EXPECT_EQ(working->last_params.at("repo"), "x/y");
  // "mail" was registered first, yet "github" leads: the order is that of the names, not of
  // registration.
  EXPECT_EQ(reg->List(), (std::vector<std::string>{"github", "mail"}));
}

}  // namespace
}  // namespace tovarin::connector
