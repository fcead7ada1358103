/*
 * Checks the fallback wrapper's model choice against a fake catalogue and a fake health registry.
 * World wires both, together with a log capture, into fresh wrappers; the fakes record what they
 * were asked or told, so the tests can check the calls as well as the results. The first test runs
 * through the provider states and the ways a switch can fail, the second covers missing parts,
 * passed-on reports and the catalogue's own error.
 */
#include "llm/provider_fallback.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovarin::llm {
namespace {

using chat::ModelEntry;
using chat::ProviderState;

// A catalogue that answers the preferred name when it knows it, else its
// own pick; it remembers what it was asked.
class FakeCatalogue final : public chat::ModelRouter {
 public:
  std::map<std::string, ModelEntry> models;
  // Must be empty or a key of models, since Select looks it up with at(), which throws for an
  // unknown key.
  std::string own_pick;
  bool fail_unpreferred = false;
  std::vector<std::string> asked;

  Result<ModelEntry> Select(const Context&, const std::string& preferred, const std::string&) override {
    asked.push_back(preferred);
    // A known preferred name is answered before fail_unpreferred is looked at, so a case can let
    // the first request succeed and the second one, with its empty name, fail.
    if (auto it = models.find(preferred); it != models.end()) return it->second;
    if (fail_unpreferred || own_pick.empty()) return Fail(chat::ErrNoModelAvailable());
    return models.at(own_pick);
  }
};

// Answers from preset values and only notes the reports; a recorded failure does not change a
// state here.
class FakeHealth final : public chat::ProviderRegistry {
 public:
  std::map<std::string, ProviderState> states;
  std::string fallback;
  std::vector<std::string> reports;

  std::string GetFallbackProvider(const std::string&) override { return fallback; }
  ProviderState GetState(const std::string& p) override {
    auto it = states.find(p);
    // A provider without an entry counts as healthy, so tests set only the state of the one they
    // want to differ.
    return it == states.end() ? ProviderState::kProviderHealthy : it->second;
  }
  void RecordFailure(const std::string& p) override { reports.push_back("fail:" + p); }
  void RecordSuccess(const std::string& p) override { reports.push_back("ok:" + p); }
};

struct World {
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
  std::shared_ptr<FakeHealth> health = std::make_shared<FakeHealth>();
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  World() {
    catalogue->models["a1"] = ModelEntry{.name = "a1", .provider = "a", .enabled = true};
    catalogue->models["b1"] = ModelEntry{.name = "b1", .provider = "b", .enabled = true};
    // The catalogue's own pick belongs to the other provider, so the model name in a result shows
    // which request was answered: a1 the first, b1 the one without preference.
    catalogue->own_pick = "b1";
  }
  ProviderFallbackWrapper Wrapper() {
    // The inner router can be null because SelectModel and the reports never use it. Each call
    // builds a new wrapper, but all of them share this World's fakes and log.
    return ProviderFallbackWrapper(catalogue, health, nullptr, logging::NewCaptureLogger(logs));
  }
};

TEST(ProviderFallbackWrapperTest, ChoiceByProviderHealth) {
  struct Case {
    const char* name;
    ProviderState state;
    std::string fallback;
    bool second_fails;
    const char* want_model;  // nullptr: fails
  };
  // Provider a owns the preferred model a1, and each row sets its state and the fallback the
  // registry names. The last three rows reach the same error by different ways: no name, a's own
  // name, and a failed second request.
  const Case cases[] = {
      {"healthy", ProviderState::kProviderHealthy, "b", false, "a1"},
      {"degraded", ProviderState::kProviderDegraded, "b", false, "a1"},
      {"open, another healthy", ProviderState::kProviderOpen, "b", false, "b1"},
      {"open, nothing else", ProviderState::kProviderOpen, "", false, nullptr},
      {"open, registry names itself", ProviderState::kProviderOpen, "a", false, nullptr},
      {"open, the second choice fails", ProviderState::kProviderOpen, "b", true, nullptr},
  };
  for (const auto& c : cases) {
    // A new World for each row keeps log lines and recorded requests of one row out of the next.
    World w;
    w.health->states["a"] = c.state;
    w.health->fallback = c.fallback;
    w.catalogue->fail_unpreferred = c.second_fails;
    auto got = w.Wrapper().SelectModel(Context(), "a1", "chat");
    bool switched = w.logs->Contains("provider 熔断，切换到 fallback provider");
    if (c.want_model) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->name, c.want_model) << c.name;
      // The switch warning must appear exactly when the answer is not the preferred model.
      EXPECT_EQ(switched, std::string(c.want_model) != "a1") << c.name;
      // A provider that is not open leaves no trace in the log at all.
      if (c.state != ProviderState::kProviderOpen) {
        EXPECT_TRUE(w.logs->Lines().empty()) << c.name;
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      // The message is the same when the second request fails, which shows that the catalogue's
      // error does not replace it there.
      EXPECT_EQ(got.error().message(), "provider a is open and no fallback available") << c.name;
    }
  }
  World w;
  w.health->states["a"] = ProviderState::kProviderOpen;
  w.health->fallback = "b";
  ASSERT_TRUE(w.Wrapper().SelectModel(Context(), "a1", "chat"));
  // Exactly two requests in this order: first the preferred name, then the empty one that leaves
  // the pick to the catalogue.
  EXPECT_EQ(w.catalogue->asked, (std::vector<std::string>{"a1", ""}));
  EXPECT_FALSE(w.logs->Find({"\"original_provider\":\"a\"", "\"fallback_provider\":\"b\""}).empty());
}

TEST(ProviderFallbackWrapperTest, MissingPartsAndReports) {
  World w;
  w.Wrapper().RecordFailure("a");
  w.Wrapper().RecordSuccess("b");
  // The two reports went through separate wrappers, yet both arrive in order because the wrappers
  // share one registry.
  EXPECT_EQ(w.health->reports, (std::vector<std::string>{"fail:a", "ok:b"}));

  // Without a registry: the catalogue's choice, reports ignored.
  ProviderFallbackWrapper no_registry(w.catalogue, nullptr, nullptr);
  no_registry.RecordFailure("a");
  EXPECT_EQ(no_registry.SelectModel(Context(), "a1", "chat")->name, "a1");

  ProviderFallbackWrapper no_catalogue(nullptr, w.health, nullptr);
  auto none = no_catalogue.SelectModel(Context(), "a1", "chat");
  ASSERT_FALSE(none);
  // A missing catalogue is noticed before the registry is asked, so the health of the provider
  // plays no part.
  EXPECT_TRUE(IsError(none.error(), chat::ErrNoModelAvailable()));

  // The catalogue's own error comes back unchanged.
  w.catalogue->own_pick.clear();
  // The name zz is unknown and the own pick is now empty, so the very first request fails and no
  // provider state is looked up.
  auto refused = w.Wrapper().SelectModel(Context(), "zz", "chat");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(chat::ErrNoModelAvailable()));
}

}  // namespace
}  // namespace tovarin::llm
