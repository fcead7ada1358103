/*
 * Decides by live requests which chat model should be the default and moves it when the present
 * one stops answering. Control runs from the check through a two-attempt probe to a single chat
 * request, optionally followed by streamed ones. The check first tries to restore an earlier
 * default, then tests the preferred one, then walks the registry for a substitute. Before changing
 * the default it reads the registry again, and it attempts the registry write before it switches
 * the process-wide default.
 */
#include "llm/handler/default_model_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/env.hpp"
#include "common/text.hpp"
#include "llm/agent/model_resolve.hpp"

namespace tovarin::llm::handler {

using logging::F;

namespace {

bool has(const std::vector<std::string>& items, std::string_view want) {
  return std::find(items.begin(), items.end(), want) != items.end();
}

bool streamProbeOn() { return Getenv("TOVARIN_PROBE_STREAM") == "true"; }

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A run must not undo a choice made while it probed: just before it writes,
// the registry's default must still be the model it started from. The newer
// default's name when it is not.
std::optional<std::string> changedMeanwhile(const Context& ctx, ModelRegistryStore* store, const std::string& prefer,
                                            const logging::Logger& log) {
  auto current = store->GetDefault(ctx);
  // A failed read and a registry without a default both let the caller go ahead with its write.
  if (!current || !current->has_value()) return std::nullopt;  // nothing newer to protect
  if ((*current)->name == prefer) return std::nullopt;
  log.Info("默认模型在检查期间已被更改，本次检查不再改动默认模型",
           {F("checked", prefer), F("current", (*current)->name)});
  return (*current)->name;
}

}  // namespace

// Works by exclusion after the "chat" test: capabilities "chat" and "embedding" together are
// refused for the second one, while a category outside the list, such as "llm", passes. Comparison
// is exact, so "Chat" does not count as "chat".
bool isChatCandidate(const ModelRegistryEntry& e) {
  if (!e.enabled || !has(e.capabilities, "chat")) return false;
  for (const char* special : {"reranker", "embedding", "audio_output", "image_output", "video_output"}) {
    if (has(e.capabilities, special)) return false;
  }
  for (const char* category : {"audio", "image", "video", "reranker", "embedding", "multimodal"}) {
    if (e.category == category) return false;
  }
  return true;
}

const ToolDef& probePingTool() {
  static const ToolDef kTool = [] {
    ToolDef t;
    t.type = "function";
    t.function.name = "probe_ping";
    t.function.description = "探活专用工具：原样回传调用方给定的 value。仅用于验证模型是否支持工具调用。";
    t.function.parameters = SortedJson{
        {"type", "object"},
        {"properties", {{"value", {{"type", "string"}, {"description", "任意字符串"}}}}},
        {"required", {"value"}},
    };
    return t;
  }();
  return kTool;
}

const std::string& modelProbePayload() {
  static const std::string kPayload = [] {
    std::string p;
    // One sentence is 22 characters of 3 bytes in UTF-8, 66 bytes; 30 of them give 1,980 before
    // the closing instruction.
    for (int i = 0; i < 30; ++i) p += "模型探活载荷，用于验证真实请求规模是否可用。";
    return p + "\n\n请立即调用 probe_ping 工具，参数 value 固定填 \"probe\"。";
  }();
  return kPayload;
}

Status probeModelStream(const Context& ctx, ModelRouter* router, const std::string& model) {
  if (!router) return Fail("model probe: router 未配置");
  // One 5 s budget covers opening the stream and all the receives together, and the guard releases
  // it on every return path.
  auto [sctx, cancel] = WithTimeout(ctx, probeStreamTimeout);
  CancelGuard release(cancel);
  ChatRequest req;
  req.model = model;
  req.messages = {ChatMessage{.role = "user", .content = "回复两个字：在线"}};
  req.max_tokens = probeStreamMaxTokens;
  req.source = "system:model_probe_stream";
  auto stream = router->ChatStream(sctx, req);
  if (!stream) return Fail(Wrap(stream.error(), "流式探活启动失败"));
  bool got_content = false;
  Error last;
  for (;;) {
    auto piece = stream->Receive(sctx);
    if (!piece) {
      // Checked before the recorded error: once time is up, content already seen is enough to
      // pass, even if the stream had not ended.
      if (sctx.Done()) {
        if (got_content) return Ok();
        return Fail(Errorf("流式探活超时（{} 内无任何内容）", FormatDuration(probeStreamTimeout)));
      }
      if (!last.ok()) return Fail(Wrap(last, "流式探活中断"));
      if (got_content) return Ok();
      return Fail("流式探活零产出（通道关闭前无 content）");
    }
    // An error piece does not end the loop; it is kept, and when the stream then ends normally it
    // outweighs any content received.
    if (!piece->error.ok()) {
      last = piece->error;
    } else if (!TrimSpace(piece->content).empty() || !piece->tool_calls.empty()) {
      got_content = true;
    }
    // Tested after the content, so a last piece carrying both text and done still counts.
    if (piece->done) {
      if (!last.ok()) return Fail(Wrap(last, "流式探活中断"));
      if (got_content) return Ok();
      return Fail("流式探活零产出（Done 时无 content）");
    }
  }
}

Status probeModelOnce(const Context& ctx, ModelRouter* router, const std::string& model) {
  if (!router) return Fail("model probe: router 未配置");
  if (model.empty()) return Fail("model probe: 模型名为空");
  ChatRequest req;
  req.model = model;
  req.messages = {ChatMessage{.role = "user", .content = modelProbePayload()}};
  req.max_tokens = probeMaxTokens;
  req.tools = {probePingTool()};
  req.tool_choice = "auto";
  req.source = "system:model_probe";
  // The inner scope ends the 8 s budget as soon as Chat returns, so the stream probes below draw
  // on the caller's context with 5 s each instead of on what is left here.
  Result<ChatResponse> resp = [&] {
    auto [pctx, cancel] = WithTimeout(ctx, defaultModelProbeTimeout);
    CancelGuard release(cancel);
    return router->Chat(pctx, req);
  }();
  if (!resp) return Fail(resp.error());
  if (!TrimSpace(resp->content).empty() || !resp->tool_calls.empty()) {
    if (!streamProbeOn()) return Ok();
    if (probeModelStream(ctx, router, model)) return Ok();
    // The first stream error is dropped; if this try fails too, its error is the one reported.
    auto second = probeModelStream(ctx, router, model);
    if (second) return Ok();
    return Fail(Wrap(second.error(), fmt::format("model probe: {} 流式不可用（两次均失败）", model)));
  }
  // With no visible output, running into the 64-token limit still shows that the model generates.
  if (resp->finish_reason == "length") return Ok();
  return Fail(Errorf("model probe: {} 空产出（带工具请求既无 content 也无 tool_call）", model));
}

// The first attempt's error is discarded, so the caller sees the second one's. The refresh comes
// before the pause, so the retry can already take a corrected route.
Status probeModel(const Context& ctx, ModelRouter* router, const std::string& model, const ProbeEnv& env) {
  if (probeModelOnce(ctx, router, model)) return Ok();
  if (auto* refresher = dynamic_cast<RouteMapRefresher*>(router)) refresher->RefreshRouteMap();
  auto clock = env.clock ? env.clock : SystemClock();
  // Sleep returns true when the context has ended, in which case no second attempt is made.
  if (clock->Sleep(ctx, probeRetryPause)) return Fail(ctx.Err());
  return probeModelOnce(ctx, router, model);
}

std::string EnsureDefaultModelUsable(const Context& ctx, ModelRouter* router, ModelRegistryStore* store,
                                     const logging::Logger& log, const std::string& prefer, const ProbeEnv& env) {
  if (prefer.empty() || !router || !store) return prefer;
  // A store may lack the memory of a replaced default; the pointer is then null, and both the
  // restore step and the mark are skipped.
  auto* fallback = dynamic_cast<defaultFallbackStore*>(store);

  // 1. An earlier downgrade is undone as soon as the replaced model answers.
  if (fallback) {
    if (auto origin = fallback->GetDefaultFallback(ctx); origin && !origin->empty()) {
      if (probeModel(ctx, router, *origin, env)) {
        if (auto newer = changedMeanwhile(ctx, store, prefer, log)) return *newer;
        // If this write fails, the process-wide default stays untouched too, and the mark is not
        // cleared, so a later run can try again.
        if (auto st = store->SetDefault(ctx, *origin); !st) {
          log.Error("BUG-06R: 原首选已恢复但回滚落库失败，维持当前默认",
                    {F("origin", *origin), F("current", prefer), logging::Err(st.error())});
          return prefer;
        }
        (void)fallback->ClearDefaultFallback(ctx);
        agent::SetDirectDefaultModel(*origin);
        log.Info("BUG-06R: 原首选模型恢复可用，默认模型已回滚", {F("rollback_to", *origin), F("was", prefer)});
        return *origin;
      }
      log.Info("BUG-06R: 原首选仍不可用，维持当前默认", {F("origin", *origin), F("current", prefer)});
    }
  }

  // 2. The preferred model itself.
  const auto start = std::chrono::steady_clock::now();
  auto probed = probeModel(ctx, router, prefer, env);
  if (probed) {
    log.Info("默认模型探活通过",
             {F("model", prefer), F("stream_probe", streamProbeOn()), F("elapsed_ms", millisSince(start))});
    return prefer;
  }
  log.Warn("默认模型探活失败，进入降级流程",
           {F("model", prefer), F("elapsed_ms", millisSince(start)), logging::Err(probed.error())});

  // 3. The first answering chat model of the same routing class.
  auto entries = store->List(ctx);
  if (!entries) {
    log.Error("R11-FIX-02: 默认模型探活失败且候选列表不可得，保持原默认",
              {F("default", prefer), logging::Err(entries.error())});
    return prefer;
  }
  // Stays empty when the preferred model is not listed, which turns the route filter off.
  std::string prefer_route;
  for (const auto& e : *entries) {
    if (e.name == prefer) {
      prefer_route = e.routing_method;
      break;
    }
  }
  for (const auto& e : *entries) {
    if (e.name == prefer || !isChatCandidate(e)) continue;
    // Skips a candidate just when both routes are known and differ; an empty route matches
    // anything.
    if (!prefer_route.empty() && !e.routing_method.empty() && e.routing_method != prefer_route) {
      log.Info("降级候选跨路由档，跳过（只在同一故障域内降级）",
               {F("candidate", e.name), F("candidate_route", e.routing_method), F("prefer_route", prefer_route)});
      continue;
    }
    if (auto st = probeModel(ctx, router, e.name, env); !st) {
      log.Warn("R11-FIX-02: 降级候选探活失败，继续下一个", {F("candidate", e.name), logging::Err(st.error())});
      continue;
    }
    if (auto newer = changedMeanwhile(ctx, store, prefer, log)) return *newer;
    Status stored = Ok();
    if (fallback) {
      if (auto st = fallback->SetDefaultWithFallback(ctx, e.name, prefer); !st) {
        log.Error("R11-FIX-02: 降级落库（含来源标记）失败，退回归普通落库",
                  {F("from", prefer), F("to", e.name), logging::Err(st.error())});
        stored = store->SetDefault(ctx, e.name);
      }
    } else {
      stored = store->SetDefault(ctx, e.name);
    }
    if (!stored) {
      log.Error("R11-FIX-02: 降级落库失败（运行时降级仍生效）",
                {F("from", prefer), F("to", e.name), logging::Err(stored.error())});
    }
    // Reached even when the registry write failed: this process moves to the answering model
    // regardless of what was stored.
    agent::SetDirectDefaultModel(e.name);
    log.Warn("R11-FIX-02: 默认模型探活失败，已自动降级",
             {F("from", prefer), F("to", e.name), F("reason", "probe failed after retry"), F("trigger", "probe_failed")});
    return e.name;
  }
  log.Error("R11-FIX-02: 默认模型探活失败且无可用降级候选，保持原默认", {F("default", prefer)});
  return prefer;
}

}  // namespace tovarin::llm::handler
