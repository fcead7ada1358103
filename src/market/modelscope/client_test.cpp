// The catalogue client against the loopback catalogue fake: which base and
// which credential each request gets, the request shapes, both forms of
// `data`, and the failure texts callers and the sync log rely on.
#include "market/modelscope/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/record.hpp"
#include "fixtures/fake_catalogue.hpp"

namespace tovarin::market::modelscope {
namespace {

using fixtures::FakeCatalogue;

// Both paths live on the same fake server, so the path prefix alone tells which base a request was
// given.
constexpr const char* kExternal = "/api/v1/external/modelscope";
constexpr const char* kPublic = "/api/v1/public/modelscope";

// Every test gets its own fake server and a client aimed at the external path, with three skills
// loaded, no credential and no public base.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client->SetStopContext(stop_ctx);
    client->SetBaseURL(cat.URL() + kExternal);
    cat.SetSkills(FakeCatalogue::Skills(3));
  }
  // In the stop-context test this is the second call of stop(), after the one made by its thread.
  void TearDown() override { stop(); }

  fixtures::Captured LastSkillList() {
    // ASSERT_ macros cannot be used in a function that returns a value, so an empty log is
    // recorded with EXPECT_ and answered with a blank capture instead of calling back() on an
    // empty vector.
    auto reqs = cat.Requests(FakeCatalogue::kListSkills);
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? fixtures::Captured{} : reqs.back();
  }

  // Declared before the client and therefore destroyed after it, so the server outlives the client
  // using it.
  FakeCatalogue cat;
  std::shared_ptr<Client> client = NewClient(kDefaultTimeout);
  Context stop_ctx;
  CancelFunc stop;

 public:
  // Runs after the member initialisers and before SetUp, which needs stop_ctx to be ready when it
  // hands it to the client.
  ClientTest() { std::tie(stop_ctx, stop) = WithCancel(Context::Background()); }
};

TEST_F(ClientTest, TheTokenDecidesTheBaseAndTheCredential) {
  struct Case {
    const char* name;
    // Kept apart from `provided` so that a provider yielding "" can be told from having no
    // provider at all.
    bool provider;
    std::string provided, bearer, hub_key;
    bool public_base;
    const char* want_base;
    std::string want_auth, want_key;
  };
  const Case cases[] = {
      {"nothing, public base: public path, no credential", false, "", "", "", true, kPublic, "", ""},
      {"provider token wins over the public base", true, "jwt-1", "", "", true, kExternal, "Bearer jwt-1", ""},
      {"empty provider falls back to the stored token", true, "", "stored", "", true, kExternal, "Bearer stored",
       ""},
      {"no token, no public base, hub key", false, "", "", "hk", false, kExternal, "", "hk"},
      {"a token is sent instead of the hub key", false, "", "stored", "hk", true, kExternal, "Bearer stored", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case keeps the credentials of one row from leaking into the next.
    auto cl = NewClient(kDefaultTimeout);
    cl->SetStopContext(stop_ctx);
    cl->SetBaseURL(cat.URL() + kExternal);
    if (c.public_base) cl->SetPublicBaseURL(cat.URL() + kPublic);
    // The lambda owns a copy of the token, so it does not depend on the table row.
    if (c.provider) cl->SetJWTProvider([t = c.provided] { return t; });
    cl->SetBearerToken(c.bearer);
    cl->SetHubAPIKey(c.hub_key);
    ASSERT_TRUE(cl->ListSkills({}));
    const auto req = LastSkillList();
    EXPECT_TRUE(req.path.starts_with(c.want_base)) << req.path;
    EXPECT_EQ(req.header.Lookup("Authorization").value_or(""), c.want_auth);
    // value_or("") makes a missing header look like an empty one; this line also demands that no
    // Authorization header is sent when none is wanted.
    EXPECT_EQ(req.header.Has("Authorization"), !c.want_auth.empty());
    EXPECT_EQ(req.header.Lookup("X-API-Key").value_or(""), c.want_key);
  }
}

TEST_F(ClientTest, ListRequestsCarryTheirDefaultsAndEncodedSearch) {
  ASSERT_TRUE(client->ListSkills({.Search = "", .Page = 0, .PageSize = 0}));
  // Page and size 0 become 1 and 10, and an empty search adds no parameter.
  EXPECT_EQ(LastSkillList().raw_query, "page_number=1&page_size=10");
  ASSERT_TRUE(client->ListSkills({.Search = "a b&c/中", .Page = 2, .PageSize = 5}));
  // In a query the space becomes "+", "&" and "/" become %26 and %2F, and the one Chinese
  // character becomes its three UTF-8 bytes. An unescaped "&" would end the search value early.
  EXPECT_EQ(LastSkillList().raw_query, "page_number=2&page_size=5&search=a+b%26c%2F%E4%B8%AD");

  ASSERT_TRUE(client->ListMCPServers({}));
  auto put = cat.Requests(FakeCatalogue::kListMCPServers).back();
  EXPECT_EQ(put.header.Get("Content-Type"), "application/json");
  // Comparing the body as text also pins the key order, which is the order ListMCPServers assigns
  // the keys in.
  EXPECT_EQ(put.body, R"({"page_number":1,"page_size":10})");
  ASSERT_TRUE(client->ListMCPServers({.Filter = "f", .Search = "s", .Page = 3, .PageSize = 100}));
  EXPECT_EQ(cat.Requests(FakeCatalogue::kListMCPServers).back().body,
            R"({"page_number":3,"page_size":100,"filter":"f","search":"s"})");
}

TEST_F(ClientTest, DataAsABareListOrAsAnObjectWithItsOwnTotal) {
  // The total 42 differs from the 3 items, so a total counted from the list would fail below.
  cat.SetSkills(FakeCatalogue::Skills(3), 42);
  auto obj = client->ListSkills({});
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->items.size(), 3u);
  EXPECT_EQ(obj->total, 42);
  EXPECT_EQ(obj->items[1].id, "skill-2");
  EXPECT_EQ(obj->items[1].display_name, "Skill 2");

  // The skills are the same, but a bare list has no room for the 42, so the total falls back to
  // the length, 3. The switch also covers the MCP servers until it is turned off again.
  cat.SetBareLists(true);
  auto bare = client->ListSkills({});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->items.size(), 3u);
  EXPECT_EQ(bare->total, 3);

  cat.SetMCPServers(FakeCatalogue::MCPServers(2));
  auto servers = client->ListMCPServers({});
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->total, 2);
  cat.SetBareLists(false);
  // Here the object form is read through MCPData, and 150 against 2 items again shows that the
  // reported total is used.
  cat.SetMCPServers(FakeCatalogue::MCPServers(2), 150);
  servers = client->ListMCPServers({});
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->items.size(), 2u);
  EXPECT_EQ(servers->total, 150);

  // An empty bare list is a valid empty page.
  cat.Script(FakeCatalogue::kListSkills, fixtures::JsonReply(200, Json{{"success", true}, {"data", Json::array()}}));
  auto empty = client->ListSkills({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->total, 0);
}

TEST_F(ClientTest, IdsKeepTheirSlashesWithEachSegmentEncoded) {
  cat.SetSkillDetail("owner/my skill",
                     Json{{"id", "owner/my skill"}, {"tags", Json::array({"x", "y"})}, {"readme", "# hi"}});
  auto d = client->GetSkill("owner/my skill");
  ASSERT_TRUE(d) << d.error().message();
  // In a path the space becomes %20, not the "+" of a query, and the slash between owner and name
  // stays.
  EXPECT_EQ(cat.Requests(FakeCatalogue::kGetSkill).back().target,
            std::string(kExternal) + "/openapi/v1/skills/owner/my%20skill");
  // The detail's own tags take the key; the summary part's stay empty.
  EXPECT_EQ(d->detail_tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(d->tags.empty());
  // Writing the record back shows that "tags" carries the detail's list and is not overwritten by
  // the empty one of the summary part.
  const Json j = ToJson(*d);
  EXPECT_EQ(j["tags"], Json::array({"x", "y"}));
  EXPECT_EQ(j["readme"], "# hi");

  cat.SetMCPDetail("o/s#1", Json{{"id", "o/s#1"}, {"server_config", Json::array({Json{{"url", "u"}}})}});
  auto m = client->GetMCPServer("o/s#1");
  ASSERT_TRUE(m) << m.error().message();
  // An unescaped "#" would start a fragment and cut off both the rest of the id and the query
  // behind it.
  EXPECT_EQ(cat.Requests(FakeCatalogue::kGetMCPServer).back().target,
            std::string(kExternal) + "/openapi/v1/mcp/servers/o/s%231?get_operational_url=true");
  EXPECT_EQ(m->GetServerConfig(), (Json{{"url", "u"}}));
}

TEST_F(ClientTest, NonOKStatusIsAnUnwrappedHTTPError) {
  // No detail is set for this id, so the fake answers 404.
  auto d = client->GetSkill("missing");
  ASSERT_FALSE(d);
  auto http = AsError<HTTPError>(d.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Op, "GetSkill");
  EXPECT_EQ(http->StatusCode, 404);
  EXPECT_EQ(http->Body, R"({"success":false,"message":"not found"})");
  // Comparing the whole message, not just its start, proves that no wrapping prefix was added.
  EXPECT_EQ(d.error().message(), R"(modelscope GetSkill HTTP 404: {"success":false,"message":"not found"})");
}

TEST_F(ClientTest, FailureTexts) {
  struct Case {
    FakeCatalogue::Route route;
    fixtures::Reply reply;
    // Only the start is compared where a parser's own words follow the colon.
    std::string want_prefix;
  };
  // The rows stop at different stages: "{not json" and the empty body in decodeFirst, "yes" when
  // success is decoded as a bool, the 503 before any decoding. A `data` of "x" and a missing
  // `data` both pass the envelope and fail in readListData.
  const Case cases[] = {
      {FakeCatalogue::kListSkills, fixtures::JsonReply(200, Json{{"success", false}}),
       "modelscope ListSkills success=false"},
      {FakeCatalogue::kListSkills, fixtures::TextReply(200, "{not json"), "modelscope ListSkills decode: "},
      {FakeCatalogue::kListSkills, fixtures::JsonReply(200, Json{{"success", true}, {"data", "x"}}),
       "modelscope ListSkills data parse: "},
      {FakeCatalogue::kListSkills, fixtures::JsonReply(200, Json{{"success", true}}),
       "modelscope ListSkills data parse: "},
      {FakeCatalogue::kListMCPServers, fixtures::JsonReply(200, Json{{"success", "yes"}}),
       "modelscope ListMCPServers decode: "},
      {FakeCatalogue::kListMCPServers, fixtures::JsonReply(503, Json{{"err", 1}}),
       R"(modelscope ListMCPServers HTTP 503: {"err":1})"},
      {FakeCatalogue::kGetSkill, fixtures::TextReply(200, ""), "modelscope GetSkill decode: "},
      {FakeCatalogue::kGetMCPServer, fixtures::JsonReply(200, Json{{"success", false}}),
       "modelscope GetMCPServer success=false"},
  };
  auto call = [&](FakeCatalogue::Route route) -> Status {
    // Folds the different Result types into one Status, so a single table can drive all four
    // operations.
    auto status = [](const auto& r) -> Status { return r ? Ok() : Status(Fail(r.error())); };
    switch (route) {
      case FakeCatalogue::kListSkills: return status(client->ListSkills({}));
      case FakeCatalogue::kListMCPServers: return status(client->ListMCPServers({}));
      case FakeCatalogue::kGetSkill: return status(client->GetSkill("a"));
      case FakeCatalogue::kGetMCPServer: return status(client->GetMCPServer("a"));
    }
    // Reached only for a route without a case above; Ok then fails the ASSERT_FALSE in the loop.
    return Ok();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    // Removes what the previous row scripted, so each row sees only its own reply.
    cat.ClearScripts();
    cat.Script(c.route, c.reply);
    const Status st = call(c.route);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
  }

  // Empty ids fail before anything is sent.
  const size_t before = cat.Requests(FakeCatalogue::kGetSkill).size();
  EXPECT_EQ(ErrText(client->GetSkill("")), "skill id is empty");
  EXPECT_EQ(ErrText(client->GetMCPServer("")), "mcp server id is empty");
  // The unchanged count shows that the empty skill id caused no request.
  EXPECT_EQ(cat.Requests(FakeCatalogue::kGetSkill).size(), before);
}

TEST_F(ClientTest, ARefusedConnectionIsARequestError) {
  // The address is read while the server is still up; after Stop nothing listens there, so the
  // connection is refused.
  const std::string url = cat.URL();
  cat.Stop();
  client->SetBaseURL(url);
  auto r = client->ListSkills({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("modelscope ListSkills request: ")) << r.error().message();
  // The cause has to survive the wrapping, since it is what tells a refused connection from other
  // request errors.
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
}

TEST_F(ClientTest, TheStopContextEndsAHangingAnswer) {
  fixtures::Reply hang;
  hang.header.Set("Content-Type", "application/json");
  // The reply opens a JSON object and then never ends, which leaves the client waiting in the
  // middle of the body.
  hang.chunks = {{"{\"success\":", {}}};
  hang.never_finish = true;
  cat.Script(FakeCatalogue::kListSkills, hang);
  std::thread stopper([&] {
    // Waiting for the first hit makes the cancel arrive during the request and not before it.
    ASSERT_TRUE(cat.Service().WaitHits("GET", "/*", 1));
    stop();
  });
  auto r = client->ListSkills({});
  // Joined before the assertions: a failed ASSERT_ returns at once, and destroying a thread that
  // is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(r);
  // Tells the cancel apart from the client's own time-out, which would also end the hanging
  // request.
  EXPECT_TRUE(IsError(r.error(), ErrCanceled())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("modelscope ListSkills request: "));
}

TEST(ClientBaseTest, TrailingSlashesAreDropped) {
  auto c = NewClient(kDefaultTimeout);
  c->SetBaseURL("http://h/x///");
  c->SetPublicBaseURL("http://h/p///");
  EXPECT_EQ(c->GetBaseURL(), "http://h/x");
  EXPECT_EQ(c->GetPublicBaseURL(), "http://h/p");
  // With no token set the public base is chosen; no request is sent in this test.
  EXPECT_EQ(c->currentBase(), "http://h/p");
}

TEST(CatalogueFieldsTest, InstallCommandAsOneText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"(["npm i a","npx a"])", "npm i a; npx a"},
      {R"("pip install x")", "pip install x"},
      {"42", "42"},
      {R"("unterminated)", "unterminated"},
      {R"({"cmd":"x"})", R"({"cmd":"x"})"},
  };
  // "42" is valid JSON but neither a text nor a list, so it comes back unchanged; the unterminated
  // text does not parse and only loses its leading quote.
  for (const auto& [raw, want] : cases) EXPECT_EQ(installCommandToString(raw), want) << raw;
}

TEST(CatalogueFieldsTest, ServerConfigIsTheFirstUsableObject) {
  const std::pair<std::string, std::optional<Json>> cases[] = {
      {"", std::nullopt},
      {R"({"command":"npx"})", Json{{"command", "npx"}}},
      {R"([{"url":"a"},{"url":"b"}])", Json{{"url", "a"}}},
      {"[]", std::nullopt},
      {"7", std::nullopt},
      {R"("text")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    MCPDetail d;
    // The text is set directly, so GetServerConfig also meets inputs such as "null" without the
    // decoding step in between.
    d.server_config.text = raw;
    EXPECT_EQ(d.GetServerConfig(), want) << raw;
  }
}

}  // namespace
}  // namespace tovarin::market::modelscope
