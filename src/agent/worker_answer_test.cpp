/*
 * Checks both conversions of worker answers with tables: from the specialist's text to a worker
 * result, and from a worker result to JSON text plus error.
 */
#include "agent/worker_answer.hpp"

#include <gtest/gtest.h>

#include "agent/subagent.hpp"

namespace tovarin::agent {
namespace {

TEST(WorkerAnswer, SpecialistAnswers) {
  struct Case {
    const char* text;
    std::string status, summary, error, session;
  };
  const Case cases[] = {
      {R"({"session_id":"s1","status":"completed","output":"done","error":"","retries":0})", "success", "done", "",
       "s1"},
      {R"({"status":"failed","output":"","error":""})", "error", "", "领域专家未完成（status=failed）", ""},
      {R"({"status":"completed","error":"late failure"})", "error", "", "late failure", ""},
      {"plain text answer", "success", "plain text answer", "", ""},
      {R"({"status":1})", "success", R"({"status":1})", "", ""},  // not such an answer
  };
  for (const auto& c : cases) {
    WorkerResult r = specialistResultFromJSON(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.summary, c.summary) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.session_id, c.session) << c.text;
  }
}

TEST(WorkerAnswer, FailedWorkersCarryTheirAnswerWithTheError) {
  // A missing result is the one case without any JSON, so it stands apart from the table, whose
  // cases all expect a status in the text.
  auto none = workerResultToJSONOrError(std::nullopt);
  EXPECT_EQ(none.err.message(), "spawn_worker: Worker 返回空结果");
  EXPECT_EQ(none.text, "");

  struct Case {
    WorkerResult r;
    std::string err;
    bool cancel;
  };
  // The error cases step down the order of reasons: the error itself, then the summary, then a
  // fixed text. "partial" counts as no failure.
  const Case cases[] = {
      {{.status = "success", .summary = "<ok>"}, "", false},
      {{.status = "partial", .summary = "half"}, "", false},
      {{.status = "error", .summary = "s", .error = "boom"}, "spawn_worker: boom", false},
      {{.status = "error", .summary = "only summary"}, "spawn_worker: only summary", false},
      {{.status = "error"}, "spawn_worker: Worker 执行失败（status=error，无错误详情）", false},
      {{.status = "error", .error = "任务已取消"}, "spawn_worker: 任务已取消", true},
  };
  for (const auto& c : cases) {
    auto a = workerResultToJSONOrError(c.r);
    EXPECT_EQ(a.err.ok() ? "" : a.err.message(), c.err) << c.r.status;
    // The cancel match must hold for the cancellation text and fail for ordinary errors, so "boom"
    // is tested as well as "任务已取消".
    EXPECT_EQ(!a.err.ok() && IsError(a.err, ErrCancelSemantic()), c.cancel) << c.err;
    // Holds for failed workers too: the error comes in addition to the JSON answer, not in its
    // place.
    EXPECT_NE(a.text.find(R"("status":")" + c.r.status + "\""), std::string::npos) << a.text;
  }
  // The answer is the JSON of the result, HTML-escaped like every tool answer.
  EXPECT_NE(workerResultToJSONOrError(cases[0].r).text.find(R"(\u003cok\u003e)"), std::string::npos);
}

}  // namespace
}  // namespace tovarin::agent
