/*
 * Gives a function-calling run its text and record handling: closing text for empty answers,
 * reading of native calls, a prompt that teaches a text format for calls, and grading of
 * decomposition plans. Some functions depend on each other's wording: the prompt teaches the same
 * two markers that StripToolCalls removes, and IsSyntheticSummary recognises the openings that
 * synthesizeCompletionContent writes, so these pairs must change together. Tables and patterns are
 * built on first use and then shared; no other state lasts between calls. Input that cannot be
 * read leads to an empty value or a default instead of an error.
 */
#include "fc/loop_helpers.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "fc/arg_decoder.hpp"
#include "fc/text_tool_calls.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {

namespace {
constexpr std::string_view kToolCallOpen = "[TOOL_CALL]";
constexpr std::string_view kToolCallClose = "[/TOOL_CALL]";
// Counted in bytes, not characters, so Chinese text reaches the limit after about 66 characters.
// The "..." comes on top of it.
constexpr size_t kSummaryResultBytes = 200;
constexpr size_t kMaxToolCallIDChars = 64;

// Accepts ASCII only, which is what lets normalizeToolCallID narrow an accepted character to one
// char without loss.
bool IsIDChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' || r == '-';
}
}  // namespace

// ---- answers --------------------------------------------------------------------------

const std::vector<std::string_view>& fcLoopPlaceholders() {
  // The last two entries differ only in their brackets, ASCII against full-width. The comparison
  // is exact, so each form needs its own entry.
  static const std::vector<std::string_view> kTexts = {"(工具无输出)", "(正在执行任务...)", "(正在调用工具...)",
                                                       "(工具调用未返回内容)", "（工具调用未返回内容）"};
  return kTexts;
}

bool isFCLoopPlaceholder(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  for (auto p : fcLoopPlaceholders()) {
    if (trimmed == p) return true;
  }
  return false;
}

std::string synthesizeCompletionContent(std::string_view content, const std::vector<ToolCallRec>& calls) {
  std::string trimmed = TrimSpace(content);
  if (!trimmed.empty() && !isFCLoopPlaceholder(trimmed)) {
    // Tagged blocks go first, so the plain-text pass sees only what was written outside them.
    return StripPlainTextToolCalls(StripToolCalls(trimmed));
  }
  // With no calls there is nothing to summarise: an empty answer stays empty and a placeholder
  // comes back trimmed but otherwise unchanged.
  if (calls.empty()) return trimmed;
  const ToolCallRec& last = calls.back();
  // Only the last call's result is looked at. If it is empty, the summary lists tool names, even
  // when earlier calls did return output.
  if (!last.result.empty()) {
    std::string result = last.result;
    if (result.size() > kSummaryResultBytes) result = CutBytes(result, kSummaryResultBytes) + "...";
    return fmt::format("已完成 {} 次工具调用，最后一次工具 {} 的输出：{}", calls.size(), last.name, result);
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& c : calls) {
    // The set only filters repeats while the vector keeps the order of first use. Calls A, B, A
    // give the names "A, B", but the count in the text is still 3.
    if (seen.insert(c.name).second) names.push_back(c.name);
  }
  return fmt::format("已通过 {} 次工具调用完成以下操作：{}", calls.size(), Join(names, ", "));
}

bool IsSyntheticSummary(std::string_view content) {
  std::string s = TrimSpace(content);
  if (s.empty()) return false;
  // This prefix and the next mirror the two formats in synthesizeCompletionContent, including the
  // space before the number. Without that space the text is not recognised.
  if (HasPrefix(s, "已完成 ") && Contains(s, "次工具调用")) return true;
  if (HasPrefix(s, "已通过 ") && Contains(s, "次工具调用")) return true;
  if (Contains(s, "❌") && Contains(s, "失败")) return true;
  // Interception wording counts only if the text claims no completion anywhere. An answer that
  // mentions an interception but also says "已完成" is treated as an ordinary one.
  if ((Contains(s, "安全策略拦截") || Contains(s, "拦截说明")) && !Contains(s, "已完成") && !Contains(s, "已通过"))
    return true;
  return false;
}

bool ModelSupportsNativeFC(const std::string& model, const ModelRouter* catalogue) {
  if (catalogue == nullptr) {
    logging::PlainLinef("[FC-DEBUG] modelSupportsNativeFC({})=false (router nil)", model);
    return false;
  }
  auto entry = catalogue->Lookup(model);
  if (!entry) {
    logging::PlainLinef("[FC-DEBUG] modelSupportsNativeFC({})=false (lookup miss)", model);
    return false;
  }
  for (const auto& cap : entry->capabilities) {
    // The comparison is case-sensitive, and the first matching capability in the entry's order is
    // the one logged.
    if (cap == kCapNativeFC || cap == kCapFunctionCalling) {
      logging::PlainLinef("[FC-DEBUG] modelSupportsNativeFC({})=true (cap={})", model, cap);
      return true;
    }
  }
  logging::PlainLinef("[FC-DEBUG] modelSupportsNativeFC({})=false (caps=[{}])", model, Join(entry->capabilities, " "));
  return false;
}

std::vector<ParsedToolCall> parseFCToolCalls(const std::vector<FCToolCall>& calls) {
  std::vector<ParsedToolCall> out;
  for (const auto& call : calls) {
    // Nameless calls are dropped, so the output can be shorter than the input and positions in the
    // two lists need not match.
    if (call.function.name.empty()) continue;
    // Starting from an empty object means the call can still be passed on when its argument text
    // is empty or fails to decode.
    ParsedToolCall parsed{.name = call.function.name, .arguments = SortedJson::object()};
    if (!call.function.arguments.empty()) {
      auto decoded = DecodeArgumentObject(call.function.arguments, "tool call arguments");
      if (decoded) {
        parsed.arguments = *std::move(decoded);
      } else {
        logging::L().Debug("工具调用参数无法解析，按空参数执行",
                           {logging::F("tool", call.function.name), logging::TextLen("args", call.function.arguments),
                            logging::TextSha8("args", call.function.arguments)});
      }
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

std::string StripToolCalls(std::string_view content) {
  std::string s(content);
  for (;;) {
    // Each pass searches again from the start, so a marker formed when the text on both sides of a
    // removed block joins up is found too. The loop ends because every pass shortens the text or
    // leaves.
    size_t open = s.find(kToolCallOpen);
    if (open == std::string::npos) break;
    size_t close = s.find(kToolCallClose, open + kToolCallOpen.size());
    if (close == std::string::npos) {
      s.resize(open);
      break;
    }
    // The length covers both markers and what lies between. For "a [TOOL_CALL]x[/TOOL_CALL] b",
    // open is 2 and close is 14, so 14 + 12 - 2 = 24 bytes go and both surrounding spaces stay.
    s.erase(open, close + kToolCallClose.size() - open);
  }
  return TrimSpace(s);
}

std::vector<ToolInfo> fcToolDefsToToolInfos(const std::vector<FCToolDef>& defs) {
  std::vector<ToolInfo> out;
  out.reserve(defs.size());
  for (const auto& d : defs) {
    out.push_back(ToolInfo{
        .name = d.function.name, .description = d.function.description, .input_schema = d.function.parameters});
  }
  return out;
}

std::string injectToolGuidanceDetailed(std::string_view prompt, const std::vector<ToolInfo>& tools) {
  std::string b;
  b += "你是一个会调用工具的智能助手。遇到计算、时间、正则表达式、JSON、编码解码、随机数、文件、搜索或命令类的请求，"
       "绝不能自己作答，必须调用工具。\n";
  b += "\n";
  b += "⚠️ 重要规则：\n";
  b += "1. 把用户给出的数据原样传给工具，不得改动、替换、打码或编造（例如不得把用户的邮箱地址换成别的地址）。\n";
  b += "2. 拿到工具结果后，如果多步任务还有步骤没完成，继续调用工具，直到每一步都完成后再用自然语言回答。\n";
  // Markers are filled in from the constants, which keeps the taught format equal to the one
  // StripToolCalls looks for.
  b += fmt::format("3. 最终回答中不得出现 {} 标签。\n", kToolCallOpen);
  b += "4. 每次回复只调用一个工具，等上一个工具的结果返回后再调用下一个。\n";
  b += "\n";
  b += "=== 工具列表 ===\n";
  for (const auto& t : tools) {
    b += fmt::format("【{}】{}\n", t.name, t.description);
    // A tool without a usable schema keeps its name and description line and merely lists no
    // parameters.
    if (!t.input_schema.is_object()) continue;
    auto props = t.input_schema.find("properties");
    if (props == t.input_schema.end() || !props->is_object()) continue;
    std::set<std::string> required;
    if (auto req = t.input_schema.find("required"); req != t.input_schema.end() && req->is_array()) {
      for (const auto& r : *req) {
        // Entries of "required" that are not strings are ignored, because they cannot name a
        // property.
        if (r.is_string()) required.insert(r.get<std::string>());
      }
    }
    for (auto it = props->begin(); it != props->end(); ++it) {
      if (!it.value().is_object()) continue;
      std::string desc;
      if (auto d = it.value().find("description"); d != it.value().end() && d->is_string())
        desc = d->get<std::string>();
      b += fmt::format("    {}{}: {}\n", it.key(), required.count(it.key()) ? "*" : "", desc);
    }
  }
  b += "\n";
  b += "=== 调用格式 ===\n";
  b += fmt::format("调用工具时，你的回复必须以 {} 开头，以 {} 结尾，中间是JSON：\n", kToolCallOpen, kToolCallClose);
  b += fmt::format("{}\n", kToolCallOpen);
  b += "{\"name\": \"工具名\", \"arguments\": {\"参数\": \"值\"}}\n";
  b += fmt::format("{}\n", kToolCallClose);
  b += "\n";
  b += "=== 示例 ===\n";
  b += "用户：123乘以456等于多少？\n";
  // Doubled braces are fmt escapes for single ones; a lone brace here would be read as a
  // replacement field.
  b += fmt::format("助手：{}{{\"name\": \"calculator\", \"arguments\": {{\"expression\": \"123*456\"}}}}{}\n",
                   kToolCallOpen, kToolCallClose);
  b += "\n";
  b += "用户：从文本中提取所有邮箱\n";
  // Two layers of escaping apply: the four backslashes reach the model as two, which JSON decodes
  // to the single one the regular expression needs, and {{2,}} prints as {2,}.
  b += fmt::format(
      "助手：{}{{\"name\": \"regex_match\", \"arguments\": {{\"pattern\": "
      "\"[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\\\.[a-zA-Z]{{2,}}\", \"text\": \"...\"}}}}{}\n",
      kToolCallOpen, kToolCallClose);
  b += "\n";
  b += "=== 对话内容 ===\n";
  b += prompt;
  b += "\n";
  b += "\n";
  b += "=== ⚠️ 强制提醒 ⚠️ ===\n";
  b += "上面用户的问题如果涉及计算/时间/正则/JSON/编解码/随机数/文件/搜索/命令，你必须调用工具，不能自己计算！\n";
  b += fmt::format("现在立即输出 {}{{...}}{} 调用合适的工具，不要输出其他任何内容！\n", kToolCallOpen, kToolCallClose);
  return b;
}

// ---- progress reports -----------------------------------------------------------------

std::vector<ProgressMessage> extractProgressMessages(std::string_view tool_result) {
  std::string trimmed = TrimSpace(tool_result);
  // A cheap test that spares ordinary text results the JSON decoding.
  if (!HasPrefix(trimmed, "{")) return {};
  auto decoded = DecodeJsonText(trimmed, "progress report");
  if (!decoded || !decoded->is_object()) return {};
  auto it = decoded->find("progress");
  if (it == decoded->end() || it->is_null()) return {};
  // The list is converted as a whole; if that fails, no report is returned.
  auto reports = FromJson<std::vector<ProgressMessage>>(ToOrdered(*it));
  if (!reports) return {};
  return *std::move(reports);
}

std::vector<FCMessage> buildProgressInjectionMessages(const std::vector<ProgressMessage>& reports) {
  std::vector<FCMessage> out;
  out.reserve(reports.size());
  for (const auto& r : reports) {
    // The task id is left out of the message, so title and status are what tell the reports apart.
    out.push_back(
        FCMessage{.role = "system", .content = fmt::format("[子任务进度] [{}] {}\n{}", r.title, r.status, r.content)});
  }
  return out;
}

// ---- ids ------------------------------------------------------------------------------

std::string normalizeToolCallID(std::string_view id) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < id.size() && chars < kMaxToolCallIDChars) {
    size_t start = i;
    char32_t r = DecodeRune(id, i);
    if (i == start) ++i;  // never stall on a bad byte
    // One character gives exactly one byte whatever its UTF-8 length, so the 64-character limit
    // also bounds the result's bytes. Different ids can end up equal: "a.b" and "a:b" both become
    // "a_b".
    out += IsIDChar(r) ? static_cast<char>(r) : '_';
    ++chars;
  }
  return out;
}

// ---- plans ----------------------------------------------------------------------------

bool detectCrossDomainDependencies(const std::vector<SubTask>& tasks) {
  for (const auto& t : tasks) {
    if (!t.dependencies.empty()) return true;
  }
  // For exactly two tasks, two different non-empty assignees count as a dependency even when none
  // is declared. Larger plans need a declared one.
  if (tasks.size() == 2) {
    const auto& a = tasks[0].assignee;
    const auto& b = tasks[1].assignee;
    return !a.empty() && !b.empty() && a != b;
  }
  return false;
}

ComplexityScore ScoreComplexity(const DecompositionPlan* plan) {
  const std::string simple(kComplexitySimple);
  const std::string complex(kComplexityComplex);
  // These initialisers are positional (level, node count, dependency flag, reason), so reordering
  // the fields of ComplexityScore would break them.
  if (plan == nullptr) return {simple, 0, false, "plan 为 nil，降级 simple"};
  const auto& tasks = plan->tasks;
  if (tasks.empty()) return {simple, 0, false, "plan 无子任务，降级 simple"};
  if (tasks.size() == 1) return {simple, 1, false, "单任务，不走 DAG（simple）"};
  bool deps = detectCrossDomainDependencies(tasks);
  // Three or more tasks are complex with or without dependencies; here deps only fills the flag.
  // For two tasks it decides the level.
  if (tasks.size() >= 3) {
    return {complex, static_cast<int64_t>(tasks.size()), deps, "3+ 个子任务，归 complex（并行子智能体）"};
  }
  if (deps) return {complex, 2, true, "2 个子任务且存在跨任务依赖，归 complex"};
  return {simple, 2, false, "2 个子任务无跨任务依赖，归 simple"};
}

// ---- start-up values ------------------------------------------------------------------

const std::set<std::string>& fcWrapUpExcludedTools() {
  static const std::set<std::string> kTools = {"web_search", "web_fetch"};
  return kTools;
}

const std::vector<Regex>& multiStepPatterns() {
  static const std::vector<Regex> kPatterns = [] {
    std::vector<Regex> v;
    // Callers can address the patterns by index, so their order matters as well as their content.
    v.emplace_back(R"((?i)第\s*[一二三四五六七八九十\d]+\s*步)");
    v.emplace_back(R"((?i)步骤\s*\d+)");
    v.emplace_back(R"((?i)\bstep\s*\d+)");
    v.emplace_back(R"((?i)先.{0,40}(然后|再).{0,40}(最后|最终))");
    v.emplace_back(R"((?i)\bfirst\b.{0,80}\bthen\b.{0,80}\b(finally|lastly)\b)");
    // The m flag lets ^ match at every line start and [\s\S]* crosses line breaks, so two numbered
    // items are needed. The numbers themselves are not compared.
    v.emplace_back(R"((?im)^\s*\d+[.、)]\s*\S+[\s\S]*^\s*\d+[.、)]\s*\S+)");
    v.emplace_back(R"((?im)^\s*[-*]\s+\S+[\s\S]*^\s*[-*]\s+\S+)");
    v.emplace_back(R"((?i)(首先|其次|接着|随后).{0,80}(最后|最终))");
    return v;
  }();
  return kPatterns;
}

const Regex& emailPattern() {
  // Unanchored, so it finds an address inside longer text. The part after the final dot needs at
  // least two letters.
  static const Regex kRe(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})");
  return kRe;
}

const Regex& mobilePattern() {
  // Eleven digits: 1, then 3 to 9, then nine more. The word boundaries keep it from matching
  // inside a longer run of digits.
  static const Regex kRe(R"(\b1[3-9]\d{9}\b)");
  return kRe;
}

const Regex& idCardPattern() {
  // Tests the shape alone, 17 digits and then a digit or X; the last character is not checked
  // against the others.
  static const Regex kRe(R"(\b\d{17}[\dXx]\b)");
  return kRe;
}

}  // namespace tovarin::fc
