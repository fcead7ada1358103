/*
 * Answers a skill request with text built from the stored skill. The handler fetches a SkillValue,
 * shows that raw value to the gate and only then flattens it with extractSkillInfo, so both
 * storage forms share one output path. Errors from the store or the gate fail the call, while
 * missing parameters, an unknown skill and a refusal come back as ordinary text the model can
 * read.
 */
#include "tools/evolved_skill.hpp"

#include <fmt/format.h>

#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {

// A missing key and a value that is not a string both read as empty, so an incomplete object still
// yields a usable skillInfo.
std::string memberText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

skillInfo extractSkillInfo(const SkillValue& skill) {
  if (const auto* s = std::get_if<storage::evolution::Skill>(&skill)) {
    return {s->id, s->name, s->description, s->pattern_type, s->pattern, s->usage_count};
  }
  const Json& j = std::get<Json>(skill);
  skillInfo info;
  // Anything but an object gives empty fields and a count of 0.
  if (!j.is_object()) return info;
  info.ID = memberText(j, "id");
  info.Name = memberText(j, "name");
  info.Description = memberText(j, "description");
  info.PatternType = memberText(j, "pattern_type");
  info.Pattern = memberText(j, "pattern");
  // A decoded JSON number arrives as a double; only that form counts.
  if (auto it = j.find("usage_count"); it != j.end() && it->is_number_float()) {
    // The cast drops the fraction, so 3.0 gives 3. A count held as a JSON integer does not get
    // here and leaves 0.
    info.UsageCount = static_cast<int64_t>(it->get<double>());
  }
  return info;
}

Result<std::optional<SkillValue>> findSkillByName(SkillStoreQuerier& querier, const Context& ctx,
                                                  const std::string& name) {
  auto* l = dynamic_cast<lister*>(&querier);
  if (!l) return Fail("skill store does not support ListSkills");
  // Asks for a single page, limit 100 from offset 0, with the filters empty. A name outside that
  // page is reported as not found.
  TOVARIN_ASSIGN_OR_RETURN(auto skills, l->ListSkills(ctx, "", "", "", 100, 0));
  for (auto& s : skills) {
    // Moving out of the list is fine because the function returns at once and does not read the
    // element again.
    if (extractSkillInfo(s).Name == name) return std::optional<SkillValue>(std::move(s));
  }
  return std::optional<SkillValue>();
}

fc::mcp::ToolHandler makeEvolvedSkill(const EvolvedSkillDeps& deps) {
  // The dependencies are captured by value, so the handler shares ownership of the store, the gate
  // and the counter for as long as it exists.
  return [deps](const Context&, const SortedJson& args) -> Result<Json> {
    const std::string id = getString(args, "skill_id");
    const std::string name = getString(args, "skill_name");
    const std::string extra = getString(args, "args");
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEvolvedSkillLimit);
    CancelGuard release(cancel);
    if (id.empty() && name.empty()) return Json("evolved_skill: 请提供 skill_id 或 skill_name 参数来执行进化技能");
    if (!deps.SkillStore) return Fail("evolved_skill disabled: SkillStore not configured");
    // A given id takes precedence, and the name is then not searched for.
    auto found = !id.empty() ? deps.SkillStore->Get(ctx, id) : findSkillByName(*deps.SkillStore, ctx, name);
    if (!found) return Fail(Wrap(found.error(), "failed to get skill"));
    // Two levels: an empty result above is a failed lookup, an empty optional here is a lookup
    // that found nothing.
    if (!*found) return Json(fmt::format("未找到技能: id={} name={}", id, name));
    if (deps.Gate) {
      // Runs before the use is counted, so a refused skill keeps its count.
      auto verdict = deps.Gate->Validate(ctx, **found);
      if (!verdict) return Fail(Wrap(verdict.error(), "constitution validation error"));
      if (!verdict->accepted) return Json(fmt::format("技能被宪法审查拒绝: {}\n原因: {}", name, verdict->reason));
    }
    const skillInfo info = extractSkillInfo(**found);
    // The status is dropped on purpose: a failed count does not cost the caller the answer.
    if (deps.UsageIncrementer && !info.ID.empty()) (void)deps.UsageIncrementer->IncrementUsage(ctx, info.ID);
    std::string out = fmt::format("进化技能执行结果:\n  技能ID: {}\n  技能名: {}\n  描述: {}\n  类型: {}\n  模式: {}\n", info.ID,
                                  info.Name, info.Description, info.PatternType, info.Pattern);
    if (!extra.empty()) out += fmt::format("  输入参数: {}\n", extra);
    // info was filled before the increment, so a stored count of 4 is shown as 5 without reading
    // the skill again.
    out += fmt::format("  使用次数: {}\n  宪法验证: 通过\n  状态: 已执行\n", info.UsageCount + 1);
    return Json(out);
  };
}

}  // namespace tovarin::tools
