// The gateway-mode router over the real gateway and direct adapters, each
// against its loopback fake: which back end a model reaches and when the
// router learns a new route, the refusal of a switched-off model, the one
// usage record per call, the model lists and the back ends' status.
#include "llm/multi_router.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixtures/fake_models.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/adapter_test_support.hpp"
#include "llm/direct_adapter.hpp"
#include "llm/testing.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;
using fixtures::Completion;
using fixtures::FakeModelService;
using fixtures::ModelServiceKind;
using fixtures::OpenAIStream;
using fixtures::StreamReply;

// The in-memory registry, with a List that can be made to fail.
class FlakyRegistry final : public ModelRegistryStore {
 public:
  // Public so that a test can Put rows straight into the store, without a refresh of the router's
  // route map.
  testing::MemoryRegistry rows;
  // Consulted by List alone: while it is set, Get and the other calls still reach the rows.
  bool fail_list = false;

  Status Create(const Context& c, const ModelRegistryEntry& e) override { return rows.Create(c, e); }
  Status Delete(const Context& c, const std::string& n) override { return rows.Delete(c, n); }
  Result<std::optional<ModelRegistryEntry>> Get(const Context& c, const std::string& n) override {
    return rows.Get(c, n);
  }
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context& c) override { return rows.GetDefault(c); }
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context& c, const std::string& n) override {
    return rows.GetForProvider(c, n);
  }
  Result<std::vector<ModelRegistryEntry>> List(const Context& c) override {
    // Fails before the rows are read. The route test looks for this text in the router's log line.
    if (fail_list) return Fail("registry unreachable");
    return rows.List(c);
  }
  Status SetDefault(const Context& c, const std::string& n) override { return rows.SetDefault(c, n); }
  Status Update(const Context& c, const ModelRegistryEntry& e) override { return rows.Update(c, e); }
};

// Rows come out enabled, so a test of a switched-off model clears the flag itself before the row
// is stored. An empty method stands for a row that names no routing method.
ModelRegistryEntry Row(std::string name, std::string method, std::string key = "", std::string base = "") {
  ModelRegistryEntry e;
  e.name = std::move(name);
  e.provider = "deepseek";
  e.routing_method = std::move(method);
  e.api_key = std::move(key);
  e.api_base = std::move(base);
  e.enabled = true;
  return e;
}

// The text becomes the first and only message. The stream test relies on that, because the usage
// record there quotes the message.
ChatRequest Ask(std::string model, std::string text = "hello") {
  ChatRequest r;
  r.model = std::move(model);
  r.messages = {{.role = "user", .content = std::move(text)}};
  return r;
}

// Both back ends and the router share one registry, one log capture and one clock setting. Members
// are destroyed in reverse order, so the router and the adapters go before the fake services they
// talk to.
struct Rig {
  FakeModelService gw{ModelServiceKind::kNewAPI};
  FakeModelService ep{ModelServiceKind::kOpenAI};
  std::shared_ptr<FlakyRegistry> registry = std::make_shared<FlakyRegistry>();
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  std::shared_ptr<testing::RecordingClock> clock = std::make_shared<testing::RecordingClock>();
  std::shared_ptr<testing::KeepingTracker> tracker = std::make_shared<testing::KeepingTracker>();
  std::shared_ptr<NewAPIAdapter> gateway;
  std::shared_ptr<ModelRouter> direct;
  std::shared_ptr<MultiRouter> router;

  explicit Rig(std::vector<ModelRegistryEntry> rows = {}, bool with_direct = true) {
    // The rows have to be in the store before the router is built, because its constructor takes
    // the first snapshot. A row put in later needs RefreshRouteMap before its method counts.
    for (auto& r : rows) registry->rows.Put(std::move(r));
    AdapterHTTPOptions http{.timeout = 5s, .connect_timeout = 2s, .clock = clock};
    gateway = NewNewAPIAdapter({.BaseURL = gw.BaseURL()}, logging::NewCaptureLogger(logs), http);
    if (with_direct) direct = NewDirectAdapter(registry, logging::NewCaptureLogger(logs), http);
    router = NewMultiRouter(gateway, direct, registry, logging::NewCaptureLogger(logs));
    // Without a user key the gateway adapter's Plan refuses the call before any request is sent,
    // so the tests that go through the gateway depend on this line.
    router->NewAPIAdapter()->SetUserKey("sk-user-gateway");
    // Given to the router and not to the gateway adapter. A second record for one call would
    // therefore show up in the record counts below.
    router->SetTokenTracker(tracker);
  }
  // The trailing slash is deliberate input: the direct adapter has to reach the fake even when the
  // row's base ends in one.
  std::string DirectBase() const { return ep.BaseURL() + "/"; }
};

TEST(MultiRouter, RoutesByTheRegistryMethodAsOfTheLastRefresh) {
  // The rows cover both direct methods, a method in the wrong letter case, the gateway's own
  // method, an empty one and an unknown one. "Direct" with a capital must go to the gateway,
  // because the match is exact.
  Rig rig({Row("d", "direct"), Row("l", "local"), Row("upper", "Direct"), Row("gw", "newapi"), Row("blank", ""),
           Row("odd", "somewhere")});
  const struct {
    const char* model;
    bool direct;
  } cases[] = {{"d", true},      {"l", true},    {"upper", false},   {"gw", false},
               {"blank", false}, {"odd", false}, {"unlisted", false}};
  for (const auto& c : cases) {
    // Compares the back end pointers and sends no request, so only the choice itself is tested.
    EXPECT_EQ(rig.router->resolveAdapter(c.model), c.direct ? rig.direct.get() : rig.gateway.get()) << c.model;
  }
  // The map keeps the rows that go to the gateway as well, six in all, and looking up "unlisted"
  // must not have added a seventh entry.
  EXPECT_EQ(rig.router->routeMap().size(), 6u);

  // A model added later reaches the gateway until a refresh has seen it.
  rig.registry->rows.Put(Row("new", "direct"));
  EXPECT_EQ(rig.router->resolveAdapter("new"), rig.gateway.get());
  rig.router->RefreshRouteMap();
  EXPECT_EQ(rig.router->resolveAdapter("new"), rig.direct.get());

  // A refresh that cannot read the registry keeps every route.
  rig.registry->fail_list = true;
  // The stored row now says gateway while List fails, so an answer of direct below can only come
  // from the old map.
  rig.registry->rows.Put(Row("d", "newapi"));
  rig.router->RefreshRouteMap();
  EXPECT_EQ(rig.router->resolveAdapter("d"), rig.direct.get());
  // The six first rows and "new" from the refresh before.
  EXPECT_EQ(rig.router->routeMap().size(), 7u);
  EXPECT_FALSE(rig.logs->Find({"refreshRouteMap 查询 registry 失败", "registry unreachable"}).empty());
}

TEST(MultiRouter, WithoutADirectAdapterDirectModelsFallBackToTheGateway) {
  // A "local" row would go to the direct adapter if there were one. Here the call has to succeed
  // through the gateway.
  Rig rig({Row("l", "local")}, /*with_direct=*/false);
  rig.gw.OnChat(rig.gw.Success(Completion{.content = "via gateway"}));
  auto resp = rig.router->Chat(Context(), Ask("l"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->content, "via gateway");
  // The fallback must leave a trace in the log with both the model and its method, or a wrongly
  // routed model would be hard to notice.
  EXPECT_FALSE(rig.logs->Find({"DirectAdapter 未注入", "\"model\":\"l\"", "\"routing_method\":\"local\""}).empty())
      << Join(rig.logs->Lines(), "\n");
  auto status = rig.router->GetProviderStatus(Context());
  ASSERT_TRUE(status);
  // A missing back end is left out of the map, not reported as unhealthy.
  EXPECT_FALSE(status->contains("direct"));
}

TEST(MultiRouter, PlainCallsReachTheirBackEndAndAreRecordedOnce) {
  Rig rig;
  // The fake's address is known only once the rig exists, so this row cannot go through the
  // constructor and needs a refresh.
  rig.registry->rows.Put(Row("own", "direct", "sk-row-own", rig.DirectBase()));
  rig.router->RefreshRouteMap();
  // The gateway answers with another model name than the one asked for, which lets the record
  // below show which of the two it took.
  rig.gw.OnChat(rig.gw.Success(
      Completion{.model = "served-model", .content = "from gateway", .prompt_tokens = 120, .completion_tokens = 30}));
  rig.ep.OnChat(rig.ep.Success(
      Completion{.model = "own", .content = "from endpoint", .prompt_tokens = 7, .completion_tokens = 3}));

  auto ctx = llmctx::WithTaskAttribution(
      llmctx::WithContent(llmctx::WithAttribution(Context(), "req-1", "conv-1"), "chat"), "task-1", "sess-1", "L1");
  auto viaGateway = rig.router->Chat(ctx, Ask("tovarin-flash"));
  ASSERT_TRUE(viaGateway) << viaGateway.error().message();
  EXPECT_EQ(viaGateway->content, "from gateway");
  auto viaEndpoint = rig.router->Chat(ctx, Ask("own"));
  ASSERT_TRUE(viaEndpoint) << viaEndpoint.error().message();
  EXPECT_EQ(viaEndpoint->content, "from endpoint");
  EXPECT_EQ(rig.gw.ChatHits(), 1);
  EXPECT_EQ(rig.ep.ChatHits(), 1);
  // Each back end gets its own credential: the endpoint sees the key from the registry row, the
  // gateway the user's key.
  EXPECT_EQ(rig.ep.LastChat()->header.Get("Authorization"), "Bearer sk-row-own");
  EXPECT_EQ(rig.gw.LastChat()->header.Get("Authorization"), "Bearer sk-user-gateway");

  // One record each: the gateway adapter holds no tracker of its own.
  auto recs = rig.tracker->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].provider, "newapi");
  EXPECT_EQ(recs[0].model, "served-model");
  // For a plain call both model and route carry the name in the answer, not the requested
  // "tovarin-flash". Streams differ, as the next test shows.
  EXPECT_EQ(recs[0].route, "served-model");
  EXPECT_EQ(recs[0].prompt_tokens, 120);
  EXPECT_EQ(recs[0].completion_tokens, 30);
  // The sum of both sides, 120 + 30.
  EXPECT_EQ(recs[0].total_tokens, 150);
  EXPECT_EQ(recs[0].status, "ok");
  EXPECT_EQ(recs[0].request_id, "req-1");
  EXPECT_EQ(recs[0].conversation_id, "conv-1");
  EXPECT_EQ(recs[0].task_id, "task-1");
  EXPECT_EQ(recs[0].session_id, "sess-1");
  EXPECT_EQ(recs[0].agent_level, "L1");
  // The content label stored in the context wins over the message text, which was "hello".
  EXPECT_EQ(recs[0].content, "chat");
  // Neither the request nor the context names a source, so the field stays empty.
  EXPECT_EQ(recs[0].source, "");
  EXPECT_EQ(recs[1].total_tokens, 10);

  // A failed call passes its error through and records nothing.
  rig.gw.OnChat(rig.gw.Error(400, "bad request"));
  // A 400 is not among the statuses the gateway adapter retries, so the error comes back at once.
  // The record count must still be the two from before.
  auto failed = rig.router->Chat(ctx, Ask("tovarin-flash"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("bad request"), std::string::npos);
  EXPECT_EQ(rig.tracker->Records().size(), 2u);
}

TEST(MultiRouter, StreamsAreRelayedWholeAndRecordedByTheirLastUsage) {
  const struct {
    const char* name;
    std::string events;
    fixtures::StreamOptions opts;
    bool recorded;
    int64_t prompt, completion, total;
    bool ends_in_error;
  } cases[] = {
      {"finish then a separate usage piece",
       OpenAIStream().Text("Hel").Text("lo").Finish("stop").Usage(9, 3).Done().String(),
       {},
       true,
       9,
       3,
       12,
       false},
      {"all-zero usage",
       OpenAIStream().Text("Hello").Finish("stop").Usage(0, 0).Done().String(),
       {},
       false,
       0,
       0,
       0,
       false},
      {"only completion tokens",
       OpenAIStream().Text("Hello").Finish("stop").Usage(0, 12).Done().String(),
       {},
       true,
       0,
       12,
       12,
       false},
      {"no usage at all", OpenAIStream().Text("Hello").Finish("stop").Done().String(), {}, false, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // A new rig for each case starts the record list at zero.
    Rig rig;
    rig.gw.OnChat(StreamReply(c.events, c.opts));
    auto ctx = llmctx::WithAttribution(Context(), "req-s", "conv-s");
    // Sixty characters are more than the record keeps, so the cut to fifty becomes visible.
    auto rx = rig.router->ChatStream(ctx, Ask("tovarin-flash", std::string(60, 'x')));
    ASSERT_TRUE(rx) << c.name << ": " << rx.error().message();
    // Reads until the stream closes. The record is checked right after that with no wait, so it
    // has to be written before the close.
    auto got = testing::ReadStream(*rx);
    EXPECT_TRUE(got.closed) << c.name;
    EXPECT_EQ(got.content, "Hello") << c.name;
    EXPECT_EQ(!got.error.ok(), c.ends_in_error) << c.name;
    auto recs = rig.tracker->Records();
    // One non-zero count is enough for a record: usage 0 and 12 gives a total of 12, while 0 and 0
    // gives no record, the same as no usage at all.
    ASSERT_EQ(recs.size(), c.recorded ? 1u : 0u) << c.name;
    if (!c.recorded) continue;
    EXPECT_EQ(recs[0].provider, "newapi") << c.name;
    // A stream is recorded under the requested name.
    EXPECT_EQ(recs[0].model, "tovarin-flash") << c.name;
    EXPECT_EQ(recs[0].route, "tovarin-flash") << c.name;
    EXPECT_EQ(recs[0].prompt_tokens, c.prompt) << c.name;
    EXPECT_EQ(recs[0].completion_tokens, c.completion) << c.name;
    EXPECT_EQ(recs[0].total_tokens, c.total) << c.name;
    EXPECT_EQ(recs[0].request_id, "req-s") << c.name;
    // No content label is set in this context, so the record quotes the first message: fifty
    // characters and the ellipsis.
    EXPECT_EQ(recs[0].content, std::string(50, 'x') + "...") << c.name;
    EXPECT_EQ(recs[0].status, "ok") << c.name;
  }
}

TEST(MultiRouter, AStreamBrokenAfterItsUsageIsPassedOnAndStillRecorded) {
  Rig rig;
  // The connection drops after the usage event, before "[DONE]".
  auto events = OpenAIStream().Text("Hello").Usage(5, 2).Events();
  // Only the text and the usage event are sent, with neither a finish reason nor an end mark, so
  // the reader has to treat the close as an error.
  std::string all = events[0] + events[1];
  // The cut falls at the end of the first event, so text and usage go out as two pieces, and the
  // connection closes after the second.
  rig.gw.OnChat(StreamReply(all, {.cuts = {events[0].size()}, .close_after = 2}));
  auto rx = rig.router->ChatStream(Context(), Ask("tovarin-flash"));
  ASSERT_TRUE(rx) << rx.error().message();
  auto got = testing::ReadStream(*rx);
  EXPECT_EQ(got.content, "Hello");
  EXPECT_FALSE(got.error.ok());
  // The error has to be the last thing the reader sees.
  EXPECT_EQ(got.pieces_after_error, 0u);
  ASSERT_EQ(rig.tracker->Records().size(), 1u);
  // The usage had arrived before the break, so its 5 + 2 tokens are still billed.
  EXPECT_EQ(rig.tracker->Records()[0].total_tokens, 7);
}

TEST(MultiRouter, ASwitchedOffModelIsNeverCalled) {
  Rig rig;
  // One switched-off row for each back end, so the refusal is shown to hold whichever way the
  // model would be routed.
  auto off = Row("off", "direct", "sk-off", rig.DirectBase());
  off.enabled = false;
  rig.registry->rows.Put(off);
  auto gw_off = Row("gw-off", "newapi");
  gw_off.enabled = false;
  rig.registry->rows.Put(gw_off);
  rig.router->RefreshRouteMap();
  for (const char* model : {"off", "gw-off"}) {
    auto plain = rig.router->Chat(Context(), Ask(model));
    ASSERT_FALSE(plain);
    // Plain and streamed calls give the same text, with the model name in it.
    EXPECT_EQ(plain.error().message(), fmt::format("model {} is disabled", model));
    auto stream = rig.router->ChatStream(Context(), Ask(model));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), fmt::format("model {} is disabled", model));
  }
  // Counts requests at the fakes: the refusal has to come before anything is sent, and it leaves
  // no usage record.
  EXPECT_EQ(rig.gw.ChatHits(), 0);
  EXPECT_EQ(rig.ep.ChatHits(), 0);
  EXPECT_TRUE(rig.tracker->Records().empty());
}

TEST(MultiRouter, ListsFilterTheRegistryAndConvertRows) {
  Rig rig;
  auto custom = Row("mine", "newapi", "sk-mine");
  custom.is_custom = true;
  auto flash = Row("tovarin-flash", "newapi", "", "http://flash");
  auto pro = Row("tovarin-pro", "newapi", "", "http://pro");
  auto bare = Row("bare", "newapi");
  bare.is_custom = true;
  bare.enabled = false;
  // Stored in another order than the one expected below, where the names come back sorted.
  for (const auto& r : {custom, flash, pro, bare}) rig.registry->rows.Put(r);

  auto names = [](const std::vector<ModelInfo>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.name);
    return out;
  };
  auto shown = rig.router->ListModels(Context());
  ASSERT_TRUE(shown);
  // The two models left out here, "bare" and "tovarin-pro", still appear in the internal list.
  EXPECT_EQ(names(*shown), (std::vector<std::string>{"mine", "tovarin-flash"}));
  auto all = rig.router->ListModelsInternal(Context());
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"bare", "mine", "tovarin-flash", "tovarin-pro"}));
  // A switched-off row stays in the internal list and is marked as not available.
  EXPECT_FALSE((*all)[0].available);

  rig.registry->fail_list = true;
  // Unlike a refresh, which keeps the old routes, a list call has nothing to fall back on and must
  // return the error, not an empty list.
  EXPECT_FALSE(rig.router->ListModels(Context()));
  EXPECT_FALSE(rig.router->ListModelsInternal(Context()));

  // Where several capabilities imply different categories, one wins: reranker over embedding,
  // audio over vision. A category set in the row is kept even if the capabilities point elsewhere,
  // as in the last case.
  const struct {
    std::vector<std::string> caps;
    std::string category;
    std::vector<std::string> want_caps;
    std::string want_category;
  } cases[] = {
      {{}, "", {"chat", "stream"}, "llm"},
      {{"embedding", "reranker"}, "", {"embedding", "reranker"}, "reranker"},
      {{"vision", "audio_output"}, "", {"vision", "audio_output"}, "audio"},
      {{"vision", "function_calling"}, "", {"vision", "function_calling"}, "multimodal"},
      {{"embedding"}, "", {"embedding"}, "embedding"},
      {{"video_output"}, "", {"video_output"}, "video"},
      {{"image_output"}, "chat", {"image_output"}, "chat"},
  };
  for (const auto& c : cases) {
    ModelRegistryEntry e = Row("m", "x");
    e.capabilities = c.caps;
    e.category = c.category;
    // Set to non-zero values so that the zeros expected below prove they are not copied.
    e.context_window = 200000;
    e.cost_per_m_input = 1.5;
    auto info = registryEntryToModelInfo(&e);
    EXPECT_EQ(info.capabilities, c.want_caps);
    EXPECT_EQ(info.category, c.want_category);
    EXPECT_EQ(info.context_window, 0);
    EXPECT_EQ(info.cost_per_m_input, 0);
    // The method is copied as it stands, even one the router does not know.
    EXPECT_EQ(info.routing_method, "x");
  }
  EXPECT_EQ(registryEntryToModelInfo(nullptr).name, "");
}

TEST(MultiRouter, StatusOfBothBackEndsAndModelChangesAreNoOps) {
  Rig rig;
  // The gateway adapter counts a status below 400 on its model list as healthy, so a 503 makes it
  // unhealthy. The status call itself still succeeds.
  rig.gw.OnModels(rig.gw.ServerError(503));
  auto status = rig.router->GetProviderStatus(Context());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (std::map<std::string, ProviderStatus>{{"newapi", "unhealthy"}, {"direct", "healthy"}}));

  // These calls report success without touching the registry. The name "x" was never stored, and
  // updating or deleting it is still no error.
  EXPECT_TRUE(rig.router->AddModel(Context(), {.name = "x"}));
  EXPECT_TRUE(rig.router->UpdateModel(Context(), "x", {}));
  EXPECT_TRUE(rig.router->DeleteModel(Context(), "x"));
  EXPECT_TRUE(rig.router->SetModelAvailability(Context(), "x", false));
  EXPECT_TRUE(rig.registry->rows.List(Context())->empty());
}

}  // namespace
}  // namespace tovarin::llm
