/*
 * Exposes two governance tools of an underlying runner and puts a gate in front of the
 * clarification tool. Execute compares the question with the user's own message and with word
 * lists; the first rule that matches turns the call into an error telling the model to go on with
 * defaults, otherwise the pass is recorded and the call forwarded. Passes are kept per
 * conversation under a mutex and limit repeated questions. Separate process-wide counters collect
 * the decisions of all runners for the log line and GateStats.
 */
#include "chat/handler/governance_runner.hpp"

#include <fmt/format.h>

#include <atomic>

#include "common/error.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::chat::handler {

namespace {

using Words = std::vector<std::string_view>;

// The intent lists are searched in the user's message, the askable lists in the model's question.
// The views point at string literals, so they stay valid for the whole run.
const Words& p1Intent() {
  static const Words w{"目标", "看板", "任务卡片", "拆成", "拆解", "跟踪", "整理"};
  return w;
}
const Words& p1Askable() {
  static const Words w{"目标名", "具体目标", "什么目标", "项目名", "时间范围", "截止",
                       "里程碑", "粒度",     "指标清单", "完成标准", "卡片归属"};
  return w;
}
const Words& p2Intent() {
  static const Words w{"月供", "等额本息", "房贷", "贷款", "还款", "首付"};
  return w;
}
// Used in both directions: in the question these words trigger the rule, in the user's message
// they switch it off because the rate was already given.
const Words& p2Askable() {
  static const Words w{"利率", "年化", "利息率", "年利率"};
  return w;
}
const Words& p4Intent() {
  static const Words w{"提醒", "通知", "发邮件", "邮件发送", "发到邮箱", "推送"};
  return w;
}
const Words& p4Askable() {
  static const Words w{"提醒内容", "什么内容", "渠道", "哪个邮箱", "邮箱地址", "文案风格", "发送到", "接收"};
  return w;
}
// Both this list and p5Search have to match the user's message: a search was wanted, but without
// the network.
const Words& p5Constraint() {
  static const Words w{"别联网", "不要联网", "无需联网", "不联网", "只在本地", "仅本地", "离线"};
  return w;
}
const Words& p5Search() {
  static const Words w{"搜", "检索", "调研", "查一下", "查查"};
  return w;
}
const Words& p5Askable() {
  static const Words w{"联网", "上网", "在线", "搜索", "怎么搜", "如何搜"};
  return w;
}
// A single one of these outweighs the weak and defaultable words, so the question gets past R1 and
// R2.
const Words& hardClarificationSignals() {
  static const Words w{"缺对象", "操作对象", "未指明对象", "指代", "先行词",
                       "互斥",   "二选一",   "选项冲突",   "目标冲突", "多个目标"};
  return w;
}
const Words& weakClarificationSignals() {
  static const Words w{"缺少必要参数", "缺少参数", "缺参数", "未指明"};
  return w;
}
const Words& defaultableParamSignals() {
  static const Words w{"利率", "汇率", "范围", "项目", "看板", "用哪个工具", "哪个工具", "单位", "阈值"};
  return w;
}

// The process-wide counters; the rule map only grows.
struct GateCounters {
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> pass{0};
  std::atomic<int64_t> reject{0};
  std::mutex rules_mu;
  // Counters are held by pointer and not erased, so one found under rules_mu can be incremented
  // after the lock is released.
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> rules;
};

GateCounters& counters() {
  static GateCounters* c = new GateCounters();  // never destroyed: read at any time
  return *c;
}

// A missing or non-string argument reads as empty text, which contains no signal word and thus
// leads to a rejection, not to an exception.
std::string textArg(const SortedJson& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// The decision line. The question itself quotes the user's data, so only
// its length and digest are written.
void gateLogClarification(std::string_view decision, const std::string& rule, const std::string& conv_id,
                          const std::string& question) {
  GateCounters& g = counters();
  // The increment gives every event its own number. The totals are read separately, so under
  // concurrent calls they need not add up to n.
  const int64_t n = ++g.events;
  int64_t total_pass = 0;
  int64_t total_reject = 0;
  if (decision == "pass") {
    total_pass = ++g.pass;
    total_reject = g.reject.load();
  } else {
    total_reject = ++g.reject;
    total_pass = g.pass.load();
    std::atomic<int64_t>* hits = nullptr;
    {
      std::lock_guard lock(g.rules_mu);
      auto& slot = g.rules[rule];
      if (!slot) slot = std::make_unique<std::atomic<int64_t>>(0);
      hits = slot.get();
    }
    ++*hits;
  }
  SortedJson line = SortedJson::object();
  line["decision"] = decision;
  line["rule"] = rule;
  line["conv_id"] = conv_id;
  line["question_len"] = static_cast<int64_t>(question.size());
  line["question_sha8"] = SHA256Hex(question).substr(0, 8);
  line["n"] = n;
  line["total_pass"] = total_pass;
  line["total_reject"] = total_reject;
  std::string text;
  try {
    // Invalid UTF-8, for instance in the conversation id, is replaced instead of making dump
    // throw.
    text = line.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  } catch (...) {
    return;  // counted already
  }
  logging::PlainLine("[GOV-GATE] clarify gate: " + text);
}

}  // namespace

const std::vector<std::string>& GovernanceTools() {
  static const std::vector<std::string> names{"ask_clarification", "task_control"};
  return names;
}

// A plain byte search without case folding, so callers lower the text first. An empty list matches
// nothing.
bool gateContainsAny(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Returns the first matching rule or an empty string. "房贷100万，月供多少" answered by a question about
// "利率" gives R0-2; had the user written "利率3.5%", the rate would be known and the rule would not
// apply.
std::string evalDefaultableByOriginal(std::string_view orig, std::string_view ask) {
  if (TrimSpace(orig).empty()) return "";
  if (gateContainsAny(orig, p1Intent()) && gateContainsAny(ask, p1Askable())) return "R0-1";
  if (gateContainsAny(orig, p2Intent()) && gateContainsAny(ask, p2Askable()) && !gateContainsAny(orig, p2Askable()) &&
      orig.find('%') == std::string_view::npos) {
    return "R0-2";
  }
  if (gateContainsAny(orig, p4Intent()) && gateContainsAny(ask, p4Askable())) return "R0-4";
  if (gateContainsAny(orig, p5Constraint()) && gateContainsAny(orig, p5Search()) && gateContainsAny(ask, p5Askable())) {
    return "R0-5";
  }
  return "";
}

GovernanceToolRunner::GovernanceToolRunner(std::shared_ptr<fc::ToolRunner> underlying, std::shared_ptr<Clock> clock)
    : underlying_(std::move(underlying)),
      allowed_(GovernanceTools().begin(), GovernanceTools().end()),
      clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<GovernanceToolRunner> NewGovernanceToolRunner(std::shared_ptr<fc::ToolRunner> underlying,
                                                              std::shared_ptr<Clock> clock) {
  return std::make_shared<GovernanceToolRunner>(std::move(underlying), std::move(clock));
}

// An empty result means the question may be asked. The order matters: what the user's message
// already settles is checked before the wording of the question, and the repeat limit comes last.
std::string GovernanceToolRunner::evaluateClarificationGate(const Context& ctx, const SortedJson& args) {
  const std::string ask = ToLower(textArg(args, "question") + " " + textArg(args, "context"));
  const std::string orig = ToLower(llmctx::UserMessageFromCtx(ctx));
  if (std::string rule = evalDefaultableByOriginal(orig, ask); !rule.empty()) return rule;
  const bool hard = gateContainsAny(ask, hardClarificationSignals());
  const bool weak = gateContainsAny(ask, weakClarificationSignals());
  if (!hard && !weak) return "R1";
  // "缺少参数：汇率" is weak and names something with a sensible default, so it gives R2. With "互斥" added
  // it would be hard and go on to the repeat check.
  if (!hard && weak && gateContainsAny(ask, defaultableParamSignals())) return "R2";
  const std::string conv = llmctx::ConversationIDFromCtx(ctx);
  if (!conv.empty()) {
    std::lock_guard lock(clarify_mu_);
    auto count = clarify_counts_.find(conv);
    auto last = clarify_last_at_.find(conv);
    // The window includes its end point, while recordClarificationPassed starts over strictly
    // after it, so the two agree at the boundary. Without a conversation id there is no repeat
    // limit.
    if (count != clarify_counts_.end() && count->second > 0 && last != clarify_last_at_.end() &&
        clock_->SteadyNow() - last->second <= clarificationRepeatWindow) {
      return "R3";
    }
  }
  return "";
}

// Called for passed questions only, so a rejected one does not open a repeat window. After an
// expired window the count restarts and becomes 1.
void GovernanceToolRunner::recordClarificationPassed(const Context& ctx) {
  const std::string conv = llmctx::ConversationIDFromCtx(ctx);
  if (conv.empty()) return;
  std::lock_guard lock(clarify_mu_);
  const SteadyTime now = clock_->SteadyNow();
  auto last = clarify_last_at_.find(conv);
  if (last == clarify_last_at_.end() || now - last->second > clarificationRepeatWindow) clarify_counts_[conv] = 0;
  ++clarify_counts_[conv];
  clarify_last_at_[conv] = now;
}

fc::ToolExecResult GovernanceToolRunner::Execute(const Context& ctx, const std::string& tool_name,
                                                 const SortedJson& args) {
  // Other tools get an empty result and do not reach the underlying runner.
  if (!underlying_ || !allowed_.contains(tool_name)) return {};
  if (tool_name == "ask_clarification") {
    const std::string rule = evaluateClarificationGate(ctx, args);
    const std::string conv = llmctx::ConversationIDFromCtx(ctx);
    if (!rule.empty()) {
      gateLogClarification("reject", rule, conv, textArg(args, "question"));
      // The result stays empty and success is true; the refusal, with its rule and the instruction
      // to go on, travels in err.
      return {.result = "",
              .success = true,
              .err = Error::New(fmt::format("本次澄清不成立，已被治理闸门禁止：命中规则 {}。请直接执行，缺失参数取最合理默认值，"
                                       "并在回复开头标注「按 X 理解执行」。",
                                       rule))};
    }
    // Recorded before forwarding, so the question counts towards R3 even if the underlying call
    // then fails.
    recordClarificationPassed(ctx);
    gateLogClarification("pass", "", conv, textArg(args, "question"));
  }
  return underlying_->Execute(ctx, tool_name, args);
}

std::vector<fc::ToolInfo> GovernanceToolRunner::ListToolDetails() {
  std::vector<fc::ToolInfo> out;
  fc::ToolDetailLister* lister = fc::AsToolDetailLister(underlying_.get());
  if (!lister) return out;
  // Filters by the same set as Execute, so a tool that is listed is also one that gets through.
  for (auto& info : lister->ListToolDetails()) {
    if (allowed_.contains(info.name)) out.push_back(std::move(info));
  }
  return out;
}

std::map<std::string, int64_t> GateStats() {
  GateCounters& g = counters();
  std::map<std::string, int64_t> out{{"events", g.events.load()}, {"pass", g.pass.load()}, {"reject", g.reject.load()}};
  // The lock covers the walk through the map, since another thread may be adding a rule. The three
  // totals above are read without it and may be from slightly different moments.
  std::lock_guard lock(g.rules_mu);
  for (const auto& [rule, hits] : g.rules) out["rule:" + rule] = hits->load();
  return out;
}

}  // namespace tovarin::chat::handler
