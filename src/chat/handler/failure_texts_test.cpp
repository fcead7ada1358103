/*
 * Pins the exact wording shown for failed model calls. Tables of raw messages go through the two
 * classifiers, and a handler without a database builds the full sentences while the test changes
 * the network state. The last test feeds in errors from a real net::Client, which ties the
 * client's wording to the fragments the classifier looks for: changing either side alone can break
 * it.
 */
#include "chat/handler/failure_texts.hpp"

#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "fixtures/fake_service.hpp"
#include "llm/agent/netstate.hpp"
#include "net/client.hpp"

namespace tovarin::chat::handler {
namespace {

constexpr std::string_view kNet = "请检查网络连接后重试。";
constexpr std::string_view kGeneric = "请重试；若持续失败，可在「模型管理」中切换其他模型。";

TEST(FailureTexts, ClassifyErrFacing) {
  struct Case {
    std::string message;
    std::string title;
    std::string hint;
  };
  // Several cases check precedence or cleaning and not just one rule. "status 429 rate limit" fits
  // the status rule and the rate-limit rule, and the earlier one answers. In "bad thing at  from"
  // the two blanks are right: the address between them is cut out, and trimming touches only the
  // ends of the text.
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\n", "", ""},
      // Rule 1 answers before any cleaning.
      {"dial tcp 10.0.0.8:443: connectex: No connection could be made", "连接被拒绝", std::string(kNet)},
      {"Post \"http://x\": context deadline exceeded (Client.Timeout exceeded)", "连接超时", std::string(kNet)},
      {"dial tcp: lookup api.x: no such host", "无法解析服务地址", std::string(kNet)},
      {"read: connection reset by peer", "连接中断", std::string(kNet)},
      {"unexpected EOF", "连接中断", std::string(kNet)},
      {"llm chat failed at round 3: status code: 503", "服务返回错误（HTTP 503）", "上游服务暂时不可用，请稍后重试。"},
      {"HTTP 401 invalid", "服务返回错误（HTTP 401）", "请在「模型管理」中检查该模型的密钥与权限配置。"},
      {"status 429 rate limit", "服务返回错误（HTTP 429）", "请求过于频繁，请稍后重试。"},
      {"服务端错误 404", "服务返回错误（HTTP 404）", "请在「模型管理」中确认模型名称，或切换其他模型。"},
      {"error 400 bad", "服务返回错误（HTTP 400）", "请调整提问后重试；若持续失败，可在「模型管理」中切换其他模型。"},
      // A four-digit number is no status code; 429 without a lead word is rule 6.
      {"error 4001 happened", "error 4001 happened", std::string(kGeneric)},
      {"429 rate limit reached", "请求过于频繁", "请稍后重试；若持续出现，可降低并发或切换其他模型。"},
      {"Unauthorized (401)", "模型服务认证失败（HTTP 401）", "请在「模型管理」中检查该模型的密钥配置。"},
      {"invalid api key", "模型服务认证失败", "请在「模型管理」中检查该模型的密钥配置。"},
      {"The model `x` does not exist", "所选模型不可用", "请在「模型管理」中确认模型名称，或切换其他模型。"},
      {"data_inspection_failed", "内容未通过上游安全审核", "请调整提问内容后重试。"},
      {"context_length_exceeded", "对话上下文超出模型上限", "请新建会话或缩短提问后重试。"},
      // The loop's noise prefix and addresses are cleaned away.
      {"fc_loop_stream: llm chat failed at round 2: context canceled", "context canceled", std::string(kGeneric)},
      {"openai adapter: bad thing at https://api.x/v1 from 10.1.2.3:8080", "bad thing at  from", std::string(kGeneric)},
      {"https://api.x/v1", "", ""},
  };
  for (const auto& c : cases) {
    auto [title, hint] = classifyErrFacing(c.message);
    EXPECT_EQ(title, c.title) << c.message;
    EXPECT_EQ(hint, c.hint) << c.message;
  }
}

// Most messages here hit a single rule. "rate limit, 503" hits two and shows that the rate-limit
// rule is asked before the one for an unavailable service.
TEST(FailureTexts, ReasonClauseFirstHitWins) {
  EXPECT_EQ(classifyLLMFailureReason(Error{}), "未生成最终回复");
  EXPECT_EQ(classifyLLMFailureReason(Error::New("HTTP 401 Unauthorized")), "因凭据失效未生成最终回复，请重新登录");
  EXPECT_EQ(classifyLLMFailureReason(Error::New("rate limit, 503")), "因请求过于频繁被限流，请稍后重试");
  EXPECT_EQ(classifyLLMFailureReason(Error::New("i/o timeout")), "因响应超时未生成最终回复");
  EXPECT_EQ(classifyLLMFailureReason(Error::New("service unavailable")), "因模型服务暂不可用未生成最终回复");
  EXPECT_EQ(classifyLLMFailureReason(Error::New("boom")), "因模型服务调用失败未生成最终回复");
}

TEST(FailureTexts, UserTextWithLocalAndOfflineState) {
  // The network state belongs to the process, not to the handler, so it is reset here against
  // leftovers and again at the end for the tests that follow.
  llm::agent::testing::ResetNetState();
  // Building these texts touches neither a database nor a model, so empty dependencies are enough.
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  EXPECT_EQ(h->offlineAwareErrContent(true, Error{}),
            "本地模型调用失败。请检查「模型管理」中本地模型端点是否可用后重试，或联网后使用远端模型。");
  EXPECT_EQ(h->offlineAwareErrContent(false, Error::New("connection refused")),
            "对话调用失败（连接被拒绝）。请检查网络连接后重试。");
  // Three failed probes must bring the offline state; the ASSERT stops the test if they do not,
  // since the texts after it depend on that state.
  for (int i = 0; i < 3; ++i) llm::agent::MarkNetProbeResult(false);
  ASSERT_TRUE(llm::agent::IsNetOffline());
  // An ok error has neither title nor hint, so the sentence has no brackets and goes straight to
  // the general request to retry. With no local model set, the advice is to add one.
  EXPECT_EQ(h->offlineAwareErrContent(false, Error{}),
            "对话调用失败，请重试。 当前处于离线状态：远端模型端点不可达，且未配置可用的本地模型。请在联网后重试，或在「模型"
            "管理」中添加类型为本地（local）的 OpenAI 兼容模型。");
  // With a local model set, the offline part changes from adding one to checking its
  // configuration.
  llm::agent::SetLocalFallbackModel("qwen-local");
  EXPECT_TRUE(h->offlineAwareErrContent(false, Error{}).ends_with(
      " 当前处于离线状态：远端模型端点不可达。请联网后重试，或检查「模型管理」中的本地模型配置。"));
  // The offline state plays no part in the local model's own failure.
  EXPECT_TRUE(h->offlineAwareErrContent(true, Error{}).starts_with("本地模型调用失败。"));
  // The first two calls decide by comparing with the fallback name set above; the third is true
  // although "remote" is not that name, because the fallback was tried.
  EXPECT_TRUE(actualTargetIsLocal(false, "qwen-local"));
  EXPECT_FALSE(actualTargetIsLocal(false, "remote"));
  EXPECT_TRUE(actualTargetIsLocal(true, "remote"));
  EXPECT_EQ(h->offlineFallbackSwitch("remote", "qwen-local", "called_failed"), "qwen-local");
  // An ASSERT, because the next line dereferences the record.
  ASSERT_TRUE(llm::agent::LastOfflineFallback());
  EXPECT_EQ(llm::agent::LastOfflineFallback()->trigger, "called_failed");
  llm::agent::testing::ResetNetState();
}

// The real client's own failures read as the user texts say.
TEST(FailureTexts, RealClientFailures) {
  net::Client client;
  int port = 0;
  {
    // The service is started only to obtain a port and is destroyed at the end of the block. The
    // port number outlives it, so the request below goes to a port where the connection is
    // refused.
    fixtures::FakeService closed;
    port = closed.Port();
  }  // nobody listens there any more
  auto refused = client.Do(Context(), {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused);
  // The raw message is printed on failure, which shows at once whether the client's wording has
  // moved away from the fragments.
  EXPECT_EQ(classifyErrFacing(refused.error().message()).first, "连接被拒绝") << refused.error().message();

  fixtures::FakeService slow;
  // The reply never finishes, so the client's own limit of 100 ms has to end the request, and its
  // error must contain "timeout" or "deadline exceeded".
  slow.On("GET", "/", fixtures::Reply{.status = 200, .body = "late", .never_finish = true});
  net::ClientRequest req{.method = "GET", .url = slow.URL() + "/"};
  req.timeout = std::chrono::milliseconds(100);
  auto timed_out = client.Do(Context(), req);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(classifyErrFacing(timed_out.error().message()).first, "连接超时") << timed_out.error().message();
}

}  // namespace
}  // namespace tovarin::chat::handler
