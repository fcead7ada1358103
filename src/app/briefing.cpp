/*
 * Gathers the collector's figures into one Briefing, has its text written, saves it as JSON and
 * reads it back later. GenerateBriefing runs the whole path: flush, collect, fill the sections,
 * generateText, saveBriefing. generateText asks the model client when one is set and falls back to
 * the template otherwise, so a text is produced either way. GetLatestBriefing works from the saved
 * file alone and shares nothing with a generation but the data folder. A generator without a
 * collector still works, with zero figures and the folder "data".
 */
#include "app/briefing.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time_layout.hpp"

namespace tovarin::app {

namespace {

constexpr std::string_view kBriefingFile = "briefing.json";

// Takes a fraction, not a percentage, and rounds to whole percent: 0.666 gives "67%", 0 gives
// "0%".
std::string percent(double rate) { return fmt::format("{:.0f}%", rate * 100); }

// The token total is a separate argument because BriefingData holds it beside each window, not
// inside it.
MetricWindow window(std::string label, const BriefingWindow& w, int64_t tokens) {
  return {.label = std::move(label),
          .conversations = w.conversations,
          .tool_calls = w.tool_calls,
          .llm_calls = w.llm_calls,
          .tokens = tokens,
          .errors = w.errors,
          .avg_latency_ms = w.avg_latency_ms};
}

}  // namespace

// The other fields keep their defaults, so the windows and other optional lists are written as
// null rather than as empty lists.
Briefing placeholderBriefing(bool with_reflection) {
  Briefing b;
  b.empty = true;
  b.text = std::string(kBriefingPlaceholderText);
  if (with_reflection) b.reflection = b.text;
  return b;
}

// Members are initialised in declaration order. data_dir_ therefore has to read the member
// collector_, since the parameter has already been moved from, and collector_ must stay declared
// before data_dir_.
BriefingGenerator::BriefingGenerator(storage::DBPtr db, std::shared_ptr<StatsCollector> collector,
                                     logging::Logger logger, std::shared_ptr<Clock> clock)
    : db_(std::move(db)),
      collector_(std::move(collector)),
      logger_(std::move(logger)),
      data_dir_(collector_ ? collector_->DataDir() : std::string("data")),
      clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<BriefingGenerator> NewBriefingGenerator(storage::DBPtr db, std::shared_ptr<StatsCollector> collector,
                                                        logging::Logger logger, std::shared_ptr<Clock> clock) {
  return std::make_shared<BriefingGenerator>(std::move(db), std::move(collector), std::move(logger),
                                             std::move(clock));
}

std::string BriefingGenerator::briefingFilePath() const { return data_dir_ + "/" + std::string(kBriefingFile); }

// The order matters: the flush comes before the collecting, and the save before the briefing is
// moved into the outcome. No failure on the way stops the briefing from being returned; only a
// failed save is reported to the caller, while flush and model failures are logged.
BriefingOutcome BriefingGenerator::GenerateBriefing(const Context& ctx) {
  // Flushed first so that today's figures are on disk when the collector reads its daily data; on
  // a fresh start this is what makes lifetime_days 1.
  if (collector_) {
    if (auto st = collector_->FlushDaily(); !st) {
      logger_.Warn("FlushDaily 失败（继续生成简报）", {logging::Err(st.error())});
    }
  }
  const BriefingData data = collector_ ? collector_->CollectBriefingData() : BriefingData{};
  const Time now = clock_->Now().Local();

  Briefing b;
  if (collector_) {
    const auto snap = collector_->Stats()->Snapshot();
    // Without a recorded start the runtime stays 0 instead of being counted from the zero time.
    if (!snap.started_at.IsZero()) {
      // Hours with a fraction: a start at 01:30 and a generation at 03:00 give 1.5.
      b.runtime_hours = std::chrono::duration<double, std::ratio<3600>>(now.Sub(snap.started_at)).count();
    }
  }
  b.generated_at = FormatRFC3339(now);
  b.lifetime_days = data.lifetime_days;
  b.core_metrics.windows = std::vector<MetricWindow>{
      window("近6小时", data.recent_6h, data.recent_6h_tokens),
      window("近7天", data.last_7d, data.last_7d_tokens),
      window("运行至今", data.lifetime, data.lifetime_tokens),
  };
  b.model_breakdown.models = data.top_models;
  b.knowledge = {.document_count = data.knowledge_doc_count,
                 .type_dist = data.knowledge_type_dist,
                 .schedule_total = data.schedule_total,
                 .schedule_recent_exec = data.schedule_recent_exec,
                 .schedule_success_rate = data.schedule_success_rate};
  b.evolution = {.skills = data.top_skills, .total_count = data.evolution_skills};
  // Both charts cover 7 days. The token trend can be absent, and then the model chart's dates and
  // values stay null.
  if (collector_) {
    auto trend = collector_->collectDailyTrend(7);
    b.core_metrics.chart = {std::move(trend.first), std::move(trend.second)};
    if (auto tokens = collector_->collectDailyTokenTrend(7)) {
      b.model_breakdown.chart = {std::move(tokens->first), std::move(tokens->second)};
    }
  }
  // The text fills two fields, so it is copied into reflection before being moved into text;
  // swapping those two lines would leave reflection with a moved-from string.
  auto [text, used_template] = generateText(ctx, data);
  b.reflection = text;
  b.text = std::move(text);
  b.fallback = used_template;

  BriefingOutcome out;
  if (auto st = saveBriefing(b); !st) out.error = Wrap(st.error(), "写 briefing.json 失败");
  out.briefing = std::move(b);
  return out;
}

// Returns the trimmed model answer with false, or the template with true. The template is reached
// in three ways: no client, a failed call, or an answer that is only white space. The last two log
// a warning.
std::pair<std::string, bool> BriefingGenerator::generateText(const Context& ctx, const BriefingData& data) {
  const std::string prompt = buildBriefingPrompt(data);
  if (llm_) {
    auto answer = llm_->Chat(ctx, prompt);
    if (!answer) {
      logger_.Warn("LLM 生成简报失败，降级到模板", {logging::Err(answer.error())});
    } else if (std::string trimmed = TrimSpace(*answer); !trimmed.empty()) {
      return {std::move(trimmed), false};
    } else {
      logger_.Warn("LLM 返回空简报，降级到模板");
    }
  }
  return {generateFallbackBriefing(data), true};
}

// The figures are written into the prompt as plain text, so the model needs no other source. A
// list that is null and one that is empty are treated alike.
std::string BriefingGenerator::buildBriefingPrompt(const BriefingData& d) const {
  std::string p;
  p += "你是 Tovarin 个人 AI 助手的自省引擎。请根据以下运行数据生成自省简报。\n\n";
  p += "格式要求：\n";
  p += "1. ✅ 成绩（2-3 条）\n";
  p += "2. ⚠️ 反思（1-2 条，诚实指出不足）\n";
  p += "3. 💡 建议（1-2 条，可操作）\n\n";
  p += "语言风格：简洁、口语化、有温度（像朋友聊天）\n";
  p += "不要用\"我们\"，用\"我\"。\n\n";
  p += "运行数据：\n";
  p += "核心指标：\n";
  p += fmt::format("• 近 6 小时: {} 次对话, {} tokens, {} 次工具调用, {} 次错误\n", d.recent_6h.conversations,
                   d.recent_6h_tokens, d.recent_6h.tool_calls, d.recent_6h.errors);
  p += fmt::format("• 近 7 天: {} 次对话, {} tokens, {} 次工具调用\n", d.last_7d.conversations, d.last_7d_tokens,
                   d.last_7d.tool_calls);
  p += fmt::format("• 运行至今 ({} 天): {} 次对话, {} tokens, {} 次工具调用\n", d.lifetime_days,
                   d.lifetime.conversations, d.lifetime_tokens, d.lifetime.tool_calls);
  p += "\n模型用量 Top 5: ";
  if (d.top_models && !d.top_models->empty()) {
    // Collected first and then joined, so that no separator trails: "m1(100 tokens, 3 次), m2(20
    // tokens, 1 次)".
    std::vector<std::string> parts;
    for (const auto& m : *d.top_models) parts.push_back(fmt::format("{}({} tokens, {} 次)", m.model, m.tokens, m.calls));
    p += Join(parts, ", ");
  } else {
    p += "（暂无数据）";
  }
  p += "\n";
  p += fmt::format("知识库: {} 个文档, {} 个定时任务, 成功率 {}\n", d.knowledge_doc_count, d.schedule_total,
                   percent(d.schedule_success_rate));
  p += fmt::format("进化引擎: 共 {} 个技能（活跃）\n", d.evolution_skills);
  // Without skills the heading is left out too, and the prompt ends with the skill count.
  if (d.top_skills && !d.top_skills->empty()) {
    p += "技能列表：\n";
    for (const auto& s : *d.top_skills) p += fmt::format("  - {} [{}] v{}\n", s.name, s.status, s.version);
  }
  return p;
}

// Shows much the same figures as the prompt, but gives the skills only as a count and leaves out
// the lifetime in days.
std::string BriefingGenerator::generateFallbackBriefing(const BriefingData& d) const {
  std::string t;
  t += "📋 Tovarin 运行时简报\n";
  t += fmt::format("生成时间: {}\n\n", FormatLayout(clock_->Now().Local(), kLayoutDateTime, ""));
  t += "📊 核心指标\n";
  t += fmt::format("近 6 小时: {} 对话 · {} tokens · {} 工具调用 · {} 错误\n", d.recent_6h.conversations,
                   d.recent_6h_tokens, d.recent_6h.tool_calls, d.recent_6h.errors);
  t += fmt::format("近 7 天: {} 对话 · {} tokens · {} 工具调用\n", d.last_7d.conversations, d.last_7d_tokens,
                   d.last_7d.tool_calls);
  t += fmt::format("运行至今: {} 对话 · {} tokens · {} 工具调用\n\n", d.lifetime.conversations, d.lifetime_tokens,
                   d.lifetime.tool_calls);
  t += "🤖 模型用量 Top 5\n";
  if (d.top_models && !d.top_models->empty()) {
    int i = 0;
    // The counter is raised before use, so the list is numbered from 1.
    for (const auto& m : *d.top_models) t += fmt::format("{}. {} — {} tokens ({} 次)\n", ++i, m.model, m.tokens, m.calls);
    t += "\n";
  } else {
    t += "（暂无数据）\n\n";
  }
  t += "📚 知识库与自动化\n";
  t += fmt::format("{} 个文档 · {} 个定时任务 · 成功率 {}\n\n", d.knowledge_doc_count, d.schedule_total,
                   percent(d.schedule_success_rate));
  t += "🧬 进化引擎\n";
  t += fmt::format("{} 个技能\n\n", d.evolution_skills);
  t += "📝 注：LLM 自省未就绪，以上为数据摘要。";
  return t;
}

Status BriefingGenerator::saveBriefing(const Briefing& b) const {
  return writeStatsFile(data_dir_, std::string(kBriefingFile), encodeStatsJson(ToJson(b)));
}

// Keeps "no briefing yet" apart from "briefing unreadable": a missing file is a normal result with
// the placeholder, while a failed read, broken JSON or a field that does not decode goes back as
// an error for the caller to handle.
Result<Briefing> BriefingGenerator::GetLatestBriefing() const {
  TOVARIN_ASSIGN_OR_RETURN(auto text, readStatsFile(briefingFilePath()));
  if (!text) return placeholderBriefing(true);
  TOVARIN_ASSIGN_OR_RETURN(const Json j, ParseJson(*text));
  Briefing b;
  TOVARIN_TRY(FromJson(j, b));
  return b;
}

}  // namespace tovarin::app
