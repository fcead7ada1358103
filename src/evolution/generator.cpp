/*
 * Turns a mined pattern into a draft skill with the help of a model, and screens skills for
 * forbidden fragments. Generate sends two messages, cuts the JSON out of the answer, decodes it
 * into a skillDraft, and copies that into a Skill which is saved when there is a store. The gate
 * works separately: Validate judges one skill, and SelfVerify applies it to the active skills in
 * the store. Generate does not call the gate; what it produces has draft status.
 */
#include "evolution/generator.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::evolution {

namespace {

using logging::F;

// What the model is asked to return.
struct skillDraft {
  static constexpr std::string_view kRecordName = "skillDraft";
  std::string name;
  std::string description;
  std::string prompt;

  // The lower-case names are the JSON keys the system prompt asks the model for, so the two must
  // change together.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Prompt", "prompt", r.prompt);
  }
};

constexpr size_t kRawPreviewBytes = 400;

// Bounds what a bad answer adds to the log: 400 bytes are kept whole, while 401 become the first
// 400 and the marker.
std::string rawPreview(const std::string& content) {
  if (content.size() <= kRawPreviewBytes) return content;
  return content.substr(0, kRawPreviewBytes) + "...(truncated)";
}

}  // namespace

Context evolutionCallContext(const Context& ctx) {
  return llmctx::WithBillSource(llmctx::WithRoute(ctx, std::string(kEvolutionRoute)),
                                std::string(kEvolutionBillSource));
}

std::string extractJSONContent(std::string_view content) {
  std::string s = TrimSpace(content);
  constexpr std::string_view kFence = "```";
  if (HasPrefix(s, kFence)) {
    // Drops the whole opening line, so a language tag such as "json" after the fence goes with it.
    if (auto nl = s.find('\n'); nl != std::string::npos) s = s.substr(nl + 1);
    // Searching from the end finds the closing fence even when a JSON string contains backticks of
    // its own.
    if (auto end = s.rfind(kFence); end != std::string::npos) s = s.substr(0, end);
    s = TrimSpace(s);
  }
  // Cuts off prose around the object: "Here: {"a":1} Done" becomes {"a":1}. Without a "{" before a
  // "}" the text is left as it is, and the JSON parser decides.
  const auto open = s.find('{');
  const auto close = s.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    s = s.substr(open, close - open + 1);
  }
  return TrimSpace(s);
}

// The length limits are instructions to the model; Generate itself checks only that the name is
// not empty.
std::string skillGeneratorSystemPrompt() {
  return "你是技能生成器。根据用户行为模式生成 Tovarin Agent Skill。\n"
         "返回 JSON：{\"name\":\"技能名\",\"description\":\"描述\",\"prompt\":\"系统提示词\"}\n"
         "规则：名称≤20字中文，描述≤100字，prompt≤500字";
}

std::string skillGeneratorUserPrompt(const Pattern& pattern) {
  return fmt::format("模式类型: {}\n模式描述: {}\n置信度: {:.2f}", pattern.type, pattern.pattern, pattern.confidence);
}

Result<std::optional<Skill>> LLMSkillGenerator::Generate(const Context& ctx, const Pattern& pattern) {
  if (!client_) {
    logger_.Warn("evolution generator: LLM client is nil, skip");
    return std::nullopt;
  }
  if (store_) {
    auto active = activeSkills(ctx, *store_);
    // A failed listing does not stop generation; the check for an existing skill is then simply
    // skipped.
    if (active) {
      for (const auto& s : *active) {
        // Compares with the pattern's text, because the draft's own name is not known until the
        // model has answered.
        if (s.name == pattern.pattern) {
          logger_.Info("evolution generator: skip, existing active skill with same name", {F("name", s.name)});
          return std::nullopt;
        }
      }
    }
  }

  ports::LLMRequest req;
  req.messages = std::vector<ports::LLMMessage>{
      {.role = "system", .content = skillGeneratorSystemPrompt()},
      {.role = "user", .content = skillGeneratorUserPrompt(pattern)},
  };
  req.temperature = 0.3;
  // Used for the model call and for Save below; the listing above runs under the caller's context.
  const Context call_ctx = evolutionCallContext(ctx);
  auto resp = client_->Complete(call_ctx, req);
  if (!resp) {
    logger_.Warn("evolution generator: LLM call failed", {F("pattern", pattern.pattern), logging::Err(resp.error())});
    return std::nullopt;
  }
  if (resp->content.empty()) {
    logger_.Warn("evolution generator: empty LLM response", {F("pattern", pattern.pattern)});
    return std::nullopt;
  }

  skillDraft draft;
  // The macros return from the enclosing function on error. Inside this lambda they yield a Status
  // that can be logged, where in Generate itself they would pass the error to the caller.
  Status decoded = [&]() -> Status {
    TOVARIN_ASSIGN_OR_RETURN(auto j, ParseJson(extractJSONContent(resp->content)));
    TOVARIN_ASSIGN_OR_RETURN(draft, FromJson<skillDraft>(j));
    return Ok();
  }();
  if (!decoded) {
    logger_.Warn(
        "evolution generator: JSON parse failed",
        {F("pattern", pattern.pattern), F("raw_preview", rawPreview(resp->content)), logging::Err(decoded.error())});
    return std::nullopt;
  }
  // An answer can be valid JSON and still carry an empty name.
  if (draft.name.empty()) {
    logger_.Warn("evolution generator: LLM returned empty skill name",
                 {F("pattern", pattern.pattern), F("raw_preview", rawPreview(resp->content))});
    return std::nullopt;
  }

  Skill skill;
  skill.name = draft.name;
  skill.description = draft.description;
  skill.type = std::string(storage::evolution::kSkillTypeLLMGenerated);
  skill.status = std::string(storage::evolution::kSkillStatusDraft);
  // Validate looks for the prompt under this same key.
  skill.tool_definition = std::map<std::string, Json>{{"prompt", Json(draft.prompt)}};
  skill.confidence = pattern.confidence;
  if (!store_) return skill;
  auto saved = store_->Save(call_ctx, skill);
  if (!saved) {
    logger_.Warn("evolution generator: SkillStore.Save failed", {F("name", skill.name), logging::Err(saved.error())});
    return std::nullopt;
  }
  logger_.Info("evolution generator: skill generated", {F("name", saved->name), F("status", saved->status)});
  // Hands back the record Save returned, not the local one built above.
  return *saved;
}

std::shared_ptr<LLMSkillGenerator> NewLLMSkillGenerator(std::shared_ptr<ports::LLMClient> client,
                                                        std::shared_ptr<SkillStore> store) {
  return std::make_shared<LLMSkillGenerator>(std::move(client), std::move(store));
}

// The list is built once, on the first call. Entries must be lower case, because Validate
// lower-cases the text before searching it.
const std::vector<std::string_view>& dangerousKeywords() {
  static const std::vector<std::string_view> kKeywords = {"rm -rf",    "eval(",      "exec(",
                                                          "os.system", "subprocess", "/dev/null"};
  return kKeywords;
}

// A refusal is a successful result holding false, not an error.
Result<bool> SimpleConstitutionGate::SelfModify(const Context&, const std::string&) { return false; }

Result<SelfVerifyResult> SimpleConstitutionGate::SelfVerify(const Context& ctx) {
  SelfVerifyResult out{.passed = true, .violations = {}};
  // Without a store there are no skills to check, so the result is a pass with no violations.
  if (!store_) return out;
  TOVARIN_ASSIGN_OR_RETURN(auto skills, activeSkills(ctx, *store_));
  for (const auto& s : skills) {
    auto verdict = Validate(ctx, &s);
    if (verdict && !verdict->passed) out.violations.push_back(s.name + ": " + verdict->reason);
  }
  out.passed = out.violations.empty();
  return out;
}

// The first failed check supplies the reason. A description of "Run RM -RF" is lower-cased and
// then refused for "rm -rf".
Result<GateVerdict> SimpleConstitutionGate::Validate(const Context&, const Skill* skill) {
  if (!skill) return GateVerdict{.passed = false, .reason = "skill is nil"};
  if (skill->name.empty()) return GateVerdict{.passed = false, .reason = "skill name is empty"};
  if (skill->description.empty()) return GateVerdict{.passed = false, .reason = "skill description is empty"};
  // The parts are joined by one space, so a name ending in "rm" before a description starting with
  // "-rf" matches too.
  std::string text = skill->name + " " + skill->description;
  if (skill->tool_definition) {
    // Only a prompt that is a string joins the text; the type check guards the typed read below.
    if (auto it = skill->tool_definition->find("prompt");
        it != skill->tool_definition->end() && it->second.is_string()) {
      text += " " + it->second.get<std::string>();
    }
  }
  text = ToLower(text);
  for (const auto kw : dangerousKeywords()) {
    if (Contains(text, kw))
      return GateVerdict{.passed = false, .reason = "contains dangerous keyword: " + std::string(kw)};
  }
  return GateVerdict{.passed = true, .reason = "ok"};
}

std::shared_ptr<SimpleConstitutionGate> NewSimpleConstitutionGate(std::shared_ptr<SkillStore> store) {
  return std::make_shared<SimpleConstitutionGate>(std::move(store));
}

}  // namespace tovarin::evolution
