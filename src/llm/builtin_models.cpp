#include "llm/builtin_models.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "foundation/config/config.hpp"
#include "llm/endpoints.hpp"

namespace tovarin::llm {

using logging::F;

std::vector<ModelRegistryEntry> DefaultDashScopeModels() {
  const std::string ds = DashScopeRoot();
  auto row = [](std::string name, std::string display, int max_tokens, int window, std::string category,
                std::vector<std::string> caps, std::string routing, std::string base, bool is_default) {
    ModelRegistryEntry e;
    e.name = std::move(name);
    e.provider = "openai";
    e.display_name = std::move(display);
    e.max_tokens = max_tokens;
    e.context_window = window;
    e.enabled = true;
    e.api_base = std::move(base);
    e.is_custom = false;
    e.category = std::move(category);
    e.capabilities = std::move(caps);
    e.is_default = is_default;
    e.is_locked = true;
    e.routing_method = std::move(routing);
    return e;
  };
  const std::vector<std::string> chat_caps{"chat", "function_calling", "reasoning", "vision", "stream"};
  return {
      row("tovarin-flash", "内置路由模型 (Flash)", 16384, kBuiltinContextWindow, "llm", chat_caps, "newapi", "", true),
      row("tovarin-pro", "内置路由模型 (Pro)", 32768, kBuiltinContextWindow, "llm", chat_caps, "newapi", "", false),
      row("tovarin-fast", "Tovarin 轻量模型", 8192, kBuiltinContextWindow, "llm", {"stream", "fast", "vision"},
          "newapi", "", false),
      row("tovarin-embedding", "Tovarin 向量模型（中转站）", 8192, 0, "embedding", {"embedding"}, "newapi", "", false),
      row("tovarin-tts", "Tovarin 语音合成（TTS）", 4096, 0, "audio", {"audio_output", "stream"}, "direct", ds, false),
      row("tovarin-asr", "Tovarin 语音识别（ASR）", 4096, 0, "audio", {"audio_input", "stream"}, "direct", ds, false),
      row("tovarin-image-gen", "Tovarin 图像生成", 4096, 0, "image", {"image_output", "chat"}, "direct", ds, false),
      row("tovarin-reranker", "Tovarin 重排序模型", 512, 0, "reranker", {"reranker"}, "direct", ds, false),
  };
}

std::map<std::string, builtinRoutingTarget> builtinRoutingTargets() {
  const std::string ds = DashScopeRoot();
  return {
      {"tovarin-flash", {"", "newapi", true, true}},      {"tovarin-pro", {"", "newapi", true, true}},
      {"tovarin-fast", {"", "newapi", true, true}},       {"tovarin-embedding", {"", "newapi", true, true}},
      {"tovarin-image-gen", {ds, "direct", true, false}}, {"tovarin-reranker", {ds, "direct", true, false}},
      {"tovarin-vision", {"", "direct", false, false}},
  };
}

const std::map<std::string, int>& SystemModelMaxOutputTokens() {
  static const std::map<std::string, int> kTable = {
      {"tovarin-flash", 32768}, {"tovarin-pro", 32768}, {"tovarin-fast", 8192}};
  return kTable;
}

const std::map<std::string, int>& ProviderMaxOutputTokens() {
  static const std::map<std::string, int> kTable = {{"dashscope", 65536}, {"openai", 65536}, {"anthropic", 131072},
                                                    {"deepseek", 8192},   {"gemini", 65536}, {"moonshot", 65536},
                                                    {"zhipu", 8192}};
  return kTable;
}

int ProviderOutputLimit(const std::string& provider) {
  const auto& table = ProviderMaxOutputTokens();
  auto it = table.find(provider);
  return it == table.end() ? 8192 : it->second;
}

const std::set<std::string>& frontendVisibleSystemModels() {
  static const std::set<std::string> kSet = {"tovarin-flash"};
  return kSet;
}
const std::set<std::string>& premiumModels() {
  static const std::set<std::string> kSet = {"tovarin-flash", "tovarin-image-gen"};
  return kSet;
}
const std::set<std::string>& customizableModels() {
  static const std::set<std::string> kSet = {"tovarin-flash"};
  return kSet;
}

std::string newAPIV1BaseFromConfig() {
  std::string base = config::LoadLLMRouterConfig().newapi_base_url;
  if (base.empty()) base = DefaultGatewayBase();
  base = TrimTrailingSlashes(base);
  if (HasSuffix(base, "/v1")) return base;
  return base + "/v1";
}

namespace detail {
Status ValidateMaxOutputTable(const std::map<std::string, int>& table) {
  for (const auto& [name, v] : table) {
    if (v < 1 || v > kMaxOutputHardCap) {
      return Fail(Errorf("max_tokens 输出表校验失败: 系统模型 {} 输出上限 {} 非法（必须 0<v<={}）", name, v,
                         kMaxOutputHardCap));
    }
  }
  return Ok();
}
}  // namespace detail

Status ValidateMaxOutputTables() { return detail::ValidateMaxOutputTable(SystemModelMaxOutputTokens()); }

Status EnsureDefaultModels(const Context& ctx, ModelRegistryStore* store, logging::Logger log) {
  TOVARIN_TRY(ValidateMaxOutputTables());
  if (store == nullptr) return Ok();
  auto* router_repair = dynamic_cast<builtinRouterRepairer*>(store);
  auto* window_repair = dynamic_cast<builtinContextWindowRepairer*>(store);
  const bool can_repair = router_repair != nullptr && window_repair != nullptr;

  const std::vector<ModelRegistryEntry> table = DefaultDashScopeModels();
  const auto targets = builtinRoutingTargets();
  int created = 0;
  int skipped = 0;
  int repaired = 0;
  bool default_rehealed = false;

  for (const auto& def : table) {
    auto existing = store->Get(ctx, def.name);
    if (!existing) {
      log.Warn("EnsureDefaultModels: 查询出厂模型失败", {F("name", def.name), logging::Err(existing.error())});
      continue;
    }
    auto target = targets.find(def.name);
    if (existing->has_value()) {
      const ModelRegistryEntry& stored = **existing;
      ++skipped;
      if (can_repair && target != targets.end()) {
        const builtinRoutingTarget& t = target->second;
        const std::string base = t.FromConfig         ? newAPIV1BaseFromConfig()
                                 : !t.APIBase.empty() ? t.APIBase
                                                      : stored.api_base;
        auto changed = router_repair->RepairBuiltinRouting(ctx, def.name, base, t.RoutingMethod, t.Enabled);
        if (!changed) {
          log.Warn("EnsureDefaultModels: 存量路由自愈失败", {F("name", def.name), logging::Err(changed.error())});
        } else if (*changed) {
          ++repaired;
        }
      }
      if (can_repair && def.context_window > 0 && stored.context_window == 0 && target != targets.end()) {
        auto changed = window_repair->RepairBuiltinContextWindow(ctx, def.name, def.context_window);
        if (!changed) {
          log.Warn("EnsureDefaultModels: 存量上下文窗口自愈失败", {F("name", def.name), logging::Err(changed.error())});
        } else if (*changed) {
          ++repaired;
        }
      }
      continue;
    }
    ModelRegistryEntry fresh = def;
    if (fresh.routing_method == "newapi") fresh.api_base = newAPIV1BaseFromConfig();
    if (auto st = store->Create(ctx, fresh); !st) {
      log.Warn("EnsureDefaultModels: 创建出厂模型失败", {F("name", def.name), logging::Err(st.error())});
    } else {
      ++created;
    }
  }

  // Targets without a table row (a name earlier versions shipped).
  for (const auto& [name, t] : targets) {
    bool in_table = false;
    for (const auto& def : table) in_table = in_table || def.name == name;
    if (in_table || !can_repair) continue;
    auto existing = store->Get(ctx, name);
    if (!existing || !existing->has_value()) continue;
    const std::string base = !t.APIBase.empty() ? t.APIBase : (**existing).api_base;
    auto changed = router_repair->RepairBuiltinRouting(ctx, name, base, t.RoutingMethod, t.Enabled);
    if (!changed) {
      log.Warn("EnsureDefaultModels: 孤儿行路由自愈失败", {F("name", name), logging::Err(changed.error())});
    } else if (*changed) {
      ++repaired;
    }
  }

  auto current = store->GetDefault(ctx);
  if (!current) {
    log.Warn("EnsureDefaultModels: 默认模型自愈检查失败", {logging::Err(current.error())});
  } else if (!current->has_value()) {
    auto flash = store->Get(ctx, kFactoryDefaultModel);
    if (!flash) {
      log.Warn("EnsureDefaultModels: 默认模型自愈查询 flash 失败", {logging::Err(flash.error())});
    } else if (flash->has_value()) {
      if (auto st = store->SetDefault(ctx, kFactoryDefaultModel); !st) {
        log.Warn("EnsureDefaultModels: 默认模型自愈回设 flash 失败", {logging::Err(st.error())});
      } else {
        log.Warn("EnsureDefaultModels: 检测到全表无默认模型（出厂默认漂移），已自愈回设 tovarin-flash");
        default_rehealed = true;
      }
    }
  }

  log.Info("EnsureDefaultModels 完成",
           {F("total", static_cast<int64_t>(table.size())), F("created", created), F("skipped", skipped),
            F("repaired", repaired), F("default_rehealed", default_rehealed)});
  return Ok();
}

}  // namespace tovarin::llm
