/*
 * Turns a free-text description into a schedule expression or a short title, with one chat call
 * for each, and holds the rules an expression must pass. parseNLToCron trims the model's answer,
 * lets the "AT:" and "@every" forms through and sends the rest to validateCronExpr. generateTitle
 * takes a similar path but meets failures with the cut description, so it has no error to return.
 * Both calls run under SchedCallContext, which sets bill source, ids and route. parseNLToCron does
 * not call normalizeCronExpr, so a six-field answer leaves it with six fields.
 */
#include "scheduler/expressions.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::scheduler {

namespace {

constexpr std::string_view kSchedulerModel = "tovarin-fast";
constexpr int kSchedulerMaxTokens = 80;
// Counted in runes, not bytes, so a Chinese title is not split inside a UTF-8 sequence. The prompt
// asks for at most 15 characters; an answer may overrun that by five before it is cut.
constexpr size_t kTitleMaxRunes = 20;

// The three answer forms named here are the ones parseNLToCron tells apart by prefix and field
// count, so a new or renamed form needs a matching branch there.
constexpr std::string_view kParserPrompt =
    "你是一个时间表达式解析器。请把用户用自然语言描述的时间，转换成以下三种格式之一：\n"
    "1. 周期性任务：标准 5 段 cron 表达式（分 时 日 月 周）；\n"
    "2. 一次性任务：AT:YYYY-MM-DDTHH:MM:SSZ（RFC 3339 绝对时间）；\n"
    "3. 间隔任务：@every <时长>，例如 @every 30m、@every 2h。\n"
    "\n"
    "规则：\n"
    "- 只输出表达式本身，不要输出任何其他文字。\n"
    "- cron 表达式必须指定确切的时间，禁止使用 \"* * * * *\" 和 \"0 * * * *\" 这样的通配组合。\n"
    "- 相对时间（例如 X 分钟后、X 小时后）要换算成绝对时间，用 AT: 格式输出。例如当前时间为 "
    "2026-07-25T10:45:00Z 时，\"5分钟后\" 输出 AT:2026-07-25T10:50:00Z。\n"
    "- 间隔（例如每 30 分钟、每 2 小时）输出 @every 30m 或 @every 2h。\n"
    "- 只有每天、每小时、每周这类周期性任务才使用 5 段 cron。\n"
    "\n"
    "示例：\n"
    "每天早上8点 → 0 8 * * *\n"
    "每周一上午9点 → 0 9 * * 1\n"
    "5分钟后提醒我（当前时间 2026-07-25T10:45:00Z）→ AT:2026-07-25T10:50:00Z\n"
    "每30分钟检查一次 → @every 30m\n"
    "每2小时同步 → @every 2h";

// The placeholders are filled in order, description first and schedule second. The text goes
// through fmt at run time, so a literal brace added here must be doubled or formatting throws.
constexpr std::string_view kTitlePromptFormat =
    "你是一个定时任务命名助手。根据以下任务描述和调度规则，生成一个简洁的中文标题（不超过 15 个字）。\n"
    "直接输出标题，不要引号、不要解释、不要标点。\n\n描述：{}\n调度：{}\n标题：";

// Trims white space, then every character of `cut` at both ends, then white space again.
std::string TrimAnswer(std::string_view text, std::string_view cut) {
  std::string s = TrimSpace(text);
  size_t b = s.find_first_not_of(cut);
  // Nothing but cut characters was left, so there is no first or last position to build the
  // substring from.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(cut);
  // The second trim takes the blanks that stood inside the marks: "` @every 30m `" loses its
  // backticks, then the blank at each end.
  return TrimSpace(std::string_view(s).substr(b, e - b + 1));
}

std::string CutTitle(std::string_view text) { return TruncateRunes(text, kTitleMaxRunes, "…"); }

std::string SchedID() { return "sched-" + std::to_string(Time::Now().UnixNano()); }

Context SchedCallContext(const Context& ctx) {
  return llmctx::WithRoute(schedLLMContext(ctx, "scheduler"), "scheduler");
}

}  // namespace

const Error& ErrNLParseFailed() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and does not depend on the order of static initialisation.
  static const Error kErr = Error::Sentinel("scheduler: NL parse failed");
  return kErr;
}

std::string normalizeCronExpr(std::string_view expr) {
  auto f = Fields(expr);
  // Fields splits on runs of white space, so "0  0  8 * * *" counts as six and becomes "0 8 * *
  // *", while a five-field text keeps even its double blanks.
  if (f.size() != 6) return std::string(expr);
  return Join(std::vector<std::string>(f.begin() + 1, f.end()), " ");
}

bool isWildcard(std::string_view field) { return field == "*" || field == "?" || HasPrefix(field, "*/"); }

Status validateCronExpr(std::string_view expr) {
  auto f = Fields(expr);
  if (f.size() != 5 && f.size() != 6) {
    return Fail(Errorf("invalid field count: got {}, expected 5-6", f.size()));
  }
  if (f.size() == 5 && isWildcard(f[0]) && isWildcard(f[1])) {
    return Fail(Errorf("rejected: all-wildcard cron {} would fire every minute", GoQuote(expr)));
  }
  // The leading seconds field shifts minute and hour to positions 1 and 2. "0 0 * * * *" passes
  // because its minute is fixed.
  if (f.size() == 6 && isWildcard(f[1]) && isWildcard(f[2])) {
    return Fail(Errorf("rejected: all-wildcard 6-field cron {} would fire every minute", GoQuote(expr)));
  }
  return Ok();
}

Context schedLLMContext(const Context& ctx, const std::string& source) {
  Context out = llmctx::WithBillSource(ctx, source);
  // Each id is filled on its own, so a caller that has only one of them keeps it and gets the
  // other generated.
  if (llmctx::RequestIDFromCtx(out).empty()) out = llmctx::WithRequestID(out, SchedID());
  if (llmctx::ConversationIDFromCtx(out).empty()) out = llmctx::WithConversationID(out, SchedID());
  return out;
}

Result<std::string> parseNLToCron(const Context& ctx, llm::ModelRouter* router, std::string_view description) {
  llm::ChatRequest req;
  req.model = std::string(kSchedulerModel);
  req.max_tokens = kSchedulerMaxTokens;
  req.messages.push_back({.role = "system", .content = std::string(kParserPrompt)});
  req.messages.push_back({.role = "user", .content = std::string(description)});
  auto resp = router->Chat(SchedCallContext(ctx), req);
  if (!resp) {
    // The router's error is quoted, not wrapped: only the sentinel is the cause.
    return Fail(Error::WithCauses(ErrNLParseFailed().message() + ": " + resp.error().message(), {ErrNLParseFailed()}));
  }
  std::string answer = TrimAnswer(resp->content, "`");
  if (answer.empty()) return Fail(Wrap(ErrNLParseFailed(), "LLM returned empty cron expression"));
  // This has to come before the cron check: "@every 30m" splits into two fields and would be
  // refused for its count. What follows the prefix is not examined, so the caller still has to
  // parse it.
  if (HasPrefix(answer, "AT:") || HasPrefix(answer, "@every")) return answer;
  if (auto st = validateCronExpr(answer); !st) {
    // Both errors are kept as causes, the sentinel first, so a caller can match the general
    // failure and still reach the rule that refused the answer.
    return Fail(Error::WithCauses(fmt::format("LLM returned unsafe cron expression {}: {}: {}", GoQuote(answer),
                                              ErrNLParseFailed().message(), st.error().message()),
                                  {ErrNLParseFailed(), st.error()}));
  }
  return answer;
}

std::string truncateTitleFallback(std::string_view description) {
  if (description.empty()) return "未命名任务";
  return CutTitle(description);
}

std::string generateTitle(const Context& ctx, llm::ModelRouter* router, std::string_view description,
                          std::string_view expression) {
  if (router == nullptr) return truncateTitleFallback(description);
  llm::ChatRequest req;
  req.model = std::string(kSchedulerModel);
  req.max_tokens = kSchedulerMaxTokens;
  req.messages.push_back({.role = "user", .content = fmt::format(fmt::runtime(kTitlePromptFormat), description, expression)});
  auto resp = router->Chat(SchedCallContext(ctx), req);
  // The error ends here as a warning in the log; the caller just receives the fallback title.
  if (!resp) {
    logging::L().Warn("scheduler: generate title failed, use fallback", {logging::Err(resp.error())});
    return truncateTitleFallback(description);
  }
  // Quotes are cut as well as backticks, in any mix. An answer made only of them becomes empty and
  // takes the fallback below.
  std::string title = TrimAnswer(resp->content, "`\"'");
  if (title.empty()) return truncateTitleFallback(description);
  return CutTitle(title);
}

std::pair<int64_t, std::string> scheduleTextFingerprint(std::string_view text) {
  // The length is in bytes, so a Chinese character usually counts as three.
  return {static_cast<int64_t>(text.size()), SHA8(text)};
}

std::pair<logging::Field, logging::Field> scheduleTitleFields(std::string_view title) {
  return {logging::TextLen("title", title), logging::TextSha8("title", title)};
}

std::pair<logging::Field, logging::Field> scheduleDescriptionFields(std::string_view description) {
  return {logging::TextLen("description", description), logging::TextSha8("description", description)};
}

}  // namespace tovarin::scheduler
