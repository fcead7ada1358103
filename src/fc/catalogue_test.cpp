/*
 * Pins how a model catalogue picks, validates and lists models, and how the background resolver
 * builds on those answers. The tests feed small hand-made entry lists to a router, query it, and
 * compare names, match levels and whole message texts, so a changed wording fails just as a
 * changed choice does. Entries differ in window, priority, name and enabled flag in such a way
 * that a wrong ordering rule picks another model. A cancelled context, an empty catalogue and a
 * null router are separate failure paths, each with its own expected answer. No router is shared
 * between tests.
 */
#include "fc/catalogue.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"

namespace tovarin::fc {
namespace {

using llm::chat::ModelEntry;

// The window comes before the priority and both are integers, so swapped arguments still compile
// and quietly change which model wins.
ModelEntry Entry(std::string name, std::string provider, std::vector<std::string> caps, int64_t window, int priority,
                 bool enabled = true) {
  return ModelEntry{.name = std::move(name),
                    .provider = std::move(provider),
                    .capabilities = std::move(caps),
                    .context_window = window,
                    .priority = priority,
                    .enabled = enabled};
}

// Provider "a" has a cheap chat model, two vision models of equal priority
// and a disabled one; "b" has the largest window; "c" an embedding model.
std::vector<ModelEntry> Fixture() {
  // a-vis-z stands before a-vis-b, so choosing by list position would give the wrong name. a-off
  // has the lowest priority of provider "a" and would win there if the enabled flag were ignored.
  return {
      Entry("a-chat", "a", {"chat"}, 8000, 10),
      Entry("a-vis-z", "a", {"chat", "vision"}, 32000, 20),
      Entry("a-vis-b", "a", {"chat", "vision"}, 16000, 20),
      Entry("a-off", "a", {"chat", "vision", "function_calling"}, 64000, 1, false),
      Entry("b-big", "b", {"chat", "function_calling"}, 200000, 50),
      Entry("c-embed", "c", {"embedding"}, 4000, 5),
  };
}

// Cancels before returning, so the cancellation path is reached without threads or timing.
std::pair<Context, CancelFunc> Ended() {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  return {ctx, cancel};
}

// Walks down the steps of Select: the preferred model, then its provider, then the whole
// catalogue, then any enabled model. Within a provider the lowest priority wins; across providers
// the largest window does.
TEST(CatalogueSelectTest, Precedence) {
  auto cat = ModelRouterFromDB(Fixture());
  struct Case {
    const char* preferred;
    const char* capability;
    const char* want;
  };
  // For a-chat with vision, both candidates have priority 20, so the name decides and a-vis-b wins
  // despite its smaller window. For the unknown "nope" no provider is known, so 32000 beats 16000
  // and a-vis-z wins.
  const Case cases[] = {
      {"a-vis-z", "vision", "a-vis-z"},        // the preferred model qualifies
      {"a-chat", "vision", "a-vis-b"},         // same provider, lowest priority, then smallest name
      {"a-off", "vision", "a-vis-b"},          // a disabled preferred model still names its provider
      {"a-off", "function_calling", "b-big"},  // its provider has none: the largest window across
      {"nope", "vision", "a-vis-z"},           // unknown: the largest window with the capability
      {"", "", "b-big"},                       // no capability: the largest window of all
      {"", "embedding", "c-embed"},
  };
  for (const auto& c : cases) {
    auto got = cat->Select(Context(), c.preferred, c.capability);
    ASSERT_TRUE(got) << c.preferred << "/" << c.capability;
    EXPECT_EQ(got->name, c.want) << c.preferred << "/" << c.capability;
  }

  // Nobody has the capability: still some enabled model, whatever it can do.
  auto any = cat->Select(Context(), "", "audio");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->enabled);

  auto [ended, cancel] = Ended();
  // With a live context this query would simply return a-chat, so the error can only come from the
  // ended context.
  auto canceled = cat->Select(ended, "a-chat", "chat");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsError(canceled.error(), ErrCanceled()));

  auto empty = NewModelRouter()->Select(Context(), "", "chat");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsError(empty.error(), llm::chat::ErrNoModelAvailable()));
  // The entry matches by name and by capability; the enabled flag alone rules it out, and the
  // answer equals that of an empty catalogue.
  auto only_disabled = ModelRouterFromDB({Entry("x", "p", {"chat"}, 1, 1, false)})->Select(Context(), "x", "chat");
  ASSERT_FALSE(only_disabled);
  EXPECT_TRUE(IsError(only_disabled.error(), llm::chat::ErrNoModelAvailable()));
}

// Covers each match level the table can reach: exact, same_provider, cross_provider, partial,
// fallback and error. Unlike Select, failures come back inside the result as a level and a reason.
TEST(CatalogueSelectByAbilitiesTest, LevelsAndReasons) {
  auto entries = Fixture();
  // Equal windows: the smaller priority, then the smaller name, wherever met.
  entries.push_back(Entry("z-tie", "d", {"chat", "reasoning"}, 100000, 7));
  entries.push_back(Entry("y-tie", "e", {"chat", "reasoning"}, 100000, 7));
  // x-tie has the smallest name but priority 8, so it would win only if names were compared before
  // priorities. Between the two entries with priority 7, y-tie precedes z-tie.
  entries.push_back(Entry("x-tie", "e", {"chat", "reasoning"}, 100000, 8));
  auto cat = ModelRouterFromDB(entries);
  struct Case {
    const char* name;
    const char* preferred;
    std::vector<std::string> required;
    int64_t context_len;
    const char* level;
    const char* model;
    const char* reason;  // nullptr: not checked
  };
  // An enabled preferred model that lacks a capability ends in an error, while one whose window is
  // too small hands over to its provider: a-vis-b has 16000 for a length of 20000, a-vis-z has
  // 32000. A length of 300000 exceeds every window, so the last resort ignores it and returns
  // b-big.
  const Case cases[] = {
      {"exact", "a-vis-z", {"vision", "chat"}, 0, "exact", "a-vis-z", "preferred 精确匹配"},
      {"image text wins over the list",
       "a-chat",
       {"chat", "vision", "function_calling"},
       0,
       "error",
       "",
       "您选择的模型 a-chat 不支持图片输入，请改用支持视觉的模型，或移除图片后重试"},
      {"missing names joined",
       "a-chat",
       {"chat", "function_calling", "reasoning"},
       0,
       "error",
       "",
       "您选择的模型 a-chat "
       "不支持当前请求所需的能力（缺少：function_calling、reasoning），请改用支持的模型或移除相关输入后重试"},
      {"window too small goes on in the provider",
       "a-vis-b",
       {"vision"},
       20000,
       "same_provider",
       "a-vis-z",
       "同 provider 内匹配到满足能力的模型"},
      {"disabled preferred goes on in the provider", "a-off", {"chat"}, 0, "same_provider", "a-chat", nullptr},
      {"ties: priority, then name",
       "",
       {"reasoning"},
       0,
       "cross_provider",
       "y-tie",
       "跨 provider 匹配到满足所有能力的模型"},
      {"nobody sees and calls: partial",
       "",
       {"chat", "vision", "function_calling"},
       0,
       "partial",
       "b-big",
       "降级到 chat 模型（缺 vision/function_calling）"},
      {"chat alone is never partial", "", {"chat"}, 300000, "fallback", "b-big", "无能力匹配，回退到任意 enabled 模型"},
      {"unknown capability falls back", "", {"audio"}, 0, "partial", "b-big", nullptr},
  };
  for (const auto& c : cases) {
    SelectResult r =
        cat->SelectByAbilities(Context(), c.preferred, {.required = c.required, .context_len = c.context_len});
    EXPECT_EQ(r.match_level, c.level) << c.name;
    EXPECT_EQ(r.model, c.model) << c.name;
    if (c.reason) {
      EXPECT_EQ(r.reason, c.reason) << c.name;
    }
    // An error must not leave a provider behind that a caller could take for a choice.
    if (r.match_level == kMatchError) {
      EXPECT_EQ(r.provider, "") << c.name;
    }
  }

  SelectResult empty = NewModelRouter()->SelectByAbilities(Context(), "", {.required = {"chat"}});
  EXPECT_EQ(empty.match_level, "error");
  EXPECT_EQ(empty.reason, "no model available");

  auto [ended, cancel] = Ended();
  // a-chat would match exactly here, so the reason shows that the context's error takes the place
  // of a result.
  SelectResult canceled = cat->SelectByAbilities(ended, "a-chat", {.required = {"chat"}});
  EXPECT_EQ(canceled.match_level, "error");
  EXPECT_EQ(canceled.reason, "context canceled");
}

// When a name occurs twice, Lookup returns the later entry, while the provider's own list keeps
// the earlier one.
TEST(CatalogueUpdateTest, DuplicatesAndSnapshots) {
  auto cat = ModelRouterFromDB({
      Entry("m", "p1", {"chat"}, 1000, 1),
      Entry("x", "p1", {}, 9000, 0),
      Entry("m", "p2", {"chat"}, 2000, 1),
  });
  auto later = cat->Lookup("m");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->provider, "p2");
  // The earlier "m" is still in p1's list.
  auto via_p1 = cat->Select(Context(), "x", "chat");
  ASSERT_TRUE(via_p1);
  EXPECT_EQ(via_p1->provider, "p1");
  EXPECT_EQ(via_p1->name, "m");

  // A replacement leaves what was handed out alone.
  cat->UpdateCatalog({Entry("m", "p3", {"vision"}, 5, 9, false)});
  EXPECT_EQ(later->provider, "p2");
  EXPECT_EQ(later->context_window, 2000);
  EXPECT_EQ(cat->Lookup("m"), nullptr);  // now disabled
  EXPECT_EQ(cat->Lookup("x"), nullptr);  // gone
}

// Disabled entries are hidden from the list and from the native call check, but explicit
// validation still tells "disabled" from "does not exist".
TEST(CatalogueReadTest, ListValidateAndNativeFC) {
  auto cat = ModelRouterFromDB({
      Entry("z1", "zeta", {"native_fc"}, 1, 3),
      Entry("a2", "alpha", {"function_calling"}, 1, 2),
      Entry("a1", "alpha", {"chat"}, 1, 1),
      Entry("off", "alpha", {"function_calling"}, 1, 0, false),
  });
  std::vector<std::string> names;
  for (const auto& e : cat->ListEnabled()) names.push_back(e.name);
  // The entries went in the other way round; the expected order is ascending by provider, name and
  // priority alike.
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "z1"}));

  // An empty name means that no model was asked for, so there is nothing to reject.
  EXPECT_TRUE(cat->ValidateExplicit(""));
  EXPECT_TRUE(cat->ValidateExplicit("a1"));
  // A quote inside the name appears escaped in the message, so the quoted name keeps clear bounds.
  EXPECT_EQ(ErrText(cat->ValidateExplicit("no\"pe")),
            "指定的模型 \"no\\\"pe\" 不可用（不存在于模型列表），请更换模型后重试");
  EXPECT_EQ(ErrText(cat->ValidateExplicit("off")),
            "指定的模型 \"off\" 不可用（已停用 Enabled=false），请更换模型后重试");

  // Either capability is enough: z1 has native_fc and a2 has function_calling.
  EXPECT_TRUE(cat->SupportsNativeFC("z1"));
  EXPECT_TRUE(cat->SupportsNativeFC("a2"));
  EXPECT_FALSE(cat->SupportsNativeFC("a1"));
  EXPECT_FALSE(cat->SupportsNativeFC("off"));
  EXPECT_FALSE(cat->SupportsNativeFC("missing"));
}

// The free functions accept a null router. Validation then lets any name pass, while both
// selection calls report an error.
TEST(CatalogueReadTest, MissingCatalogueAnswers) {
  ModelRouter* none = nullptr;
  UpdateCatalog(none, {Entry("m", "p", {"chat"}, 1, 1)});
  EXPECT_EQ(Lookup(none, "m"), nullptr);
  EXPECT_TRUE(ValidateExplicit(none, "anything"));
  auto sel = Select(none, Context(), "m", "chat");
  ASSERT_FALSE(sel);
  EXPECT_TRUE(IsError(sel.error(), llm::chat::ErrNoModelAvailable()));
  SelectResult r = SelectByAbilities(none, Context(), "m", {.required = {"chat"}});
  EXPECT_EQ(r.match_level, "error");
  EXPECT_EQ(r.reason, "ModelRouter 未配置");
  EXPECT_TRUE(ListEnabled(none).empty());
  EXPECT_FALSE(SupportsNativeFC(none, "m"));
}

// A conversation model may fall back to a model without chat, but an embedding model has no
// substitute.
TEST(BackgroundModelResolverTest, ConversationAndEmbedding) {
  auto chats_only = NewBackgroundModelResolver(ModelRouterFromDB({Entry("c1", "p", {"chat"}, 10, 1)}));
  EXPECT_EQ(chats_only->ConversationModel(Context()).value(), "c1");
  auto emb = chats_only->EmbeddingModel(Context());
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error().message(), "无可用 embedding 模型: no model available");
  // The message gains a prefix on its way up, yet the original error must still be found by
  // IsError.
  EXPECT_TRUE(IsError(emb.error(), llm::chat::ErrNoModelAvailable()));

  auto with_embedding = NewBackgroundModelResolver(ModelRouterFromDB(Fixture()));
  EXPECT_EQ(with_embedding->EmbeddingModel(Context()).value(), "c-embed");

  // Only an embedding model: the conversation falls back to it.
  auto fallback = NewBackgroundModelResolver(ModelRouterFromDB({Entry("e", "p", {"embedding"}, 1, 1)}));
  EXPECT_EQ(fallback->ConversationModel(Context()).value(), "e");

  auto empty = NewBackgroundModelResolver(NewModelRouter());
  auto conv = empty->ConversationModel(Context());
  ASSERT_FALSE(conv);
  // The cause appears twice here and once in the embedding message; both texts are compared in
  // full.
  EXPECT_EQ(conv.error().message(), "无可用会话模型: no model available: no model available");
  EXPECT_TRUE(IsError(conv.error(), llm::chat::ErrNoModelAvailable()));
  auto emb_empty = empty->EmbeddingModel(Context());
  ASSERT_FALSE(emb_empty);
  EXPECT_EQ(emb_empty.error().message(), "无可用 embedding 模型: no model available");
  EXPECT_TRUE(IsError(emb_empty.error(), llm::chat::ErrNoModelAvailable()));
}

// Runs the three resolver methods through one member pointer, so they have to agree on both
// failures. UtilityModel is included although its name comes from the environment: a null router
// still makes it fail, while an empty one does not.
TEST(BackgroundModelResolverTest, EndedContextAndMissingCatalogue) {
  auto [ended, cancel] = Ended();
  auto r = NewBackgroundModelResolver(ModelRouterFromDB(Fixture()));
  auto none = NewBackgroundModelResolver(nullptr);
  using Method = Result<std::string> (BackgroundModelResolver::*)(const Context&);
  for (Method m : {&BackgroundModelResolver::ConversationModel, &BackgroundModelResolver::UtilityModel,
                   &BackgroundModelResolver::EmbeddingModel}) {
    auto got = ((*r).*m)(ended);
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsError(got.error(), ErrCanceled()));
    auto missing = ((*none).*m)(Context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "ModelRouter 未配置");
  }
}

TEST(BackgroundModelResolverTest, UtilityModelReadsTheEnvironmentEachCall) {
  auto r = NewBackgroundModelResolver(NewModelRouter());  // never consulted
  ScopedEnv env;
  // Unset, empty and blank values all give the default. The blank one contains U+3000, the
  // ideographic space, so trimming only ASCII whitespace would fail; "  my-small  " loses its
  // padding.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "tovarin-fast"},
      {"", "tovarin-fast"},
      {" \t\u3000 ", "tovarin-fast"},
      {"  my-small  ", "my-small"},
  };
  // One resolver serves all the rows, so a value cached at construction or on the first call would
  // fail a later row.
  for (const auto& [value, want] : cases) {
    env.Set("TOVARIN_UTILITY_MODEL", value);
    EXPECT_EQ(r->UtilityModel(Context()).value(), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tovarin::fc
