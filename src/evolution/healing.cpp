/*
 * Turns a recorded error into a fix plan and runs a repair in a separate worktree. The planner
 * asks the model for a JSON plan and falls back to one marked for human review. The runner takes
 * the task id and error record from a plan, asks the model for a patch, then applies, tests, gates
 * and merges it, stopping at the first step that fails. Each stage is noted as a numbered step in
 * the result. Worktree keeps written content in memory under a shared lock, mirrors it to disk
 * when it has a path, and confines paths to its root.
 */
#include "evolution/healing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "platform/files.hpp"

namespace tovarin::evolution {

namespace {

// Set on the context of the planner's and the runner's model calls, so both go out under the same
// route.
constexpr std::string_view kRouteEvolution = "evolution";
constexpr double kHealingTemperature = 0.2;

// The model's answer as it is decoded; the change keys match in any case.
struct rawChange {
  static constexpr std::string_view kRecordName = "struct { File string \"json:\\\"file\\\"\" }";
  std::string file;
  std::string action;
  std::string description;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("File", "file", r.file);
    v("Action", "action", r.action);
    v("Description", "description", r.description);
  }
};

// Holds only what the model may decide. The review flag and the red-line list are not decoded from
// its answer; parseFixPlan sets them itself.
struct rawPlan {
  static constexpr std::string_view kRecordName = "struct { Analysis string \"json:\\\"analysis\\\"\" }";
  std::string analysis;
  std::vector<rawChange> proposed_changes;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Analysis", "analysis", r.analysis);
    v("ProposedChanges", "proposed_changes", r.proposed_changes);
  }
};

// The number is given by the caller and not taken from the list's size, because alternative
// endings share one: step 3 is either "alert_only" or "recurring_check".
void addStep(HealingResult& result, int64_t n, std::string name, bool ok, std::string detail) {
  result.steps.push_back(HealingStep{.step = n, .name = std::move(name), .success = ok, .detail = std::move(detail)});
}

// The system message must come before the user message. Fields not set here keep the defaults of
// LLMRequest.
ports::LLMRequest healingRequest(std::string system, std::string user) {
  ports::LLMRequest req;
  req.messages = std::vector<ports::LLMMessage>{
      ports::LLMMessage{.role = "system", .content = std::move(system)},
      ports::LLMMessage{.role = "user", .content = std::move(user)},
  };
  req.temperature = kHealingTemperature;
  return req;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The prompt lists these entries and each plan carries a copy.
const std::vector<std::string>& RedLineFiles() {
  static const std::vector<std::string> files = {
      "internal/domain/security/roles",
      "internal/domain/auth/jwt",
      "internal/domain/auth/password",
  };
  return files;
}

// ---- worktree ----------------------------------------------------------------------

Result<std::string> Worktree::checkRelative(const std::string& rel) const {
  // Tested first because the system calls take C strings, which end at the first NUL: the path
  // opened would be shorter than the path checked.
  if (rel.find('\0') != std::string::npos) return Fail(fmt::format("非法路径（含 NUL 字节）: {}", GoQuote(rel)));
  if (!rel.empty() && rel[0] == '/') return Fail(fmt::format("非法路径（绝对路径）: {}", rel));
  const std::string clean = persistence::detail::CleanPath(rel);
  // This is the root itself, which names no file.
  if (clean == "." ) return Fail(fmt::format("非法路径: {}", GoQuote(rel)));
  // The prefix is tested with its slash so that a legal name such as "..notes" still passes.
  // Testing the cleaned form catches a climb hidden in the middle, such as "a/../../x".
  if (clean == ".." || HasPrefix(clean, "../")) return Fail(fmt::format("非法路径（越出工作树）: {}", rel));
  return clean;
}

// Expects a path that checkRelative has cleaned. That check looks at text only; this one follows
// links, since a link inside the tree can lead out of it.
Result<std::string> Worktree::diskPath(const std::string& clean_rel) const {
  const std::string root = persistence::detail::CleanPath(path_);
  // The root is resolved too, so that a tree which itself lies behind a link is compared in the
  // same form as the file.
  auto [resolved, resolved_root] = persistence::resolveExistingThenSymlink(root + "/" + clean_rel, root);
  if (!persistence::isPathWithin(resolved, resolved_root) || resolved == resolved_root) {
    return Fail(fmt::format("非法路径（越出工作树）: {}", clean_rel));
  }
  // A link that could not be resolved (dangling) would still be followed by
  // open: refuse it rather than guess where it leads.
  struct stat st {};
  // Uses lstat because stat would follow the link and hide it. A path that does not exist yet
  // fails the call and passes, which lets WriteFile create new files.
  if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Fail(fmt::format("非法路径（越出工作树）: {}", clean_rel));
  }
  return resolved;
}

// Written content is served from memory before the disk is tried. The lookup uses the cleaned
// path, so different spellings of one path find the same entry.
Result<std::string> Worktree::ReadFile(const std::string& rel) const {
  TOVARIN_ASSIGN_OR_RETURN(std::string clean, checkRelative(rel));
  std::shared_lock lk(mu_);
  if (auto it = files_.find(clean); it != files_.end()) return it->second;
  // Names the path as the caller gave it. Failures to open or read give this same answer, whatever
  // the system error was.
  const auto missing = [&] { return Fail(fmt::format("文件不存在: {}", rel)); };
  // An empty root means a tree held in memory only, so there is no disk to fall back on.
  if (path_.empty()) return missing();
  TOVARIN_ASSIGN_OR_RETURN(std::string full, diskPath(clean));
  // O_NOFOLLOW makes the open fail if the last component has become a link since diskPath looked
  // at it. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return missing();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal can interrupt the read before any data arrives; that is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return missing();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The exclusive lock is held over both the memory and the disk update, so ReadFile cannot run
// between the two.
Status Worktree::WriteFile(const std::string& rel, const std::string& content) {
  TOVARIN_ASSIGN_OR_RETURN(std::string clean, checkRelative(rel));
  std::unique_lock lk(mu_);
  // Stays empty for a tree without a root, which is how the code below knows that there is no disk
  // write to do.
  std::string full;
  if (!path_.empty()) {
    // Checked before anything is stored, so a refused path leaves no trace.
    TOVARIN_ASSIGN_OR_RETURN(full, diskPath(clean));
  }
  // From here on ReadFile and ChangedFiles see the entry, also when a later disk step returns an
  // error.
  files_[clean] = content;
  if (full.empty()) return Ok();
  // O_CREAT makes only the file, so missing parent directories must exist before the open.
  TOVARIN_TRY(platform::MkdirAll(platform::ParentDir(full), 0755));
  // O_TRUNC drops the old content first; otherwise shorter new content would leave the old tail
  // behind.
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(platform::OsError("open", full, errno));
  // The status is kept until the descriptor is closed, so success and failure both release it.
  Status st = platform::WriteAll(fd, content, full);
  ::close(fd);
  return st;
}

// Lists the cleaned paths stored by WriteFile, each once however often it was written. Files
// changed on disk by other means do not appear.
std::vector<std::string> Worktree::ChangedFiles() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [path, _] : files_) out.push_back(path);
  return out;
}

// ---- planner -----------------------------------------------------------------------

std::shared_ptr<MetaPlanner> NewMetaPlanner(std::shared_ptr<ports::LLMClient> llm,
                                            std::shared_ptr<LessonEngine> lessons) {
  return std::make_shared<MetaPlanner>(std::move(llm), std::move(lessons));
}

std::string MetaPlanner::buildSystemPrompt(const std::vector<Lesson>& instincts) {
  std::string sb;
  sb += "你是 Tovarin 的修复计划生成器。\n";
  sb += "必须以合法 JSON 返回修复计划，格式：\n";
  // The key names must match those that rawPlan and rawChange decode; change them together.
  sb += R"({"analysis":"根因分析","proposed_changes":[{"file":"文件路径","action":"modify|create|delete","description":"变更描述"}]})";
  sb += "\n";
  const auto& red = RedLineFiles();
  sb += fmt::format("\n【红线规则】以下 {} 条红线文件禁止修改：\n", red.size());
  for (size_t i = 0; i < red.size(); ++i) sb += fmt::format("  {}. {}\n", i + 1, red[i]);
  sb += "\n【历史经验（instinct 级别）】\n";
  if (instincts.empty()) {
    sb += "  （无）\n";
  } else {
    for (const auto& l : instincts) sb += fmt::format("  - {}: {}\n", l.pattern_text, l.description);
  }
  return sb;
}

// Tries a json fence, then the first fence of any kind, then the outermost braces. An empty result
// means that none of them gave anything.
std::string MetaPlanner::extractJSON(const std::string& text) {
  constexpr std::string_view kFence = "```";
  constexpr std::string_view kJSONFence = "```json";
  // Between an opening fence and the next fence, when something lies between.
  const auto between = [&](size_t start) -> std::string {
    const size_t end = text.find(kFence, start);
    if (end == std::string::npos || end == start) return "";
    return TrimSpace(std::string_view(text).substr(start, end - start));
  };
  if (size_t i = text.find(kJSONFence); i != std::string::npos) {
    if (auto s = between(i + kJSONFence.size()); !s.empty()) return s;
  }
  if (size_t i = text.find(kFence); i != std::string::npos) {
    if (auto s = between(i + kFence.size()); !s.empty()) return s;
  }
  // Taking the first opening and the last closing brace keeps nested objects whole: from "Plan:
  // {"a":{"b":1}} done" it returns {"a":{"b":1}}. A closing brace that comes first gives nothing.
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  if (first != std::string::npos && last != std::string::npos && first < last) {
    return text.substr(first, last - first + 1);
  }
  return "";
}

Result<FixPlan> MetaPlanner::parseFixPlan(const std::string& answer, const ErrorRecordPtr& record) {
  std::string body = extractJSON(answer);
  // With nothing extracted, the whole answer goes to the parser, which then decides and supplies
  // the error.
  if (body.empty()) body = answer;
  auto json = ParseJson(body);
  if (!json) return Fail(Wrap(json.error(), "解析 FixPlan 失败"));
  auto raw = FromJson<rawPlan>(*json);
  if (!raw) return Fail(Wrap(raw.error(), "解析 FixPlan 失败"));
  FixPlan plan;
  plan.task_id = record ? record->id : "";
  plan.error_record = record;
  plan.analysis = raw->analysis;
  for (auto& c : raw->proposed_changes) {
    plan.proposed_changes.push_back(
        ProposedChange{.file = std::move(c.file), .action = std::move(c.action), .description = std::move(c.description)});
  }
  plan.needs_human_review = false;
  plan.red_line_files = RedLineFiles();
  return plan;
}

// Proposes no changes and is the only plan here with the review flag set. The record may be null;
// the task id is then empty, and Run makes up its own.
FixPlan MetaPlanner::fallbackPlan(const ErrorRecordPtr& record) {
  FixPlan plan;
  plan.task_id = record ? record->id : "";
  plan.error_record = record;
  plan.analysis = "LLM 不可用，需要人工审查";
  plan.needs_human_review = true;
  plan.red_line_files = RedLineFiles();
  return plan;
}

// Model trouble does not surface as a failed result: the caller gets the fallback plan and must
// look at needs_human_review.
Result<FixPlan> MetaPlanner::Plan(const Context& ctx, const ErrorRecordPtr& record) const {
  // Without a record or a model there is nothing to ask: a person reviews.
  if (!record || !llm_) return fallbackPlan(record);
  const Context call_ctx = llmctx::WithRoute(ctx, std::string(kRouteEvolution));
  std::vector<Lesson> instincts;
  if (lessons_) {
    // Lessons only enrich the prompt, so a failed listing is ignored and the prompt says there are
    // none.
    if (auto got = lessons_->ListLessons(call_ctx, std::string(kLessonStatusInstinct)); got) instincts = std::move(*got);
  }
  const std::string system = buildSystemPrompt(instincts);
  const std::string user = fmt::format(
      "错误 ID: {}\n错误类型: {}\n错误消息: {}\n堆栈:\n{}\n来源: {}\n出现次数: {}\n请生成修复计划（JSON 格式）。",
      record->id, record->error_type, record->message, record->stack, record->source, record->count);
  // The first call is not counted as a retry: a max_retries of 2 allows three calls. A failed call
  // and an answer that does not parse each use up one attempt.
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    auto resp = llm_->Complete(call_ctx, healingRequest(system, user));
    if (!resp) continue;
    auto plan = parseFixPlan(resp->content, record);
    if (plan) return plan;
  }
  return fallbackPlan(record);
}

// ---- runner ------------------------------------------------------------------------

std::shared_ptr<DefaultSelfHealingTaskRunner> NewSelfHealingTaskRunnerWithDeps(
    std::shared_ptr<ErrorDetector> detector, std::shared_ptr<WorktreeManager> worktrees,
    std::shared_ptr<QualityGate> gate, std::shared_ptr<ports::LLMClient> llm, std::shared_ptr<Clock> clock) {
  return std::make_shared<DefaultSelfHealingTaskRunner>(std::move(detector), std::move(worktrees), std::move(gate),
                                                        std::move(llm), std::move(clock));
}

// A detector, when present, decides alone. Without one, the listed infrastructure types are
// recognised and everything else counts as logic.
ErrorCategory DefaultSelfHealingTaskRunner::classify(const ErrorRecord& record) const {
  if (detector_) return detector_->Classify(&record);
  if (infrastructureErrorTypes().contains(record.error_type)) return std::string(kErrorCategoryInfrastructure);
  return std::string(kErrorCategoryLogic);
}

bool DefaultSelfHealingTaskRunner::isRecurring(const Context& ctx, const ErrorRecord& record) const {
  if (detector_) return detector_->IsRecurring(ctx, &record);
  // The third occurrence is the first to count as recurring: 2 gives false, 3 gives true.
  return record.count > 2;
}

// Uses llm_ without a check, so it may run only after the dependency check in Run. The answer is
// returned as it came, with no JSON extraction.
Result<std::string> DefaultSelfHealingTaskRunner::generatePatch(const Context& ctx, const ErrorRecord& record) const {
  const std::string user = fmt::format("错误类型: {}\n消息: {}\n堆栈:\n{}\n请生成修复代码。", record.error_type,
                                       record.message, record.stack);
  auto resp = llm_->Complete(llmctx::WithRoute(ctx, std::string(kRouteEvolution)),
                             healingRequest("你是 Tovarin 的自愈修复器，根据错误生成最小修复代码。", user));
  if (!resp) return Fail(Wrap(resp.error(), "LLM 调用失败"));
  return resp->content;
}

// Stops and failures are reported as steps in a successful Result, so callers must read the
// result's fields to learn whether a repair took place.
Result<HealingResult> DefaultSelfHealingTaskRunner::Run(const Context& ctx, const FixPlan* plan) {
  HealingResult result;
  result.task_id = plan != nullptr && !plan->task_id.empty() ? plan->task_id
                                                             : fmt::format("heal-{}", clock_->Now().UnixNano());
  const auto step = [&result](int64_t n, std::string name, bool ok, std::string detail) {
    addStep(result, n, std::move(name), ok, std::move(detail));
  };
  if (plan == nullptr || !plan->error_record) {
    step(1, "detect", false, "错误记录为 nil");
    return result;
  }
  const ErrorRecord& record = *plan->error_record;
  step(1, "detect", true, "已检测到错误");
  const ErrorCategory category = classify(record);
  step(2, "classify", true, category);
  // Ends here before any worktree or model call; the alert step counts as successful although
  // nothing is repaired.
  if (category == kErrorCategoryInfrastructure) {
    step(3, "alert_only", true, "基础设施类错误，仅告警");
    return result;
  }
  if (!isRecurring(ctx, record)) {
    step(3, "recurring_check", true, "非重复错误，仅记录");
    return result;
  }
  step(3, "recurring_check", true, "重复错误，触发自愈");
  // Checked only once a repair is due, so a runner without these parts can still classify errors
  // and note them.
  if (!worktrees_ || !gate_ || !llm_) {
    step(4, "deps_check", false, "自愈依赖未配置");
    return result;
  }
  auto wt = worktrees_->CreateWorktree(ctx, result.task_id);
  if (!wt) {
    step(4, "create_worktree", false, wt.error().message());
    return result;
  }
  // A successful call may still carry a null pointer, which must be caught before Path() is used.
  if (!*wt) {
    step(4, "create_worktree", false, "工作树为空");
    return result;
  }
  step(4, "create_worktree", true, (*wt)->Path());
  // The repair is a separate method so that each of its early returns comes back here and the
  // worktree is destroyed in one place. The outcome of that clean-up does not alter the result.
  runInWorktree(ctx, record, *wt, result);
  (void)worktrees_->DestroyWorktree(ctx, *wt);
  return result;
}

// Covers steps 5 to 8. The result's fields are filled as each stage passes, so they show how far a
// stopped run came.
void DefaultSelfHealingTaskRunner::runInWorktree(const Context& ctx, const ErrorRecord& record, const WorktreePtr& wt,
                                                 HealingResult& result) const {
  const auto step = [&result](int64_t n, std::string name, bool ok, std::string detail) {
    addStep(result, n, std::move(name), ok, std::move(detail));
  };
  auto patch = generatePatch(ctx, record);
  if (!patch) {
    step(5, "generate_patch", false, patch.error().message());
    return;
  }
  if (auto st = worktrees_->ApplyChanges(ctx, wt, {{"fix.patch", *patch}}); !st) {
    step(5, "generate_patch", false, "应用变更失败: " + st.error().message());
    return;
  }
  step(5, "generate_patch", true, "已生成并应用修复代码");
  // Set once the patch has been applied, so it stays available when the tests or the gate fail
  // later.
  result.patch = *patch;

  auto tests = worktrees_->RunTests(ctx, wt);
  // The order matters: the result must hold a value before the pointer is tested, and the pointer
  // must be set before its flag is read.
  if (!tests || !*tests || !(*tests)->passed) {
    std::string detail = "测试失败";
    if (!tests) {
      detail = tests.error().message();
    } else if (*tests && !(*tests)->output.empty()) {
      detail = (*tests)->output;
    }
    step(6, "run_tests", false, std::move(detail));
    return;
  }
  step(6, "run_tests", true, "测试通过");
  result.test_passed = true;

  auto gate = gate_->Check(ctx, wt);
  if (!gate || !*gate || !(*gate)->passed) {
    std::string detail = "门禁未通过";
    if (!gate) {
      detail = gate.error().message();
    } else if (*gate) {
      int64_t failed = 0;
      // Counts the checks that did not pass: two failures among five give "2 项失败" in the detail.
      for (const auto& c : (*gate)->checks) failed += c.passed ? 0 : 1;
      detail = fmt::format("门禁未通过: {} 项失败", failed);
    }
    step(7, "quality_gate", false, std::move(detail));
    return;
  }
  step(7, "quality_gate", true, "门禁通过");

  // Merging comes last, so a patch that failed its tests or the gate never gets this far.
  if (auto st = worktrees_->MergeToSource(ctx, wt); !st) {
    step(8, "merge", false, st.error().message());
    return;
  }
  step(8, "merge", true, "已合并");
  result.merged = true;
  // Set only after a merge. A run that ends at an alert or a first occurrence does not reach this
  // line.
  result.success = true;
}

}  // namespace tovarin::evolution
