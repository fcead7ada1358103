/*
 * Guards a map of running turns with one mutex and builds model messages from history. Handles are
 * shared, so one returned by Get stays valid after its turn has unregistered. The history
 * conversions do not touch the registry: one maps messages one to one, the other expands a stored
 * assistant entry into its calls and their results, cutting long results.
 */
#include "chat/handler/turn_records.hpp"

#include "common/text.hpp"

namespace tovarin::chat::handler {

void TurnRegistry::Register(const std::string& request_id, std::shared_ptr<turnHandle> handle) {
  if (request_id.empty() || !handle) return;
  std::lock_guard lock(mu_);
  // An earlier handle under this id is let go without being cancelled.
  entries_[request_id] = std::move(handle);
}

void TurnRegistry::Unregister(const std::string& request_id) {
  if (request_id.empty()) return;
  std::lock_guard lock(mu_);
  entries_.erase(request_id);
}

std::pair<std::shared_ptr<turnHandle>, bool> TurnRegistry::Get(const std::string& request_id) const {
  if (request_id.empty()) return {nullptr, false};
  std::lock_guard lock(mu_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return {nullptr, false};
  return {it->second, true};
}

void TurnRegistry::CancelAll() const {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, handle] : entries_) {
      // The functions are copied so that they can be called once the lock is released, even if
      // their handles are gone by then.
      if (handle->cancel) cancels.push_back(handle->cancel);
    }
  }
  // Outside the lock: a cancelled turn unregisters itself.
  for (auto& cancel : cancels) cancel();
}

size_t TurnRegistry::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<fc::FCMessage> convertHistoryToFC(const std::vector<Message>& history) {
  std::vector<fc::FCMessage> out;
  out.reserve(history.size());
  for (const auto& m : history) {
    fc::FCMessage msg{.role = m.role, .content = m.content, .tool_call_id = m.tool_call_id};
    for (const auto& tc : m.tool_calls) {
      msg.tool_calls.push_back(
          {.id = tc.id, .type = "function", .function = {.name = tc.function.name, .arguments = tc.function.arguments}});
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::vector<llm::ChatMessage> assembleHistoryMessages(const std::vector<ports::MessageEntry>& entries) {
  std::vector<llm::ChatMessage> out;
  for (const auto& e : entries) {
    if (e.role == "user") {
      out.push_back({.role = "user", .content = e.content});
    } else if (e.role == "tool") {
      out.push_back({.role = "tool", .content = truncateToolResult(e.content), .tool_call_id = e.tool_call_id});
    } else if (e.role == "assistant") {
      llm::ChatMessage msg{.role = "assistant", .content = e.content};
      for (const auto& tc : e.tool_calls) {
        // The loop below skips calls without an id as well, so no tool message refers to a call
        // that is not listed here.
        if (tc.id.empty()) continue;
        msg.tool_calls.push_back(
            {.id = tc.id, .type = "function", .function = {.name = tc.name, .arguments = Dump(tc.arguments)}});
      }
      // The message with the calls has to come before the results that answer them.
      out.push_back(std::move(msg));
      for (const auto& tc : e.tool_calls) {
        if (tc.id.empty() || tc.result.empty()) continue;
        out.push_back({.role = "tool", .content = truncateToolResult(tc.result), .tool_call_id = tc.id});
      }
    }
  }
  return out;
}

std::string truncateToolResult(std::string_view text) {
  // Counts characters, not bytes: 4000 Chinese characters, 12000 bytes in UTF-8, pass unchanged,
  // while 4001 lose the last one and gain the marker.
  const int64_t total = RuneCount(text);
  if (total <= kMaxHistoryToolResultRunes) return std::string(text);
  return CutRunes(text, static_cast<size_t>(kMaxHistoryToolResultRunes)) + "\n...[已截断，原结果共 " +
         std::to_string(total) + " 字符]";
}

}  // namespace tovarin::chat::handler
