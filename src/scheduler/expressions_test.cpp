/*
 * Checks the expression rules, both model calls and the log fingerprints, with ScriptedRouter
 * giving prepared answers in place of a model. A test queues an answer or an error with AddChat,
 * runs the function, and where the request matters reads Calls() to see what was sent and under
 * which ids. Many error texts are compared whole, so rewording a message in the code under test
 * breaks cases here. Generated ids contain the current time and are therefore checked only by
 * their "sched-" prefix.
 */
#include "scheduler/expressions.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::scheduler {
namespace {

using fc::testing::ScriptedRouter;

// Sets only the content, the one part of a response that parseNLToCron and generateTitle read.
llm::ChatResponse Answer(std::string content) {
  llm::ChatResponse r;
  r.content = std::move(content);
  return r;
}

TEST(SchedulerExpressions, NormalizeCronExpr) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"0 0 8 * * *", "0 8 * * *"},
      {"0  0  8 * * *", "0 8 * * *"},
      {"0  8 * * *", "0  8 * * *"},  // five fields keep their spacing
      {"TZ=Asia/Shanghai 0 8 * * *", "0 8 * * *"},
      {"@every 30m", "@every 30m"},
      {"AT:2026-07-25T10:50:00Z", "AT:2026-07-25T10:50:00Z"},
  };
  // The input is streamed into the failure message, since all cases share this one line and would
  // otherwise be hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(normalizeCronExpr(c.in), c.out) << c.in;
}

TEST(SchedulerExpressions, ValidateCronExpr) {
  struct Case {
    std::string expr;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {"0 8 * * *", ""},
      {"0 * * * *", ""},
      {"*/5 8 * * *", ""},
      {"0 30 8 * * *", ""},
      {"0 */5 * * * *", "rejected: all-wildcard 6-field cron \"0 */5 * * * *\" would fire every minute"},
      {"0 0 * * * *", ""},
      {"* * * * *", "rejected: all-wildcard cron \"* * * * *\" would fire every minute"},
      {"*/1 * * * *", "rejected: all-wildcard cron \"*/1 * * * *\" would fire every minute"},
      {"*/5 */2 * * *", "rejected: all-wildcard cron \"*/5 */2 * * *\" would fire every minute"},
      {"? * * * *", "rejected: all-wildcard cron \"? * * * *\" would fire every minute"},
      {"0 * * * * *", "rejected: all-wildcard 6-field cron \"0 * * * * *\" would fire every minute"},
      {"0 8 * *", "invalid field count: got 4, expected 5-6"},
      {"@daily", "invalid field count: got 1, expected 5-6"},
  };
  for (const auto& c : cases) {
    auto st = validateCronExpr(c.expr);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // read from an accepted result.
      EXPECT_TRUE(st) << c.expr << ": " << st.error().message();
    } else {
      // ASSERT leaves the test here if the expression was accepted, before the next line reads an
      // error that would not exist.
      ASSERT_FALSE(st) << c.expr;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_TRUE(isWildcard("*/7"));
  // A step that starts from a fixed value is no wildcard; the field has to begin with the star.
  EXPECT_FALSE(isWildcard("5/7"));
}

TEST(SchedulerExpressions, ParseNLToCronAnswers) {
  struct Case {
    std::string answer;
    std::string want;  // "" when it fails
    std::string error;
  };
  // "AT:not a time" comes back unchanged, which pins that the text after a known prefix is not
  // parsed at this stage. The answer " `` " is trimmed to nothing and must give the empty-answer
  // error, not a field-count error.
  const Case cases[] = {
      {"  `0 8 * * *`\n", "0 8 * * *", ""},
      {"```@every 30m```", "@every 30m", ""},
      {"AT:not a time", "AT:not a time", ""},
      {" `` ", "", "LLM returned empty cron expression: scheduler: NL parse failed"},
      {"* * * * *", "",
       "LLM returned unsafe cron expression \"* * * * *\": scheduler: NL parse failed: rejected: all-wildcard cron "
       "\"* * * * *\" would fire every minute"},
  };
  for (const auto& c : cases) {
    // A new router for each case keeps an answer left unused by one case from reaching the next.
    ScriptedRouter router;
    router.AddChat(Answer(c.answer));
    // The description has no effect on the result here; the scripted answer alone decides it.
    auto got = parseNLToCron(Context(), &router, "每天早上8点");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(IsError(got.error(), ErrNLParseFailed()));
    // The engine wraps it once more; the identity survives.
    EXPECT_TRUE(IsError(Wrap(got.error(), "scheduler: parse NL failed"), ErrNLParseFailed()));
  }
}

TEST(SchedulerExpressions, ParseNLToCronRejectionKeepsBothCauses) {
  ScriptedRouter router;
  router.AddChat(Answer("* * * * *"));
  auto got = parseNLToCron(Context(), &router, "x");
  ASSERT_FALSE(got);
  // The size is asserted first because the next line indexes the second cause. The order is part
  // of what is checked: sentinel at 0, the validation error at 1.
  ASSERT_EQ(got.error().causes().size(), 2U);
  EXPECT_EQ(got.error().causes()[1].message(), "rejected: all-wildcard cron \"* * * * *\" would fire every minute");
}

TEST(SchedulerExpressions, ParseNLToCronRequestAndAttribution) {
  ScriptedRouter router;
  // A queued error makes the chat call itself fail, so no answer is ever trimmed or validated. The
  // expected message is the sentinel's text, a colon and the router's text.
  router.AddChat(Fail(Error::New("connection refused")));
  auto got = parseNLToCron(Context(), &router, "每周一上午9点");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "scheduler: NL parse failed: connection refused");
  EXPECT_TRUE(IsError(got.error(), ErrNLParseFailed()));

  // The router records the call even though its reply was an error, so one failing run serves to
  // check the request too.
  auto calls = router.Calls();
  ASSERT_EQ(calls.size(), 1U);
  const auto& req = calls[0].request;
  EXPECT_EQ(req.model, "tovarin-fast");
  EXPECT_EQ(req.max_tokens, 80);
  ASSERT_EQ(req.messages.size(), 2U);
  EXPECT_EQ(req.messages[0].role, "system");
  // This is the last example in the prompt, so finding it also shows that the text was not cut
  // short.
  EXPECT_TRUE(Contains(req.messages[0].content, "每2小时同步"));
  EXPECT_EQ(req.messages[1].role, "user");
  EXPECT_EQ(req.messages[1].content, "每周一上午9点");
  EXPECT_EQ(calls[0].route, "scheduler");
  EXPECT_EQ(calls[0].bill_source, "scheduler");
  EXPECT_TRUE(HasPrefix(calls[0].request_id, "sched-")) << calls[0].request_id;

  // A caller's own ids are kept.
  ScriptedRouter kept;
  kept.AddChat(Answer("0 9 * * 1"));
  Context ctx = llmctx::WithAttribution(Context(), "req-1", "conv-1");
  // The answer is a valid cron expression, so the call succeeds and only the attribution is of
  // interest.
  ASSERT_TRUE(parseNLToCron(ctx, &kept, "x"));
  EXPECT_EQ(kept.Calls()[0].request_id, "req-1");
}

TEST(SchedulerExpressions, SchedLLMContext) {
  // An empty context has neither id, so both are generated; the second half of the test supplies
  // both and expects them untouched.
  Context generated = schedLLMContext(Context(), "scheduler");
  EXPECT_EQ(llmctx::BillSourceFromCtx(generated), "scheduler");
  EXPECT_TRUE(HasPrefix(llmctx::RequestIDFromCtx(generated), "sched-"));
  EXPECT_TRUE(HasPrefix(llmctx::ConversationIDFromCtx(generated), "sched-"));
  Context kept = schedLLMContext(llmctx::WithAttribution(Context(), "r", "c"), "scheduler");
  EXPECT_EQ(llmctx::RequestIDFromCtx(kept), "r");
  EXPECT_EQ(llmctx::ConversationIDFromCtx(kept), "c");
}

TEST(SchedulerExpressions, GenerateTitle) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::string desc = "每天早上八点提醒我喝水并且检查今天的日程安排和邮件";  // 25 characters
  // The fourth answer has 25 characters and keeps 20 plus the ellipsis. The last one is only
  // quotes, trims to nothing and falls back to the description, which is also 25 characters long
  // and is cut in the same way.
  const Case cases[] = {
      {"晨间喝水提醒", "晨间喝水提醒"},
      {"\"'晨间喝水提醒'\"", "晨间喝水提醒"},
      {" `晨间提醒` ", "晨间提醒"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五", "一二三四五六七八九十一二三四五六七八九十…"},
      {"\"\"''", "每天早上八点提醒我喝水并且检查今天的日程…"},
  };
  for (const auto& c : cases) {
    ScriptedRouter router;
    router.AddChat(Answer(c.answer));
    EXPECT_EQ(generateTitle(Context(), &router, desc, "0 8 * * *"), c.want) << c.answer;
    auto calls = router.Calls();
    ASSERT_EQ(calls.size(), 1U);
    ASSERT_EQ(calls[0].request.messages.size(), 1U);
    EXPECT_EQ(calls[0].request.messages[0].role, "user");
    // The whole prompt is spelled out again instead of reusing the constant, so a change of
    // wording or a swap of description and schedule shows up here.
    EXPECT_EQ(calls[0].request.messages[0].content,
              "你是一个定时任务命名助手。根据以下任务描述和调度规则，生成一个简洁的中文标题（不超过 15 个字）。\n"
              "直接输出标题，不要引号、不要解释、不要标点。\n\n描述：" +
                  desc + "\n调度：0 8 * * *\n标题：");
    EXPECT_EQ(calls[0].request.model, "tovarin-fast");
    EXPECT_EQ(calls[0].request.max_tokens, 80);
    EXPECT_EQ(calls[0].route, "scheduler");
  }
}

TEST(SchedulerExpressions, GenerateTitleFallbacks) {
  // With a null router no call is made, and a description within the limit comes back without an
  // ellipsis.
  EXPECT_EQ(generateTitle(Context(), nullptr, "短描述", "@daily"), "短描述");
  EXPECT_EQ(generateTitle(Context(), nullptr, "", "@daily"), "未命名任务");

  auto capture = std::make_shared<logging::LogCapture>();
  // Must be in place before the call, because generateTitle writes to the global logger and takes
  // none as a parameter.
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(capture));
  ScriptedRouter failing;
  failing.AddChat(Fail(Error::New("boom")));
  EXPECT_EQ(generateTitle(Context(), &failing, "喝水", "@daily"), "喝水");
  // The warning is the only trace of the failed call, so both its message and the router's error
  // text are looked for.
  EXPECT_FALSE(capture->Find({"scheduler: generate title failed, use fallback", "boom"}).empty());
}

TEST(SchedulerExpressions, Fingerprints) {
  auto [len, sha8] = scheduleTextFingerprint("abc");
  EXPECT_EQ(len, 3);
  // These are the leading digits of the well-known SHA-256 test value for "abc".
  EXPECT_EQ(sha8, "ba7816bf");
  auto [l, s] = scheduleTitleFields("abc");
  // Only the keys are compared here, as log searches depend on these names.
  EXPECT_EQ(l.key(), "title_len");
  EXPECT_EQ(s.key(), "title_sha8");
}

}  // namespace
}  // namespace tovarin::scheduler
