/*
 * Checks the incident thresholds, promotion by hand, the errors for unknown ids and the
 * independence of skill copies. Each engine test builds its own engine, so ids start at lesson-1
 * and counts at zero. Record feeds incidents in, and Only reads back the single lesson they should
 * have produced.
 */
#include "evolution/lessons.hpp"

#include <gtest/gtest.h>

namespace tovarin::evolution {
namespace {

// The id and task are the same on each call, so the tests also rely on incidents with a repeated
// id being counted.
Status Record(MemoryLessonEngine& e, const std::string& error) {
  return e.RecordIncident(Context(), Incident{.id = "i", .task_id = "t", .error = error});
}

// Gives nothing unless there is exactly one lesson, so a surplus lesson is noticed as well as a
// missing one.
std::optional<Lesson> Only(MemoryLessonEngine& e) {
  auto all = e.ListLessons(Context(), "");
  if (!all || all->size() != 1) return std::nullopt;
  return all->front();
}

TEST(MemoryLessonEngine, IncidentsRaiseALessonAt3_5And10) {
  MemoryLessonEngine e;
  EXPECT_TRUE(e.ListLessons(Context(), "instinct")->empty());
  ASSERT_TRUE(Record(e, "timeout"));
  ASSERT_TRUE(Record(e, "timeout"));
  EXPECT_TRUE(e.ListLessons(Context(), "")->empty());

  ASSERT_TRUE(Record(e, "timeout"));
  auto l = Only(e);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->id, "lesson-1");
  EXPECT_EQ(l->status, "lesson");
  EXPECT_EQ(l->incident_count, 3);
  EXPECT_EQ(l->description, "自动从事故中学习: timeout");

  // A hand promotion holds until the 5th incident overrides it.
  ASSERT_TRUE(e.PromoteToInstinct(Context(), "lesson-1"));
  ASSERT_TRUE(Record(e, "timeout"));
  EXPECT_EQ(Only(e)->status, "instinct");
  // The 5th incident moves the status down from instinct to pattern, since the count decides from
  // here on.
  ASSERT_TRUE(Record(e, "timeout"));
  EXPECT_EQ(Only(e)->status, "pattern");
  EXPECT_EQ(Only(e)->incident_count, 5);
  for (int i = 6; i <= 9; ++i) ASSERT_TRUE(Record(e, "timeout"));
  EXPECT_EQ(Only(e)->status, "pattern");
  ASSERT_TRUE(Record(e, "timeout"));
  EXPECT_EQ(Only(e)->status, "instinct");
  EXPECT_EQ(Only(e)->incident_count, 10);

  auto gate = e.CompileToGate(Context(), "lesson-1");
  ASSERT_TRUE(gate);
  EXPECT_EQ((*gate)["pattern"], "timeout");
}

TEST(MemoryLessonEngine, TextsDifferingInCaseAreCountedApartAndUnknownIdsFail) {
  MemoryLessonEngine e;
  // Four incidents would pass the threshold of 3 if case were ignored; kept apart, each text stays
  // at 2.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Record(e, "Timeout"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Record(e, "timeout"));
  EXPECT_TRUE(e.ListLessons(Context(), "")->empty());

  for (const auto& st : {e.PromoteToPattern(Context(), "lesson-9"), e.PromoteToInstinct(Context(), "lesson-9")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "lesson not found: lesson-9");
  }
  EXPECT_EQ(e.CompileToGate(Context(), "nope").error().message(), "lesson not found: nope");
}

TEST(CopySkill, ACopyChangedAtAnyDepthLeavesTheOriginal) {
  Skill s{.id = "s", .name = "n", .tags = {"a"}};
  s.tool_definition =
      std::map<std::string, Json>{{"params", Json::array({Json{{"name", "x"}, {"nested", Json::array({1, 2})}}})},
                                  {"meta", Json{{"deep", Json{{"k", "v"}}}}}};
  // Baseline taken before the edits below, the first of which reaches an array inside an object
  // inside an array.
  const Skill before = s;
  auto copy = copySkill(&s);
  ASSERT_TRUE(copy);
  (*copy->tool_definition)["params"][0]["nested"][1] = 99;
  (*copy->tool_definition)["meta"]["deep"]["k"] = "changed";
  copy->tags.push_back("b");
  EXPECT_EQ(Json(*s.tool_definition), Json(*before.tool_definition));
  EXPECT_EQ(s.tags, before.tags);
  EXPECT_FALSE(copySkill(nullptr));
  // A skill without a tool definition must give a copy without one, not one with an empty map.
  const Skill bare;
  EXPECT_FALSE(copySkill(&bare)->tool_definition);
}

}  // namespace
}  // namespace tovarin::evolution
