/*
 * Checks which model TurnModelResolver picks for a turn, and how requests and models are
 * classified. World gathers a registry, a catalogue, a scripted router and a log capture; its
 * Resolver() builds a new resolver from the fields as they stand, so a test changes a field and
 * asks again to reach another step of the choice. The fakes answer or fail on demand, and the
 * tests compare the chosen name, the error text and the captured log lines. The offline test also
 * works on process-wide network state, which it resets before and after itself.
 */
#include "fc/model_resolution.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fc/scripted_router.hpp"
#include "llm/agent/netstate.hpp"

namespace tovarin::fc {
namespace {

using llm::ModelRegistryEntry;
using llm::chat::ModelEntry;

// In-memory registry keyed by model name. Only the two lookups work; the other methods fail, so a
// resolver step that came to need one would get an error and not invented data.
class FakeRegistry final : public llm::ModelRegistryStore {
 public:
  std::map<std::string, ModelRegistryEntry> rows;
  std::string default_name;
  bool broken = false;

  void Put(std::string name, bool enabled, std::string routing = "newapi") {
    rows[name] = ModelRegistryEntry{.name = name, .enabled = enabled, .routing_method = std::move(routing)};
  }

  // Keeps two outcomes apart: a broken registry is an error, while an absent row is a success
  // holding an empty optional. The resolver refuses a user's model for the second but not for the
  // first.
  Result<std::optional<ModelRegistryEntry>> Get(const Context&, const std::string& name) override {
    if (broken) return Fail("database is locked");
    auto it = rows.find(name);
    if (it == rows.end()) return std::optional<ModelRegistryEntry>();
    return std::optional<ModelRegistryEntry>(it->second);
  }
  // Goes through Get, so once default_name is set a broken registry fails here too, and a
  // default_name without a row reads as no default.
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context& ctx) override {
    if (default_name.empty()) return std::optional<ModelRegistryEntry>();
    return Get(ctx, default_name);
  }
  Status Create(const Context&, const ModelRegistryEntry&) override { return Fail("unused"); }
  Status Delete(const Context&, const std::string&) override { return Fail("unused"); }
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context&, const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<ModelRegistryEntry>> List(const Context&) override { return Fail("unused"); }
  Status SetDefault(const Context&, const std::string&) override { return Fail("unused"); }
  Status Update(const Context&, const ModelRegistryEntry&) override { return Fail("unused"); }
};

// Stands in for the provider fallback wrapper: answers every choice with one
// scripted entry (or fails) and remembers what it was asked.
class FakeFallback final : public llm::chat::ProviderFallbackExecutor {
 public:
  // Fails until a test sets it, which leaves a chat-only choice to the catalogue.
  Result<ModelEntry> answer = Fail("no choice");
  std::vector<std::pair<std::string, std::string>> asked;  // preferred, capability

  void RecordFailure(const std::string&) override {}
  void RecordSuccess(const std::string&) override {}
  Result<ModelEntry> SelectModel(const Context&, const std::string& preferred, const std::string& capability) override {
    asked.emplace_back(preferred, capability);
    return answer;
  }
};

// Builds an enabled entry; window is what a catalogue choice holds against the context length a
// request needs.
ModelEntry Entry(std::string name, std::string provider, std::vector<std::string> caps, int64_t window) {
  return ModelEntry{.name = std::move(name),
                    .provider = std::move(provider),
                    .capabilities = std::move(caps),
                    .context_window = window,
                    .enabled = true};
}

// The collaborators are shared, so a change made inside the registry or the fallback also reaches
// resolvers already built; replacing a pointer or default_model only shows in the next Resolver()
// call.
struct World {
  std::shared_ptr<testing::ScriptedRouter> router = std::make_shared<testing::ScriptedRouter>();
  std::shared_ptr<ModelRouter> catalogue = ModelRouterFromDB({
      Entry("a-chat", "a", {"chat"}, 8000),
      Entry("a-vis", "a", {"chat", "vision", "function_calling"}, 32000),
      Entry("b-fc", "b", {"chat", "function_calling"}, 64000),
  });
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  // Null unless a test sets it, so by default the wrapper step is skipped and the catalogue
  // chooses.
  std::shared_ptr<FakeFallback> fallback;
  std::string default_model;
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();

  // The catalogue's three models are registered as enabled too; without a row, naming one as the
  // user's model would be refused before the catalogue is asked.
  World() {
    for (const char* n : {"a-chat", "a-vis", "b-fc"}) registry->Put(n, true);
  }
  TurnModelResolver Resolver() const {
    return TurnModelResolver({.router = router,
                              .catalogue = catalogue,
                              .provider_fallback = fallback,
                              .model_repo = registry,
                              .default_model = default_model,
                              .logger = logging::NewCaptureLogger(logs)});
  }
};

// Carries an image but no tools and no complex wording, so it needs chat and vision. In World's
// catalogue only a-vis has both.
const ChatRequestFacts kImageRequest{.message = "这张图里是什么", .images = {"data:image/png;base64,AAAA"}};

// The network state outlives a single test. Resetting in the destructor as well clears it even
// when a failed ASSERT leaves the test early.
class NetStateGuard {
 public:
  NetStateGuard() { llm::agent::testing::ResetNetState(); }
  ~NetStateGuard() { llm::agent::testing::ResetNetState(); }
};

TEST(TurnModelResolutionTest, RequiredCapabilitiesAndTaskKinds) {
  struct Case {
    ChatRequestFacts req;
    std::vector<std::string> required;
  };
  // The capability lists are compared in order, not as sets. The last two cases sit on either side
  // of the length limit: 2001 bytes add reasoning, 2000 do not.
  const Case cases[] = {
      {{.message = "帮我分析一下这张表", .tools_enabled = true, .images = {"img"}},
       {"chat", "vision", "function_calling", "reasoning"}},
      {{.message = "hi"}, {"chat"}},
      {{.message = std::string(2001, 'x')}, {"chat", "reasoning"}},
      {{.message = std::string(2000, 'x'), .tools_enabled = true}, {"chat", "function_calling"}},
  };
  for (const auto& c : cases) {
    RequestCapability cap = RequiredCapabilities(c.req);
    EXPECT_EQ(cap.required, c.required) << c.req.message.substr(0, 20);
    EXPECT_EQ(cap.context_len, 0);
  }

  struct Light {
    std::string message;
    bool tools;
    bool want;
  };
  // The same thank-you counts without tools and not with them, and text that is empty after
  // trimming never counts. "history of rome" passes because the prefix test stops at "hi" without
  // looking for a word end. The last case is 2 + 199 + 1 = 202 bytes, too long to be light; its
  // closing x keeps trimming from shortening it.
  const Light lights[] = {
      {"谢谢", false, true},
      {"谢谢", true, false},
      {"", false, false},
      {" \n\u3000 ", false, false},
      {"history of rome", false, true},
      {"  OK, then", false, true},
      {"你好", false, false},
      {"hi" + std::string(199, ' ') + "x", false, false},
  };
  for (const auto& l : lights) {
    EXPECT_EQ(isLightweightTask({.message = l.message, .tools_enabled = l.tools}), l.want) << l.message;
  }
}

TEST(TurnModelResolutionTest, SystemModelByRegistryRouting) {
  FakeRegistry reg;
  reg.Put("gw", true, "newapi");
  reg.Put("blank", true, "");
  reg.Put("own", true, "direct");
  // Without a store the answer is true even for the name that the registry below routes directly.
  EXPECT_TRUE(isSystemModel(Context(), "own", nullptr));
  EXPECT_TRUE(isSystemModel(Context(), "missing", &reg));
  EXPECT_TRUE(isSystemModel(Context(), "gw", &reg));
  EXPECT_TRUE(isSystemModel(Context(), "blank", &reg));
  EXPECT_FALSE(isSystemModel(Context(), "own", &reg));
  // The row for "own" is still there, but a failed lookup cannot show its routing, so the answer
  // flips to true.
  reg.broken = true;
  EXPECT_TRUE(isSystemModel(Context(), "own", &reg));
}

TEST(TurnModelResolutionTest, UserModelRefusals) {
  // Suffix that the error message carries after the user-facing text; each refusal in the table
  // must end with it.
  const std::string loc = " [code=40001, loc=chat_handler_lite_prompt:resolveModelWithCapability]";
  World w;
  w.registry->Put("off", false);
  w.registry->Put("keyless", true);  // in the registry, not in the catalogue

  struct Case {
    const char* model;
    bool registry_broken;
    const char* want_error;  // nullptr: resolves to want_model
    const char* want_model;
  };
  // The quote in the first name must come out escaped in the text. "off" is stopped by the
  // registry as disabled, whereas "keyless" passes the registry and is refused by the catalogue
  // with the same wording as an unknown name.
  const Case cases[] = {
      {"gh\"ost", false, "指定的模型 \"gh\\\"ost\" 不可用（不存在于模型列表），请更换模型后重试", nullptr},
      {"off", false, "指定的模型 \"off\" 不可用（已停用 Enabled=false），请更换模型后重试", nullptr},
      {"keyless", false, "指定的模型 \"keyless\" 不可用（不存在于模型列表），请更换模型后重试", nullptr},
      // A registry that cannot be read lets the name on to the catalogue.
      {"ghost", true, "指定的模型 \"ghost\" 不可用（不存在于模型列表），请更换模型后重试", nullptr},
      {"a-vis", true, nullptr, "a-vis"},
  };
  for (const auto& c : cases) {
    // Set for each case because all of them share one registry; the last case leaves it broken.
    w.registry->broken = c.registry_broken;
    auto got = w.Resolver().resolveModelForChatRequest(Context(), {.message = "你好", .model = c.model});
    if (c.want_error) {
      ASSERT_FALSE(got) << c.model;
      EXPECT_EQ(got.error().message(), c.want_error + loc) << c.model;
    } else {
      ASSERT_TRUE(got) << c.model << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_model);
    }
  }
  // The cases with a broken registry must leave a log record with the cause, since the skipped
  // check is otherwise invisible to the caller.
  EXPECT_FALSE(
      w.logs->Find({"W5-D16-R1: model_registry 查询失败，跳过存在性校验（fail-open）", "database is locked"}).empty());

  // The legacy path logs the refusal and leaves the choice to the caller.
  w.registry->broken = false;
  EXPECT_EQ(w.Resolver().resolveModel(Context(), "off"), "");
  EXPECT_TRUE(w.logs->Contains("W5-D16: 用户指定模型校验失败（legacy 路径返回空串走兜底）"));
}

TEST(TurnModelResolutionTest, PreferredModelsLackingACapabilityAreKept) {
  // The second check below asks for a context of 10000: a-chat offers 8000, so a-vis with 32000
  // replaces it, although b-fc of the other provider has 64000.
  World w;
  // The user's chat-only model for an image: used as chosen.
  EXPECT_EQ(w.Resolver()
                .resolveModelForChatRequest(Context(), {.message = "看图", .model = "a-chat", .images = {"img"}})
                .value(),
            "a-chat");
  // Missing from the catalogue's view of its context: a sibling of its provider.
  EXPECT_EQ(w.Resolver()
                .resolveModelWithCapability(Context(), "a-chat", {.required = {"chat"}, .context_len = 10000})
                .value(),
            "a-vis");

  // No user model and no handler default: the registry default lacks vision,
  // so a capability choice without preference serves.
  w.registry->default_name = "a-chat";
  EXPECT_EQ(w.Resolver().resolveModelForChatRequest(Context(), kImageRequest).value(), "a-vis");
  // The default-model line is logged only when the registry default is used, so its absence shows
  // that a-vis came from the capability choice.
  EXPECT_FALSE(w.logs->Contains("TP-DEFAULT-MODEL"));
  // With a handler default in the same situation, the default is kept.
  w.default_model = "a-chat";
  // The registry default is still a-chat as well, but the handler default is consulted first and
  // is not dropped for lacking vision.
  EXPECT_EQ(w.Resolver().resolveModelForChatRequest(Context(), kImageRequest).value(), "a-chat");

  // A registry default that qualifies is used and logged.
  w.default_model.clear();
  w.registry->default_name = "b-fc";
  // Tools make the need chat and function_calling, and b-fc has both.
  EXPECT_EQ(w.Resolver().resolveModelForChatRequest(Context(), {.message = "写个脚本", .tools_enabled = true}).value(),
            "b-fc");
  EXPECT_FALSE(w.logs->Find({"TP-DEFAULT-MODEL: 使用默认模型", "b-fc"}).empty());
}

TEST(TurnModelResolutionTest, ChatOnlyGoesThroughTheWrapper) {
  World w;
  w.fallback = std::make_shared<FakeFallback>();
  w.fallback->answer = Entry("b-fc", "b", {"chat"}, 1);
  // The wrapper's answer wins over the user's own model, even though a-chat is enabled and in the
  // catalogue.
  EXPECT_EQ(w.Resolver().resolveModelForChatRequest(Context(), {.message = "你好", .model = "a-chat"}).value(), "b-fc");
  ASSERT_EQ(w.fallback->asked.size(), 1u);
  EXPECT_EQ(w.fallback->asked[0], (std::pair<std::string, std::string>{"a-chat", "chat"}));
  EXPECT_FALSE(
      w.logs->Find({"TP-MODEL-P1: 用户指定模型不可用，切换到同 provider 备用", "a-chat", "b-fc", "\"provider\":\"b\""})
          .empty());

  // A request needing more than chat asks the catalogue, not the wrapper.
  w.fallback->asked.clear();
  // Tools add function_calling to the need; a-vis has it and therefore stays.
  EXPECT_EQ(w.Resolver()
                .resolveModelForChatRequest(Context(), {.message = "x", .tools_enabled = true, .model = "a-vis"})
                .value(),
            "a-vis");
  EXPECT_TRUE(w.fallback->asked.empty());

  // A wrapper that fails leaves the choice to the catalogue.
  w.fallback->answer = Fail("provider a is open and no fallback available");
  EXPECT_EQ(w.Resolver().resolveModelForChatRequest(Context(), {.message = "你好", .model = "a-chat"}).value(),
            "a-chat");
}

TEST(TurnModelResolutionTest, LastResorts) {
  World w;
  w.catalogue = NewModelRouter();  // empty: no capability choice at all
  w.registry = nullptr;
  // With no user model, default, catalogue entry or wrapper left, the order of this list decides.
  w.router->SetModels(std::vector<llm::ModelInfo>{{.name = "listed-first"}, {.name = "listed-second"}});
  EXPECT_EQ(w.Resolver().resolveModelForChatRequest(Context(), kImageRequest).value(), "listed-first");

  // The chat-only retry after a failed capability choice.
  w.fallback = std::make_shared<FakeFallback>();
  w.fallback->answer = Entry("wrapped", "w", {"chat"}, 1);
  // The wrapper is asked for plain chat once the image need finds nothing, and that retry comes
  // before the router's list, so "listed-first" no longer serves.
  EXPECT_EQ(w.Resolver().resolveModelForChatRequest(Context(), kImageRequest).value(), "wrapped");
  EXPECT_FALSE(w.logs->Find({"TP-MODEL-P1: 降级到纯 chat 模型", "wrapped"}).empty());

  // Nothing at all: no model and no error, the caller's default applies.
  TurnModelResolver bare({});
  auto none = bare.resolveModelForChatRequest(Context(), kImageRequest);
  // An empty name is a success here, so callers must test for "" as well as for an error.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // Without a catalogue or registry the user's model is taken as named.
  EXPECT_EQ(bare.resolveModelForChatRequest(Context(), {.message = "m", .model = "anything"}).value(), "anything");
}

TEST(TurnModelResolutionTest, OfflinePrecheck) {
  NetStateGuard guard;
  World w;
  auto ask = [&](const std::string& model) {
    return w.Resolver().resolveModelForChatRequest(Context(), {.message = "你好", .model = model}).value();
  };
  llm::agent::SetLocalFallbackModel("local-q");
  // Setting a fallback model changes nothing by itself; the machine must also be marked offline.
  EXPECT_EQ(ask("a-chat"), "a-chat") << "online: unchanged";
  EXPECT_FALSE(llm::agent::LastOfflineFallback());

  // Three failed probes are enough to mark the machine offline, which the ASSERT confirms before
  // the switch is tested.
  for (int i = 0; i < 3; ++i) llm::agent::MarkNetProbeResult(false);
  ASSERT_TRUE(llm::agent::IsNetOffline());
  EXPECT_EQ(ask("a-chat"), "local-q");
  auto ev = llm::agent::LastOfflineFallback();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->from, "a-chat");
  EXPECT_EQ(ev->to, "local-q");
  EXPECT_EQ(ev->trigger, "precheck");
  // Exactly one record: the earlier online request must not have logged a switch.
  EXPECT_EQ(
      w.logs->Find({"R11-FIX-14R: 离线预判回落", "\"fallback_to\":\"local-q\"", "\"trigger\":\"precheck\""}).size(),
      1u);

  // Already the fallback model: nothing switches, nothing is recorded.
  llm::agent::testing::ResetNetState();
  // The reset cleared the recorded switch and the offline mark, so the probes have to fail again
  // before this case means anything.
  for (int i = 0; i < 3; ++i) llm::agent::MarkNetProbeResult(false);
  llm::agent::SetLocalFallbackModel("a-vis");
  EXPECT_EQ(ask("a-vis"), "a-vis");
  EXPECT_FALSE(llm::agent::LastOfflineFallback());
  // The task path never switches.
  EXPECT_EQ(w.Resolver().resolveModel(Context(), "a-chat"), "a-chat");
  // The machine is still offline and a-chat differs from the fallback a-vis, so a chat turn would
  // have switched here.
  EXPECT_FALSE(llm::agent::LastOfflineFallback());
}

}  // namespace
}  // namespace tovarin::fc
