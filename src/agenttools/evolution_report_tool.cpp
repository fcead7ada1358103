/*
 * Builds one JSON snapshot of the self-evolution components and registers the tool that serves it.
 * The handler asks each wired component in turn, under one shared time limit, and writes its
 * section independently, so a failed query does not stop the ones after it. A section is filled
 * when the query succeeds, null when the component is absent, and replaced by a key ending in
 * "_error" when the query fails. The handler keeps no state between calls.
 */
#include "agenttools/evolution_report_tool.hpp"

#include "common/record.hpp"

namespace tovarin::agenttools {

namespace {

// The row limit handed to ListSkills. The section's total and status counts are taken from the
// rows returned, so they describe this page and not necessarily the whole store.
constexpr int64_t kReportSkillLimit = 200;

const char* readiness(bool present) { return present ? "ready" : "not_initialized"; }

}  // namespace

fc::mcp::ToolHandler makeEvolutionReport(EvolutionReportDeps deps) {
  // The captured copy shares ownership of the components, so they live at least as long as the
  // handler.
  return [deps](const Context& call_ctx, const SortedJson&) -> Result<Json> {
    // One budget covers all the queries together: a slow early one leaves less time for those
    // after it.
    auto [ctx, cancel] = WithTimeout(call_ctx, kEvolutionReportLimit);
    CancelGuard release(cancel);
    // The sections are maps: their keys come out sorted, as the report's own.
    SortedJson report = SortedJson::object();
    // Whole seconds in UTC, unlike the record times further down, which keep their fraction.
    report["timestamp"] = FormatRFC3339(Time::Now().UTC());

    if (deps.engine) {
      auto stats = deps.engine->GetStats(ctx);
      if (stats) {
        report["stats"] = ToSorted(ToJson(*stats));
      } else {
        // "stats" itself stays unset here, so a reader can tell a failed query from an absent
        // engine, which gives null.
        report["stats_error"] = stats.error().message();
      }
    } else {
      report["stats"] = nullptr;
    }

    if (deps.store) {
      auto skills = deps.store->ListSkills(ctx, "", "", "", kReportSkillLimit, 0);
      if (skills) {
        int64_t active = 0, draft = 0, archived = 0;
        SortedJson items = SortedJson::array();
        for (const auto& s : *skills) {
          // The comparison is exact: a skill with status "Active" adds to the total but to none of
          // the three counts, so these need not add up to it.
          if (s.status == "active") ++active;
          if (s.status == "draft") ++draft;
          if (s.status == "archived") ++archived;
          items.push_back(SortedJson{{"id", s.id},
                                     {"name", s.name},
                                     {"status", s.status},
                                     {"type", s.type},
                                     {"usage_count", s.usage_count},
                                     {"created_at", FormatRFC3339Nano(s.created_at)}});
        }
        report["skills"] = SortedJson{{"total", skills->size()},
                                      {"active", active},
                                      {"draft", draft},
                                      {"archived", archived},
                                      {"items", std::move(items)}};
      } else {
        report["skills_error"] = skills.error().message();
      }
    } else {
      report["skills"] = nullptr;
    }

    if (deps.lessons) {
      auto lessons = deps.lessons->ListLessons(ctx, "");
      if (lessons) {
        int64_t pattern = 0, instinct = 0;
        for (const auto& l : *lessons) {
          // Lessons in other states are counted in the total alone.
          if (l.status == evolution::kLessonStatusPattern) ++pattern;
          if (l.status == evolution::kLessonStatusInstinct) ++instinct;
        }
        report["lessons"] = SortedJson{{"total", lessons->size()}, {"pattern", pattern}, {"instinct", instinct}};
      } else {
        report["lessons_error"] = lessons.error().message();
      }
    } else {
      report["lessons"] = nullptr;
    }

    // The watchdog exposes no fields of its own: an empty object.
    report["watchdog"] = deps.watchdog ? SortedJson::object() : SortedJson(nullptr);

    if (deps.wf_version_store) {
      auto blueprints = deps.wf_version_store->ListBlueprints(ctx);
      if (blueprints) {
        SortedJson list = SortedJson::array();
        for (const auto& b : *blueprints) {
          list.push_back(SortedJson{{"name", b.name},
                                    {"latest_version", b.latest_version},
                                    {"version_count", b.version_count},
                                    {"last_updated", FormatRFC3339Nano(b.last_updated)}});
        }
        // Taken before the list is moved into the section below; a moved-from list can no longer
        // be relied on for its size.
        const size_t count = list.size();
        report["workflows"] = SortedJson{{"blueprints", std::move(list)}, {"blueprint_count", count}};
      } else {
        report["workflows_error"] = blueprints.error().message();
      }
    } else {
      report["workflows"] = nullptr;
    }

    // Tells only whether a pointer is set: a store whose query has just failed still reads
    // "ready". The workflow evolution and the trace store appear nowhere else in the report.
    report["components"] = SortedJson{{"engine", readiness(deps.engine != nullptr)},
                                      {"skill_store", readiness(deps.store != nullptr)},
                                      {"lessons", readiness(deps.lessons != nullptr)},
                                      {"watchdog", readiness(deps.watchdog != nullptr)},
                                      {"workflow_evo", readiness(deps.workflow_evo != nullptr)},
                                      {"wf_version_store", readiness(deps.wf_version_store != nullptr)},
                                      {"wf_trace_store", readiness(deps.wf_trace_store != nullptr)}};
    // Converting at the end carries the sorted key order over into the ordered result type.
    return ToOrdered(report);
  };
}

// The tool has to be registered before its toolset is set, because SetToolset finds it by name.
void RegisterEvolutionReportTool(fc::mcp::ToolRegistry& reg, const EvolutionReportDeps& deps) {
  reg.RegisterTool("evolution_report",
                   "进化引擎全状态报告：技能统计、经验教训、Watchdog 阈值、工作流蓝图。返回完整 JSON，AI "
                   "用于自感知进化状态。无参数。",
                   makeEvolutionReport(deps), SortedJson{{"type", "object"}, {"properties", SortedJson::object()}});
  (void)reg.SetToolset("evolution_report", "skill");
}

}  // namespace tovarin::agenttools
