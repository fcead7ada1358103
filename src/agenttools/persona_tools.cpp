/*
 * Lets the model rewrite or remove one of four fixed persona files, always under the agent id
 * "default". Both handlers go the same way: check that a repository exists, validate the path
 * through personaPath, then make one store call with its own time limit. RegisterPersonaTools
 * publishes the handlers with their schemas, and it must register a tool before putting it in a
 * toolset.
 */
#include "agenttools/persona_tools.hpp"

#include <fmt/format.h>

#include "agenttools/schema.hpp"
#include "common/text.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

constexpr const char* kPathDescription = "文件名: SOUL.md | RULES.md | IDENTITY.md | USER.md";

// The trimmed path when it names one of the four files.
Result<std::string> personaPath(const SortedJson& args) {
  // Matching is exact and case-sensitive after trimming: "  RULES.md\t" passes as RULES.md, while
  // "soul.md" and "a/SOUL.md" are refused. Callers must store the returned value, not the raw
  // argument.
  std::string path(TrimSpace(tools::getString(args, "path")));
  if (path != "SOUL.md" && path != "RULES.md" && path != "IDENTITY.md" && path != "USER.md") {
    return Fail(fmt::format("invalid path: {} (allowed: SOUL.md, RULES.md, IDENTITY.md, USER.md)", path));
  }
  return path;
}

}  // namespace

fc::mcp::ToolHandler makePersonaUpdate(const PersonaToolDeps& deps) {
  // The handler keeps its own shared_ptr to the repository, so deps may be a temporary that is
  // gone before the first call.
  return [repo = deps.Repo](const Context&, const SortedJson& args) -> Result<Json> {
    if (!repo) return Fail("persona_update disabled: PersonaRepository not configured");
    TOVARIN_ASSIGN_OR_RETURN(std::string path, personaPath(args));
    const std::string content = tools::getString(args, "content");
    // Only an empty string is refused. The content is not trimmed, so two spaces are saved as they
    // are, and a non-text value such as 7 ends here too.
    if (content.empty()) return Fail("content required");
    // A fresh context: the turn's cancellation and account stay out, so the
    // file belongs to no account, like the seeded defaults.
    persona::PersonaFile file{.agent_id = "default", .path = path, .content = content};
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPersonaStoreLimit);
    CancelGuard release(cancel);
    if (auto st = repo->Save(ctx, &file); !st) return Fail(Wrap(st.error(), "persona save failed"));
    return Json(fmt::format("人格文件已更新: {} ({} 字符)", path, content.size()));
  };
}

fc::mcp::ToolHandler makePersonaDelete(const PersonaToolDeps& deps) {
  return [repo = deps.Repo](const Context&, const SortedJson& args) -> Result<Json> {
    if (!repo) return Fail("persona_delete disabled: PersonaRepository not configured");
    TOVARIN_ASSIGN_OR_RETURN(std::string path, personaPath(args));
    // As with the update, the delete runs on a background context, so a cancelled turn can't stop
    // it halfway; only kPersonaStoreLimit ends it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPersonaStoreLimit);
    CancelGuard release(cancel);
    if (auto st = repo->Delete(ctx, "default", path); !st) return Fail(Wrap(st.error(), "persona delete failed"));
    return Json(fmt::format("人格文件已删除: {}", path));
  };
}

void RegisterPersonaTools(fc::mcp::ToolRegistry& reg, const PersonaToolDeps& deps) {
  reg.RegisterTool("persona_update",
                   "更新或创建 agent 人格文件。支持 SOUL.md / RULES.md / IDENTITY.md / USER.md。用于你主动调整自己的行为风格和身份设定。",
                   makePersonaUpdate(deps),
                   SortedJson{{"type", "object"},
                              {"properties",
                               {{"path", schemaProp("string", kPathDescription)},
                                {"content", schemaProp("string", "文件内容（Markdown）")}}},
                              {"required", {"path", "content"}}});
  reg.RegisterTool("persona_delete",
                   "删除指定 agent 人格文件。需要提供文件名（SOUL.md / RULES.md / IDENTITY.md / USER.md）。",
                   makePersonaDelete(deps),
                   SortedJson{{"type", "object"},
                              {"properties", {{"path", schemaProp("string", kPathDescription)}}},
                              {"required", {"path"}}});
  (void)reg.SetToolset("persona_update", "skill");
  (void)reg.SetToolset("persona_delete", "skill");
}

}  // namespace tovarin::agenttools
