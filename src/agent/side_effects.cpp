/*
 * Judges tool calls by name and arguments, and an answer's wording by the completion verbs in it.
 * Tool names are normalized before any lookup, because the tables hold bare lower-case names. On
 * the answer side everything starts from the verb pattern: the end of each match is where the
 * claimed object or clause begins. From there one route picks which row count must be above zero,
 * and the other collects file paths for the caller to check.
 */
#include "agent/side_effects.hpp"

#include <algorithm>
#include <array>

#include "agent/worker_config.hpp"
#include "common/text.hpp"

namespace tovarin::agent {

namespace {

// "file" is absent because its effect depends on the action argument, which is looked at before
// this table. Keep the array size equal to the number of entries: a spare slot would be an empty
// name and match an empty tool name.
constexpr std::array<std::string_view, 20> kWriteCapableTools = {
    "bash",         "mkdir",         "shell",       "bash_exec",      "copy_file",   "edit_file",   "file_copy",
    "file_edit",    "file_move",     "move_file",   "file_write",     "write_file",  "python_exec", "run_command",
    "delete_file",  "file_append",   "file_delete", "execute_code",   "execute_command", "create_directory"};
constexpr std::array<std::string_view, 5> kFileWriterTools = {"edit_file", "file_edit", "file_write", "write_file",
                                                              "file_append"};
// Prefixes let variants through, so "file_write_v2" counts as a writer; "file_append" has no
// prefix here and must match exactly.
constexpr std::array<std::string_view, 4> kWriterPrefixes = {"file_write", "write_file", "edit_file", "file_edit"};

constexpr size_t kClaimObjectRunes = 12;
// Counted in bytes, unlike the object limit above, so a clause of three-byte Chinese characters
// holds only about 42 of them.
constexpr size_t kClaimClauseBytes = 128;

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool writerPrefixed(std::string_view n) {
  return std::any_of(kWriterPrefixes.begin(), kWriterPrefixes.end(), [n](std::string_view p) { return HasPrefix(n, p); });
}

// The flag alone is not enough: a call marked as successful that carries an error text counts as
// failed.
bool succeeded(const fc::ToolCallRec& c) { return c.success && c.error.empty(); }

// The claim's object: up to the first blank or stop mark, at most 12 code points.
std::string claimObject(std::string_view rest) {
  static const std::u32string kStops = U"。，、；：！？,.;:!()（）";
  std::string out;
  size_t i = 0;
  for (size_t runes = 0; i < rest.size() && runes < kClaimObjectRunes; ++runes) {
    const size_t start = i;
    // DecodeRune moves i past the character, so start to i are its bytes and whole characters are
    // copied.
    const char32_t r = DecodeRune(rest, i);
    if (IsSpaceRune(r) || kStops.find(r) != std::u32string::npos) break;
    out.append(rest.substr(start, i - start));
  }
  return out;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [s](std::string_view w) { return Contains(s, w); });
}

}  // namespace

const Regex& claimPattern() {
  // "已" must stand directly before a listed verb, so "已完成" and "写了" are no claims.
  static const Regex re("已(创建|建立|新建|生成|写入|更新|修改|调整|添加|增加|设置|保存|记录)");
  return re;
}

const Regex& claimedPathPattern() {
  // The first character must be a word character, so in "./b.txt" the match starts at "b".
  static const Regex re(R"((?i)[\w][\w./\\-]{0,128}\.(md|txt|py|json|log|html|htm|csv|yaml|yml|sh|xml|conf|ini|toml))");
  return re;
}

std::string normalizeToolName(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  // Prefixes are cut after lower-casing, so "TOVARIN__MCP__write_file" becomes "write_file". The
  // order is fixed: behind a leading "mcp__", a "tovarin__" stays.
  n = TrimPrefix(n, "tovarin__");
  return TrimPrefix(n, "mcp__");
}

std::string fileActionOf(const SortedJson& args) {
  if (args.is_object()) {
    if (auto it = args.find("action"); it != args.end() && it->is_string()) {
      std::string a = TrimSpace(it->get<std::string>());
      if (!a.empty()) return ToLower(a);
    }
  }
  // A missing or blank action, or arguments that are not an object, count as a read and so not as
  // a write.
  return "read";
}

bool ToolWriteCapable(std::string_view name, const SortedJson& args) {
  const std::string n = normalizeToolName(name);
  if (n == "file") return sideEffectActions().contains(fileActionOf(args));
  return oneOf(kWriteCapableTools, n) || writerPrefixed(n);
}

bool ToolFileWriter(std::string_view name, const SortedJson& args) {
  const std::string n = normalizeToolName(name);
  // Narrower than the set used for write capability: a "delete" changes the workspace but leaves
  // no file to deliver.
  if (n == "file") return writeActions().contains(fileActionOf(args));
  return oneOf(kFileWriterTools, n) || writerPrefixed(n);
}

ToolCallStats StatsOfToolCalls(const std::vector<fc::ToolCallRec>& calls) {
  ToolCallStats s;
  s.Total = static_cast<int64_t>(calls.size());
  for (const auto& c : calls) {
    if (ToolWriteCapable(c.name, c.args)) {
      ++s.Writes;
      if (succeeded(c)) ++s.WritesOK;
    }
    // Looks at the flag only, so a call with success set and an error text raises AnySuccess but
    // not WritesOK.
    if (c.success) s.AnySuccess = true;
  }
  return s;
}

std::vector<std::string> WrittenFilesFromToolCalls(const std::vector<fc::ToolCallRec>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (!succeeded(c) || !ToolFileWriter(c.name, c.args)) continue;
    std::string p = toolCallPathArg(c.args);
    // Paths are compared as trimmed text without further normalizing, so "a.md" and "./a.md" stay
    // two entries.
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

std::string toolCallPathArg(const SortedJson& args) {
  if (!args.is_object()) return "";
  // The order is the priority, and a blank value falls through: an empty "path" with "filename"
  // set to "d.md" gives "d.md".
  for (const char* key : {"path", "file_path", "filename", "file"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string p = TrimSpace(it->get<std::string>());
    if (!p.empty()) return p;
  }
  return "";
}

std::pair<bool, std::string> claimSideEffectCheck(std::string_view answer, const taskSideEffectCounts& counts) {
  // Each claim is judged by itself, and the counts are not used up. In "已创建看板卡片，并已写入文件 a.md" with
  // one kanban row, the first claim holds; the second needs an artifact row and triggers the
  // warning.
  for (const auto& [start, end] : claimPattern().FindAllIndex(answer)) {
    (void)start;
    const std::string object = claimObject(answer.substr(end));
    bool holds;
    // The first matching group decides, so an object that mentions both a kanban and a goal is
    // held against the kanban count alone.
    if (containsAny(object, {"看板", "便签"})) {
      holds = counts.Kanban > 0;
    } else if (Contains(object, "目标")) {
      holds = counts.Goal > 0;
    } else if (containsAny(object, {"文件", "脚本", "报告", "文档", "目录", "路径", "代码", ".md", ".py", ".txt", ".json",
                                    ".log", ".html"})) {
      holds = counts.Artifact > 0;
    } else {
      // An object of no known kind is given the benefit of the doubt: a row in any table supports
      // it.
      holds = counts.Kanban > 0 || counts.Goal > 0 || counts.Artifact > 0;
    }
    if (!holds) return {true, std::string(kClaimCheckWarning)};
  }
  return {false, ""};
}

std::pair<bool, std::string> ClaimSideEffectCheck(std::string_view answer, int64_t kanban, int64_t goal,
                                                  int64_t artifact) {
  return claimSideEffectCheck(answer, taskSideEffectCounts{kanban, goal, artifact});
}

std::vector<std::string> sandboxFileClaims(std::string_view answer) {
  std::vector<std::string> out;
  if (answer.empty()) return out;
  for (const auto& [start, end] : claimPattern().FindAllIndex(answer)) {
    (void)start;
    std::string_view rest = answer.substr(end);
    size_t n = std::min(rest.size(), kClaimClauseBytes);
    // Never cut a character: run on to the end of the one the cut fell in.
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
    std::string_view clause = rest.substr(0, n);
    size_t stop = clause.size();
    // find gives npos for an absent mark, the largest value, so min ignores it. Commas and ASCII
    // full stops do not end the clause, since a claim may list several files and paths contain
    // dots.
    for (std::string_view mark : {"。", "！", "？", "；", ";", "\n", "\r"}) stop = std::min(stop, clause.find(mark));
    clause = clause.substr(0, stop);
    for (const std::string& m : claimedPathPattern().FindAll(clause)) {
      std::string p = normalizeClaimedPath(m);
      // Clauses of neighbouring claims can overlap and yield the same path twice; comparing after
      // normalizing also merges "out\a.md" with "out/a.md".
      if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
  return out;
}

std::string normalizeClaimedPath(std::string_view path) {
  // Backslashes are turned first, so that ".\a.md" loses its leading "./" as well.
  std::string p = ReplaceAll(TrimSpace(path), "\\", "/");
  if (HasPrefix(p, "./")) p.erase(0, 2);
  return p;
}

}  // namespace tovarin::agent
