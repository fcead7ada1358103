/*
 * Checks the order of starts and stops by letting the callbacks write into vectors that are
 * compared afterwards. The Lifecycle is declared after the data its callbacks capture, so it is
 * destroyed first and the Stop in its destructor still finds them alive.
 */
#include "common/lifecycle.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tovarin {
namespace {

using namespace std::chrono_literals;

// Records every start and stop in one sequence.
struct Journal {
  std::vector<std::string> events;
  // The returned function holds this and its own copy of the name: the journal must outlive it and
  // stay in place, while the name may be a temporary.
  Lifecycle::StartFunc Start(const std::string& name) {
    return [this, name] {
      events.push_back("start " + name);
      return Ok();
    };
  }
  Lifecycle::StopFunc Stop(const std::string& name) {
    return [this, name](SteadyTime) {
      events.push_back("stop " + name);
      return Ok();
    };
  }
};

TEST(Lifecycle, StartsInOrderAndStopsInReverseOnce) {
  Journal j;
  Lifecycle life;
  for (const char* name : {"config", "database", "tasks", "hub", "server"}) {
    ASSERT_TRUE(life.Add(name, j.Start(name), j.Stop(name)));
  }
  // A component may have nothing to start or nothing to stop.
  ASSERT_TRUE(life.Add("routes", nullptr, nullptr));
  EXPECT_EQ(life.Started(), (std::vector<std::string>{"config", "database", "tasks", "hub", "server", "routes"}));

  ASSERT_TRUE(life.Stop(30s));
  ASSERT_TRUE(life.Stop(30s));  // nothing left
  EXPECT_EQ(j.events,
            (std::vector<std::string>{"start config", "start database", "start tasks", "start hub", "start server",
                                      "stop server", "stop hub", "stop tasks", "stop database", "stop config"}));
  EXPECT_TRUE(life.Started().empty());
}

TEST(Lifecycle, AFailedStartLeavesTheEarlierOnesForTheDestructorToStop) {
  Journal j;
  {
    // The inner block ends life early, so the stops made by its destructor are in the journal
    // before it is compared.
    Lifecycle life;
    ASSERT_TRUE(life.Add("database", j.Start("database"), j.Stop("database")));
    ASSERT_TRUE(life.Add("tasks", j.Start("tasks"), j.Stop("tasks")));
    // Neither this failed start nor the throwing one below joins the list, so the stops passed
    // with them never run and the journal shows no "stop server" or "stop hub".
    auto st = life.Add(
        "server", [] { return Status(Fail("bind: address already in use")); }, j.Stop("server"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bind: address already in use");  // unchanged
    auto thrown = life.Add(
        "hub", []() -> Status { throw std::runtime_error("boom"); }, j.Stop("hub"));
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().message().find("boom"), std::string::npos);
  }
  EXPECT_EQ(j.events, (std::vector<std::string>{"start database", "start tasks", "stop tasks", "stop database"}));
}

TEST(Lifecycle, StopFailuresAreReportedAndTheStopGoesOn) {
  std::vector<std::string> reports;
  std::vector<std::string> stopped;
  std::vector<SteadyTime> deadlines;
  Lifecycle life(
      [&](const std::string& component, const Error& err) { reports.push_back(component + ": " + err.message()); });
  ASSERT_TRUE(life.Add("database", nullptr, [&](SteadyTime d) {
    stopped.push_back("database");
    deadlines.push_back(d);
    return Ok();
  }));
  ASSERT_TRUE(life.Add("tasks", nullptr, [&](SteadyTime d) -> Status {
    stopped.push_back("tasks");
    deadlines.push_back(d);
    return Fail("1 task(s) still running: deaf");
  }));
  // Added last, so stopped first: its exception becomes the status that Stop returns, and the
  // later failure of tasks reaches only the report.
  ASSERT_TRUE(life.Add("server", nullptr, [&](SteadyTime) -> Status { throw std::runtime_error("socket gone"); }));

  const SteadyTime deadline = std::chrono::steady_clock::now() + 30s;
  auto st = life.Stop(deadline);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("socket gone"), std::string::npos);  // the first failure
  EXPECT_EQ(stopped, (std::vector<std::string>{"tasks", "database"}));
  // Both steps get the very time point passed in: it bounds the whole stop and is not renewed for
  // each step.
  EXPECT_EQ(deadlines, (std::vector<SteadyTime>{deadline, deadline}));
  ASSERT_EQ(reports.size(), size_t{2});
  EXPECT_EQ(reports[0].rfind("server: ", 0), size_t{0}) << reports[0];
  EXPECT_EQ(reports[1], "tasks: 1 task(s) still running: deaf");
}

}  // namespace
}  // namespace tovarin
