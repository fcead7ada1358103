/*
 * Turns the error text of a model call into wording for the user. classifyErrFacing tries its
 * rules from top to bottom and the first hit wins: network causes, an HTTP status, kinds of
 * service failure, and last the message itself after cleaning. offlineAwareErrContent builds the
 * full sentence from that title and hint and adds the offline state kept in llm::agent.
 * classifyLLMFailureReason has its own, shorter list of rules, and offlineFallbackSwitch reports a
 * change to the local model to that same shared state.
 */
#include "chat/handler/failure_texts.hpp"

#include <re2/re2.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "common/text.hpp"
#include "llm/agent/netstate.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

constexpr std::string_view kNetworkHint = "请检查网络连接后重试。";

// Compiled at the first call and then reused; C++ initialises a function-local static once even
// when threads race. A lead word must stand before the code, and a word boundary after it: "status
// code: 503" yields 503, while "error 4001" yields nothing because 400 is followed by another
// digit. The code is the one capturing group, matching the single output of PartialMatch.
const RE2& httpStatusRe() {
  static const RE2 re(
      R"((?i)(?:https?[ \t]*[:：]?[ \t]*|status(?:[ \t]*code)?[ \t]*[:：]?[ \t]*|服务端错误[ \t]*|error[ \t]+)([45]\d{2})\b)");
  return re;
}
// Accepts a bare number, so it is used only after the text has proved to be about authentication;
// elsewhere a number such as 500 could be a count.
const RE2& anyHTTPCodeRe() {
  static const RE2 re(R"(\b([45]\d{2})\b)");
  return re;
}
// Stops at a blank or a quote, so the closing quote of a quoted address stays in the text.
const RE2& techURLRe() {
  static const RE2 re(R"((?i)https?://[^\s"']+)");
  return re;
}
const RE2& techIPRe() {
  static const RE2 re(R"(\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b)");
  return re;
}
// Also takes the colon, ASCII or full-width, and the blanks after a prefix, so "llm chat failed at
// round 2: context canceled" leaves just "context canceled".
const RE2& techNoiseRe() {
  static const RE2 re(
      R"((?i)\b(?:fc_loop_stream|fc_loop_native|llm chat failed at round \d+|at round \d+|spawn_worker|task_decompose|direct_adapter|newapi_adapter|openai_adapter|direct adapter|newapi adapter|openai adapter|dashscope adapter)\b[ \t]*[:：]?[ \t]*)");
  return re;
}

std::string_view statusHint(const std::string& code) {
  if (code == "401" || code == "403") return "请在「模型管理」中检查该模型的密钥与权限配置。";
  if (code == "429") return "请求过于频繁，请稍后重试。";
  if (code == "404") return "请在「模型管理」中确认模型名称，或切换其他模型。";
  if (code.starts_with('5')) return "上游服务暂时不可用，请稍后重试。";
  return "请调整提问后重试；若持续失败，可在「模型管理」中切换其他模型。";
}

// Drops addresses and our own call-site prefixes from a message shown as is.
std::string cleanTechText(std::string_view message) {
  std::string s(message);
  RE2::GlobalReplace(&s, techURLRe(), "");
  RE2::GlobalReplace(&s, techIPRe(), "");
  RE2::GlobalReplace(&s, techNoiseRe(), "");
  // The longer prefix first; removing "dial " first would leave "tcp " behind.
  s = ReplaceAll(s, "dial tcp ", "");
  s = ReplaceAll(s, "dial ", "");
  return TrimSpace(s);
}

}  // namespace

// Plain substring search, so fragments must be lower case themselves, and an empty one would match
// any text.
bool containsAny(std::string_view lowered, const std::vector<std::string_view>& fragments) {
  for (std::string_view f : fragments) {
    if (lowered.find(f) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<std::string, std::string> classifyErrFacing(std::string_view message) {
  if (TrimSpace(message).empty()) return {};
  const std::string lower = ToLower(message);
  // The network rules stand before the status rule, so "HTTP 504 gateway timeout" is reported as a
  // timeout and not as HTTP 504.
  if (containsAny(lower, {"connection refused", "refused", "connectex", "no connection could be made"})) {
    return {"连接被拒绝", std::string(kNetworkHint)};
  }
  if (containsAny(lower, {"timeout", "deadline exceeded"})) return {"连接超时", std::string(kNetworkHint)};
  if (containsAny(lower, {"no such host"})) return {"无法解析服务地址", std::string(kNetworkHint)};
  if (containsAny(lower, {"reset by peer", "broken pipe", "eof"})) return {"连接中断", std::string(kNetworkHint)};
  std::string code;
  if (RE2::PartialMatch(message, httpStatusRe(), &code)) {
    std::string title = "服务返回错误（HTTP ";
    title.append(code).append("）");
    return {std::move(title), std::string(statusHint(code))};
  }
  // Reached when no lead word introduced a code: "429 rate limit reached" ends here, "status 429
  // rate limit" was answered above.
  if (containsAny(lower, {"rate limit", "rate_limit", "too many requests", "rpm limit", "tpm limit"})) {
    return {"请求过于频繁", "请稍后重试；若持续出现，可降低并发或切换其他模型。"};
  }
  if (containsAny(lower, {"invalid key", "invalid api key", "invalid_api_key", "unauthorized", "authentication",
                          "auth failed"})) {
    std::string title = "模型服务认证失败";
    std::string any_code;
    if (RE2::PartialMatch(message, anyHTTPCodeRe(), &any_code)) title.append("（HTTP ").append(any_code).append("）");
    return {title, "请在「模型管理」中检查该模型的密钥配置。"};
  }
  if (containsAny(lower, {"model not found", "model_not_found", "no such model", "invalid model", "does not exist"})) {
    return {"所选模型不可用", "请在「模型管理」中确认模型名称，或切换其他模型。"};
  }
  if (containsAny(lower, {"content policy", "content_filter", "data_inspection", "inappropriate"})) {
    return {"内容未通过上游安全审核", "请调整提问内容后重试。"};
  }
  if (containsAny(lower, {"context length", "context_length_exceeded", "maximum context", "too many tokens"})) {
    return {"对话上下文超出模型上限", "请新建会话或缩短提问后重试。"};
  }
  // No rule matched, so the message becomes the title. One that is nothing but an address cleans
  // to an empty text, and the empty pair makes the caller fall back to its general sentence.
  std::string cleaned = cleanTechText(message);
  if (cleaned.empty()) return {};
  return {cleaned, "请重试；若持续失败，可在「模型管理」中切换其他模型。"};
}

std::string classifyLLMFailureReason(const Error& err) {
  if (err.ok()) return "未生成最终回复";
  const std::string lower = ToLower(err.message());
  // The order decides when several fragments occur: "rate limit, 503" is told as rate limiting,
  // not as an unavailable service.
  if (containsAny(lower, {"429", "rate limit", "too many requests"})) return "因请求过于频繁被限流，请稍后重试";
  if (containsAny(lower, {"timeout", "deadline exceeded"})) return "因响应超时未生成最终回复";
  if (containsAny(lower, {"401", "unauthorized"})) return "因凭据失效未生成最终回复，请重新登录";
  if (containsAny(lower, {"503", "unavailable"})) return "因模型服务暂不可用未生成最终回复";
  return "因模型服务调用失败未生成最终回复";
}

bool actualTargetIsLocal(bool fallback_tried, const std::string& model) {
  // Once the fallback has been tried, the failed call was the local one, whatever name is passed
  // in model.
  if (fallback_tried) return true;
  const std::string local = llm::agent::LocalFallbackModel();
  // Without the empty check, an empty model name would equal an unset fallback and count as local.
  return !local.empty() && local == model;
}

// Records and logs the switch but calls no model; the returned name is for the caller's retry.
std::string ChatLiteHandler::offlineFallbackSwitch(const std::string& from, const std::string& to,
                                                   const std::string& trigger) {
  llm::agent::RecordOfflineFallback(from, to, trigger);
  logger_.Warn("R11-FIX-14R: 远端模型调用失败，回落本地模型重试（最多一次）",
               {F("offline_fallback_used", true), F("fallback_from", from), F("fallback_to", to),
                F("trigger", trigger)});
  return to;
}

std::string ChatLiteHandler::offlineAwareErrContent(bool local_failed, const Error& err) const {
  // An ok error gives an empty text, so title and hint stay empty and the sentence goes without
  // brackets.
  const std::string raw = err.ok() ? std::string() : err.message();
  auto [title, hint] = classifyErrFacing(raw);
  // The hint is dropped here, because a failed local model has its own advice, and the offline
  // state is not consulted.
  if (local_failed) {
    std::string out = "本地模型调用失败";
    if (!title.empty()) out += "（" + title + "）";
    return out + "。请检查「模型管理」中本地模型端点是否可用后重试，或联网后使用远端模型。";
  }
  std::string out = "对话调用失败";
  if (!title.empty()) out += "（" + title + "）";
  // The hints end with their own full stop; the one added here closes the clause before them.
  out += hint.empty() ? std::string("，请重试。") : "。" + hint;
  if (llm::agent::IsNetOffline()) {
    if (!llm::agent::LocalFallbackModel().empty()) {
      out += " 当前处于离线状态：远端模型端点不可达。请联网后重试，或检查「模型管理」中的本地模型配置。";
    } else {
      out +=
          " 当前处于离线状态：远端模型端点不可达，且未配置可用的本地模型。请在联网后重试，或在「模型管理」中添加类型为本地"
          "（local）的 OpenAI 兼容模型。";
    }
  }
  return out;
}

}  // namespace tovarin::chat::handler
