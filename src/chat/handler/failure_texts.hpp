// What the page is told when a model call of a chat turn fails: one Chinese
// sentence saying what went wrong and what the user can do, never the raw
// error of a model service; and the clause that completes "已完成 N 次工具调用，
// 但…。" when tool calls ran but no final reply came.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tovarin::chat::handler {

// (title, hint) of a raw error text; both empty for a blank text or one that
// cleans away to nothing.
std::pair<std::string, std::string> classifyErrFacing(std::string_view message);
// Whether any fragment occurs in the (already lower-cased) text.
bool containsAny(std::string_view lowered, const std::vector<std::string_view>& fragments);
// The reason clause for a turn whose tool calls ran but whose final reply
// did not come (error ok: "未生成最终回复").
std::string classifyLLMFailureReason(const Error& err);
// Whether the model that failed was the local fallback model.
bool actualTargetIsLocal(bool fallback_tried, const std::string& model);

}  // namespace tovarin::chat::handler
