/*
 * Tests the channel code at two levels: code and id generation directly, and the routes through a
 * real engine with JSON requests. The route tests normally use the storage layer's repository over
 * an in-memory database, so rows written by one call are seen by the next. A second repository
 * that refuses every create with a conflict reaches the paths a working store would hardly
 * produce. Message texts and numeric codes are compared exactly where they are fixed, so changing
 * either one breaks these tests.
 */
#include "cloud/channel/channel.hpp"

#include <gtest/gtest.h>

#include <set>

#include "net/testing.hpp"
#include "storage/channel_repository.hpp"

namespace tovarin::cloud::channel {
namespace {

// Appends the whole byte sequence each time, so it works for characters of several bytes, which
// std::string(n, c) cannot repeat.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Reports a conflict for every create.
class ConflictingRepo : public Repository {
 public:
  tovarin::Status Create(const Context&, Channel* ch) override {
    ++creates;
    codes.insert(ch->channel_code);
    // Carries ErrCodeConflict as a cause, which is what Service::Create tests for before it tries
    // again. The code in the text changes with each attempt.
    return Fail(Error::WithCauses(ErrCodeConflict().message() + ": channel_code=" + ch->channel_code,
                                  {ErrCodeConflict()}));
  }
  // A plain error without a channel sentinel, meant to end in the general 500 branch.
  tovarin::Status Delete(const Context&, const std::string&) override { return Fail(Error::New("disk on fire")); }
  Result<Channel> Get(const Context&, const std::string&) override { return Fail(ErrNotFound()); }
  Result<std::vector<Channel>> List(const Context&) override { return std::vector<Channel>{}; }
  Result<Channel> UpdateStatus(const Context&, const std::string&, const std::string&) override {
    return Fail(ErrNotFound());
  }
  int creates = 0;
  std::set<std::string> codes;
};

class ChannelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::NewDB(":memory:");
    ASSERT_TRUE(db);
    db_ = *db;
    repo_ = storage::NewChannelRepository(db_, log_);
    // The tables must exist before the first request.
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  // Builds a new engine, handler and service for each request, so nothing but the repository
  // carries over between calls. A null repository gives the handler no service at all, which is
  // the 503 case.
  net::testing::Answer Call(std::shared_ptr<Repository> repo, const std::string& method, const std::string& target,
                            const std::string& body = "") {
    net::Engine e;
    auto g = e.Group("/api/v4");
    MountChannelRoutes(g, NewChannelHandler(repo ? NewService(repo, log_) : nullptr, log_));
    net::Header h;
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return net::testing::Serve(e, {.method = method, .target = target, .header = h, .body = body});
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(repo_, method, target, body);
  }

  storage::DBPtr db_;
  // Declared before log_, because members are initialised in the order of declaration and log_ is
  // built from it.
  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_ = logging::NewCaptureLogger(cap_);
  std::shared_ptr<storage::ChannelRepository> repo_;
};

// Uses the default random source. 10000 codes of 8 symbols make 80000 draws, about 2500 for each
// of the 32 symbols, so a symbol that never turns up means a wrong mask or alphabet and not bad
// luck.
TEST(ChannelCodes, DrawOnlyFromTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 10000; ++i) {
    auto code = GenerateCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 8u);
    for (char ch : *code) {
      ASSERT_NE(kCodeAlphabet.find(ch), std::string_view::npos) << *code;
      seen.insert(ch);
    }
  }
  EXPECT_EQ(seen.size(), 32u);  // every symbol comes up

  auto id = newChannelID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);

  // A source that fails at once shows that its error is passed on behind the prefix of each
  // generator.
  RandomSource broken = [](unsigned char*, size_t) -> tovarin::Status { return Fail(Error::New("no entropy")); };
  EXPECT_EQ(GenerateCode(broken).error().message(), "channel: 渠道码生成失败: no entropy");
  EXPECT_EQ(newChannelID(broken).error().message(), "channel: id 生成失败: no entropy");
}

TEST_F(ChannelRoutes, CreateListPatchDelete) {
  const std::string cjk128 = Repeat("渠", 128);  // 384 bytes
  auto created = Call("POST", "/api/v4/channels", R"({"name": "  华东渠道\u3000", "extra": 1})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json ch = created.JSON()["data"];
  EXPECT_EQ(ch["name"], "华东渠道");
  EXPECT_EQ(ch["contact"], "");
  EXPECT_EQ(ch["status"], "active");
  EXPECT_EQ(ch["id"].get<std::string>().size(), 32u);
  std::vector<std::string> keys;
  for (auto it = ch.begin(); it != ch.end(); ++it) keys.push_back(it.key());
  // Fixes the order of the keys too, not only which ones are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "channel_code", "name", "contact", "status", "created_at",
                                            "updated_at"}));
  const std::string id = ch["id"];

  // Exactly at the limit of 128 characters, so it must pass; InputErrors sends 129.
  auto long_ok = Call("POST", "/api/v4/channels", R"({"name": ")" + cjk128 + R"(", "contact": " a@b "})");
  ASSERT_EQ(long_ok.status, 201) << long_ok.body;
  EXPECT_EQ(long_ok.JSON()["data"]["contact"], "a@b");

  auto listed = Call("GET", "/api/v4/channels");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.JSON()["data"]["total"], 2);
  // The list starts with the channel that was created first.
  EXPECT_EQ(listed.JSON()["data"]["items"][0]["id"], id);

  auto suspended = Call("PATCH", "/api/v4/channels/" + id, R"({"status": "suspended"})");
  ASSERT_EQ(suspended.status, 200) << suspended.body;
  EXPECT_EQ(suspended.JSON()["data"]["status"], "suspended");
  // Setting the status a channel already has is not an error. The time must not go backwards, but
  // two quick updates may carry the same one, hence the test for greater or equal.
  auto again = Call("PATCH", "/api/v4/channels/" + id, R"({"status": "suspended"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_GE(*ParseRFC3339(again.JSON()["data"]["updated_at"].get<std::string>()),
            *ParseRFC3339(suspended.JSON()["data"]["updated_at"].get<std::string>()));

  auto deleted = Call("DELETE", "/api/v4/channels/" + id);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.JSON()["data"].dump(), R"({"deleted":true})");
  // With the row gone, a second delete and a status change must both report the unknown id.
  for (const auto& [method, body] : {std::pair{"DELETE", ""}, std::pair{"PATCH", R"({"status":"active"})"}}) {
    auto gone = Call(method, "/api/v4/channels/" + id, body);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.JSON()["code"], 40400);
    EXPECT_EQ(gone.JSON()["message"], "channel: 渠道不存在");
  }
}

// The PATCH rows name a channel that does not exist and still expect 400, which shows that body
// and status are checked before the id is looked up.
TEST_F(ChannelRoutes, InputErrors) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string message;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {"POST", "/api/v4/channels", R"({"name": " \t "})", 400, "channel: 字段校验失败: name 不能为空"},
      {"POST", "/api/v4/channels", R"({"name": ")" + Repeat("渠", 129) + R"("})", 400, "channel: 字段校验失败: name 超长（上限 128 字符）"},
      {"POST", "/api/v4/channels", R"({"name": "n", "contact": ")" + std::string(129, 'c') + R"("})", 400,
       "channel: 字段校验失败: contact 超长（上限 128 字符）"},
      {"PATCH", "/api/v4/channels/x", R"({"status": "Active"})", 400,
       "channel: 非法状态值（仅 active/suspended）: \"Active\""},
      {"PATCH", "/api/v4/channels/x", "{}", 400, "channel: 非法状态值（仅 active/suspended）: \"\""},
      {"POST", "/api/v4/channels", "{bad", 400, "参数错误: "},
      {"POST", "/api/v4/channels", "", 400, "参数错误: "},
      {"POST", "/api/v4/channels", R"({"name": 5})", 400, "参数错误: "},
      {"PATCH", "/api/v4/channels/x", "[]", 400, "参数错误: "},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.JSON()["code"], 40001) << c.body;
    const std::string msg = a.JSON()["message"];
    // After such a prefix comes the decoder's own wording, which is not fixed here; there only has
    // to be some.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.message) && msg.size() > c.message.size()) << msg;
    } else {
      EXPECT_EQ(msg, c.message);
    }
  }
  // None of the refused requests left a row behind, and an empty list is sent as [].
  EXPECT_EQ(Call("GET", "/api/v4/channels").JSON()["data"].dump(), R"({"items":[],"total":0})");
}

TEST_F(ChannelRoutes, ConflictsStorageFailuresAndNoService) {
  auto conflicting = std::make_shared<ConflictingRepo>();
  auto a = Call(conflicting, "POST", "/api/v4/channels", R"({"name": "n"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.JSON()["code"], 40900);
  // One create for each attempt, up to maxCodeRetry.
  EXPECT_EQ(conflicting->creates, 5);
  const std::string msg = a.JSON()["message"];
  // The text nests the exhausted error, the number of attempts and the last conflict. It ends in a
  // random code, so only the start can be compared.
  EXPECT_TRUE(msg.starts_with("channel: 渠道码生成重试耗尽: 连续 5 次冲突: channel: 渠道码冲突: channel_code=")) << msg;
  auto err = NewService(conflicting, log_)->Create(Context(), "n", "");
  // The conflict may be read in the text but must not match as a cause, or a caller could take the
  // final failure for one more conflict.
  EXPECT_TRUE(IsError(err.error(), ErrCodeExhausted()));
  EXPECT_FALSE(IsError(err.error(), ErrCodeConflict()));

  auto failed = Call(conflicting, "DELETE", "/api/v4/channels/x");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JSON()["message"], "渠道操作失败");
  // The cause is in the log, while the answer above holds only the general message.
  EXPECT_FALSE(cap_->Find({"渠道操作失败", "disk on fire"}).empty());

  // The typed null selects the overload that takes a repository; a bare nullptr would fit both
  // overloads.
  auto none = Call(std::shared_ptr<Repository>(), "GET", "/api/v4/channels");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.JSON()["code"], 50300);
  EXPECT_EQ(none.JSON()["message"], "渠道服务未就绪");
  // A service without a repository is another case than a handler without a service: it returns an
  // error of its own instead of the 503.
  EXPECT_EQ(Service(nullptr, log_).List(Context()).error().message(), "channel: 仓储未注入");
}

}  // namespace
}  // namespace tovarin::cloud::channel
