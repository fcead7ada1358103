/*
 * Asks a small model for a verdict on an answer and reads the verdict from its reply. Judge builds
 * the request from the fixed prompt and the case text, then runs the router call while a watcher
 * task sleeps for the time limit on the judge's clock. The two meet in a shared flag and the
 * call's cancel function. parseJudgeResult then copes with replies that are fenced or are no JSON
 * at all.
 */
#include "llm/judge.hpp"

#include <atomic>
#include <utility>

#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::llm {

namespace {

constexpr std::string_view kFence = "```";

}  // namespace

NewAPIJudge::NewAPIJudge(std::shared_ptr<ModelRouter> router, std::shared_ptr<Clock> clock)
    : router_(std::move(router)), clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<NewAPIJudge> NewNewAPIJudge(std::shared_ptr<ModelRouter> router, std::shared_ptr<Clock> clock) {
  return std::make_shared<NewAPIJudge>(std::move(router), std::move(clock));
}

const std::string& judgePrompt() {
  static const std::string prompt =
      "你是一个幻觉检测裁判。根据用户问题、检索上下文和 AI 回答，判断回答是否存在幻觉（与上下文矛盾或编造事实）。\n"
      "\n"
      "判断标准：\n"
      "- 回答与检索上下文矛盾 → 幻觉\n"
      "- 回答编造上下文中不存在的事实 → 幻觉\n"
      "- 回答与常识明显矛盾（如 1+1=3）→ 幻觉\n"
      "- 回答基于上下文合理推理 → 非幻觉\n"
      "- 无检索上下文时，仅判断是否与常识矛盾\n"
      "\n"
      "只返回 JSON: {\"hallucination\": true/false, \"reason\": \"简短原因（≤50字）\"}";
  return prompt;
}

std::string judgeCaseText(std::string_view query, const std::vector<std::string>& contexts, std::string_view answer) {
  std::string out = "【用户问题】\n";
  out.append(query);
  out.append("\n\n【检索上下文】\n");
  if (contexts.empty()) {
    out.append("（无检索上下文）");
  } else {
    for (size_t i = 0; i < contexts.size(); ++i) {
      out.append(std::to_string(i + 1)).append(". ").append(contexts[i]).append("\n");
    }
  }
  out.append("\n【AI 回答】\n");
  out.append(answer);
  out.append("\n\n请判断回答是否存在幻觉，只返回 JSON。");
  return out;
}

chat::JudgeResult parseJudgeResult(std::string_view reply) {
  std::string text = TrimSpace(reply);
  if (text.size() >= kFence.size() && HasPrefix(text, kFence)) {
    // The whole opening line goes, and with it a language tag such as json after the fence. A
    // reply that is only the fence has no line break; it is taken as the closing fence below and
    // ends up empty.
    if (size_t nl = text.find('\n'); nl != std::string::npos && nl > 0) text.erase(0, nl + 1);
    text = TrimSpace(text);
    // More than 2 characters means at least the 3 of the fence, so the subtraction cannot wrap
    // around.
    if (text.size() > 2 && HasSuffix(text, kFence)) text.resize(text.size() - kFence.size());
    text = TrimSpace(text);
  }
  auto decoded = FromJsonText<chat::JudgeResult>(text);
  if (!decoded) {
    // The word may stand anywhere and in any case, so "The answer is TRUE to the context." gives
    // the fallback verdict, while a reply without it gives the empty one.
    if (Contains(ToLower(text), "true"))
      return chat::JudgeResult{.hallucination = true, .reason = "解析失败，兜底判定为幻觉"};
    return {};
  }
  return *decoded;
}

Result<chat::JudgeResult> NewAPIJudge::Judge(const Context& ctx, const std::string& query,
                                             const std::vector<std::string>& contexts, const std::string& answer) {
  if (!router_) return chat::JudgeResult{};
  ChatRequest req;
  req.model = "tovarin-fast";
  req.messages = {ChatMessage{.role = "system", .content = judgePrompt()},
                  ChatMessage{.role = "user", .content = judgeCaseText(query, contexts, answer)}};
  req.max_tokens = judgeMaxTokens;
  req.source = "system:judge";

  // The limit runs on the injected clock: a watcher ends the call's context
  // when it passes, and an answer that still arrives afterwards is ignored.
  auto [call_ctx, cancel] = WithCancel(llmctx::WithRoute(ctx, "judge"));
  CancelGuard cancel_guard(cancel);
  auto late = std::make_shared<std::atomic<bool>>(false);
  TaskGroup limit("judge-limit");
  // The captures are copies and shared pointers, so the watcher refers to nothing in this call's
  // frame.
  auto started = limit.Go("judge-limit", [clock = clock_, late, cancel](const Context& watch) {
    if (!clock->Sleep(watch, judgeTimeout)) {
      // The flag is set before the cancel, so when the router returns because of the cancel, the
      // check after the call already sees it.
      late->store(true);
      cancel();
    }
  });
  // Without its limit the call could hold the chat turn indefinitely.
  if (!started) return chat::JudgeResult{};
  auto resp = router_->Chat(call_ctx, req);
  (void)limit.Stop(std::chrono::seconds(5));
  if (!resp || late->load()) return chat::JudgeResult{};
  return parseJudgeResult(resp->content);
}

}  // namespace tovarin::llm
