/*
 * Watches a tool-calling run for signs that it makes no progress, and puts its tool results in
 * order. Calls are reduced to signature texts and outputs to fingerprints; the detectors keep a
 * window, a count or the rounds so far and answer from that, so a record must come before the
 * question it should affect. Only the frequency detector takes a lock here, the others change
 * their state without one. The fixer works apart from them: it rewrites failed or empty results
 * and rebuilds a message list so that results stand right behind the calls they answer.
 */
#include "fc/detectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "common/record.hpp"
#include "common/text.hpp"
#include "fc/arg_decoder.hpp"

namespace tovarin::fc {
namespace {

// Points into args, so the result holds only while args lives unchanged. A key with a null value
// still gives a pointer; nullptr means no such key or no object.
const SortedJson* Arg(const SortedJson& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string ArgText(const SortedJson& args, std::string_view key) {
  const SortedJson* v = Arg(args, key);
  return v ? GoV(*v) : std::string("<nil>");
}

uint32_t Crc32(std::string_view data) {
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

// A read offset as a whole number: only finite numbers inside the 64-bit
// range count; anything else (a text, 1e300, NaN) is offset 0.
int64_t ReadOffset(const SortedJson& args) {
  const SortedJson* v = Arg(args, "offset");
  return v == nullptr ? 0 : WholeNumber(*v).value_or(0);
}

std::string readFileSignature(std::string_view name, const SortedJson& args) {
  // Whole division puts nearby offsets into one block, so reads of one path that differ only
  // within a block share a signature. A missing offset counts as 0.
  const int64_t block = ReadOffset(args) / kReadSignatureBlock;
  return fmt::format("{}:{}:block{}", name, ArgText(args, "path"), block);
}

// The labels and the fixed order keep the parts apart, so the same text gives a different checksum
// input as old_text than as new_text. The checksum keeps the signature short however long the
// content is.
std::string writeFileSignature(std::string_view name, const SortedJson& args) {
  std::string content;
  if (const SortedJson* v = Arg(args, "action")) content += "action=" + GoV(*v) + "|";
  if (const SortedJson* v = Arg(args, "old_text")) content += "old=" + GoV(*v) + "|";
  if (const SortedJson* v = Arg(args, "new_text")) content += "new=" + GoV(*v) + "|";
  if (const SortedJson* v = Arg(args, "content")) content += "content=" + GoV(*v);
  return fmt::format("{}:{}:{}", name, ArgText(args, "path"), Crc32(content));
}

// The first key present wins, even with an empty value. Other arguments do not count, so one
// command with different options keeps its signature.
std::string bashSignature(std::string_view name, const SortedJson& args) {
  std::string command;
  for (std::string_view key : {"command", "code", "script"}) {
    if (const SortedJson* v = Arg(args, key)) {
      command = GoV(*v);
      break;
    }
  }
  return fmt::format("{}:{}", name, Crc32(command));
}

// The listed keys are taken in this order: a url printed as a and an id printed as 7 give
// name:url=a&id=7, and arguments outside the list are then ignored. Without a listed key the whole
// object is used. The doubled braces at the end are fmt's way to write a literal {}.
std::string defaultSignature(std::string_view name, const SortedJson& args) {
  std::vector<std::string> parts;
  for (std::string_view key : {"path", "url", "query", "command", "pattern", "name", "id"}) {
    if (const SortedJson* v = Arg(args, key)) parts.push_back(fmt::format("{}={}", key, GoV(*v)));
  }
  if (!parts.empty()) return fmt::format("{}:{}", name, Join(parts, "&"));
  if (args.is_object() && !args.empty()) return fmt::format("{}:{}", name, argsToKey(args));
  return fmt::format("{}:{{}}", name);
}

}  // namespace

// ---- signatures ---------------------------------------------------------------------

std::string argsToKey(const SortedJson& args) {
  std::vector<std::string> parts;
  if (args.is_object()) {
    // SortedJson keeps its keys in byte order already.
    for (auto it = args.begin(); it != args.end(); ++it) parts.push_back(it.key() + ":" + GoV(it.value()));
  }
  return "{" + Join(parts, ",") + "}";
}

std::string toolCallSignature(std::string_view name, const SortedJson& args) {
  if (name == "bash_exec" || name == "python_exec") return bashSignature(name, args);
  if (name == "edit_file" || name == "file_write" || name == "write_file" || name == "tovarin__file_write") {
    return writeFileSignature(name, args);
  }
  if (name == "read_file" || name == "file_reader" || name == "tovarin__file_reader") {
    return readFileSignature(name, args);
  }
  return defaultSignature(name, args);
}

// ---- repeat, idle, convergence, dangling ---------------------------------------------

void repeatDetector::record(const std::string& sig) {
  history_.push_back(sig);
  while (history_.size() > maxConsecutiveRepeat) history_.pop_front();
}

bool repeatDetector::isRepeating() const {
  // Without this a single recorded call would equal itself and count as a repeat. Later, one
  // different signature holds the answer at false until it has left the window.
  if (history_.size() < maxConsecutiveRepeat) return false;
  return std::all_of(history_.begin(), history_.end(), [&](const std::string& s) { return s == history_.back(); });
}

// Counts an unbroken run only: the signatures A, A, B give the counts 1, 2, 1.
void idleDetector::record(const std::string& sig) {
  if (sig == lastSig_) {
    ++count_;
    return;
  }
  lastSig_ = sig;
  count_ = 1;
}

std::string outputConvergenceDetector::fingerprintToolOutputs(const std::vector<std::string>& outputs) {
  std::string out;
  for (const std::string& o : outputs) {
    // The full length goes in because only a prefix of the text is kept: outputs with the same
    // beginning but different sizes stay different. If both are short enough to be kept whole, ab
    // and c give 2:ab|1:c|.
    out += std::to_string(o.size());
    out.push_back(':');
    out.append(o, 0, std::min(o.size(), convergenceFingerprintLen));
    out.push_back('|');
  }
  return out;
}

void outputConvergenceDetector::record(const std::vector<std::string>& tool_outputs) {
  history_.push_back(fingerprintToolOutputs(tool_outputs));
  while (history_.size() > maxConvergenceRounds) history_.pop_front();
}

bool outputConvergenceDetector::isConverged() const {
  if (history_.size() < maxConvergenceRounds) return false;
  return std::all_of(history_.begin(), history_.end(), [&](const std::string& s) { return s == history_.back(); });
}

void danglingToolDetector::recordRound(const std::vector<std::string>& tool_names, const std::string& llm_text) {
  // Both lists grow together, so one index means the same round in both; danglingWarning relies on
  // that.
  toolCalls_.push_back(tool_names);
  llmTexts_.push_back(llm_text);
}

std::string danglingToolDetector::danglingWarning() const {
  std::vector<std::string> dangling;
  std::set<std::string> reported;
  for (size_t round = 0; round < toolCalls_.size(); ++round) {
    for (const std::string& name : toolCalls_[round]) {
      if (reported.contains(name)) continue;
      bool referenced = false;
      // Only texts of later rounds count, so a tool of the last round is reported as unreferenced.
      // A tool called in rounds 0 and 2 but mentioned only in round 1 is reported too, because of
      // its second call.
      for (size_t later = round + 1; later < llmTexts_.size() && !referenced; ++later) {
        referenced = llmTexts_[later].find(name) != std::string::npos;
      }
      if (!referenced) {
        reported.insert(name);
        dangling.push_back(name);
      }
    }
  }
  if (dangling.empty()) return "";
  return std::string(kDanglingWarningPrefix) + Join(dangling, ", ") + std::string(kDanglingWarningSuffix);
}

// ---- frequency ----------------------------------------------------------------------

const std::map<std::string, toolFrequencyConfig>& defaultToolFreqConfig() {
  static const std::map<std::string, toolFrequencyConfig> table = {
      {"bash_exec", {150, 300}},
      {"python_exec", {50, 100}},
      {"read_file", {60, 100}},
      {"file_reader", {60, 100}},
      {"tovarin__file_reader", {60, 100}},
      {"web_search", {20, 40}},
      {"web_fetch", {20, 40}},
      {"file_list", {30, 60}},
      {"tovarin__file_list", {30, 60}},
      {std::string(kDefaultFreqRow), {30, 50}},
  };
  return table;
}

std::shared_ptr<ToolFrequencyDetector> NewToolFrequencyDetector() {
  return std::make_shared<ToolFrequencyDetector>(defaultToolFreqConfig());
}

ToolFrequencyCheck ToolFrequencyDetector::RecordAndCheck(const std::string& tool_name) {
  std::lock_guard lk(mu_);
  toolFrequencyConfig limits;  // no row at all: no limits
  if (auto it = config_.find(tool_name); it != config_.end()) {
    limits = it->second;
  } else if (auto def = config_.find(std::string(kDefaultFreqRow)); def != config_.end()) {
    limits = def->second;
  }
  // Blocked calls are counted as well, so a tool that has reached its hard limit stays blocked
  // until Reset.
  const int64_t n = ++counts_[tool_name];
  // Tested before the warning, so a block wins when both apply. With a warning at 20 and a hard
  // limit of 40, call 20 warns, 21 to 39 pass and from 40 on they are blocked. A limit of 0 or
  // less turns its check off.
  if (limits.HardLimit > 0 && n >= limits.HardLimit) {
    return {false, true, fmt::format(kFrequencyBlockFormat, tool_name, n, limits.HardLimit)};
  }
  if (limits.WarnThreshold > 0 && n >= limits.WarnThreshold && !warned_[tool_name]) {
    warned_[tool_name] = true;
    return {true, false, fmt::format(kFrequencyWarnFormat, tool_name, n, limits.WarnThreshold)};
  }
  return {};
}

void ToolFrequencyDetector::Reset() {
  std::lock_guard lk(mu_);
  counts_.clear();
  warned_.clear();
}

// ---- loop ---------------------------------------------------------------------------

std::unique_ptr<LoopDetector> NewLoopDetector() { return std::make_unique<LoopDetector>(kLoopWindow); }

bool LoopDetector::Check(const std::vector<ToolCallRec>& tool_calls) {
  for (const ToolCallRec& call : tool_calls) {
    // SortedJson writes its keys sorted; Dump never fails (bad bytes are replaced).
    recent_.push_back(loopSig{call.name, Dump(call.args)});
    while (recent_.size() > maxLen_) recent_.pop_front();
    // The window outlives the call, so repeats spread over several rounds add up. The test for 0
    // is needed because the window would then be empty and of the right size, and all_of is true
    // for an empty range.
    if (maxLen_ > 0 && recent_.size() == maxLen_ &&
        std::all_of(recent_.begin(), recent_.end(), [&](const loopSig& s) { return s == recent_.front(); })) {
      return true;
    }
  }
  return false;
}

// ---- todo ---------------------------------------------------------------------------

namespace {

struct TodoPayload {
  static constexpr std::string_view kRecordName = "TodoPayload";
  std::vector<TodoItem> items;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Items", "items", r.items);
  }
};

}  // namespace

std::unique_ptr<TodoTracker> NewTodoTracker() { return std::make_unique<TodoTracker>(); }

void TodoTracker::ParseTodoCalls(const std::vector<ToolCallRec>& tool_calls) {
  for (const ToolCallRec& call : tool_calls) {
    if (call.name != "write_todos") continue;
    auto decoded = DecodeJsonText(call.result, "write_todos result");
    if (!decoded) continue;
    const auto parsed = ToOrdered(*decoded);
    // A non-empty items list replaces everything tracked so far; another result is tried as a
    // single item below.
    if (auto payload = FromJson<TodoPayload>(parsed); payload && !payload->items.empty()) {
      items = std::move(payload->items);
      continue;
    }
    auto item = FromJson<TodoItem>(parsed);
    if (!item || item->content.empty()) continue;
    // A single item only updates the status of the first tracked one with the same content. One
    // that is not tracked yet is not added.
    for (TodoItem& tracked : items) {
      if (tracked.content == item->content) {
        tracked.status = item->status;
        break;
      }
    }
  }
}

int64_t TodoTracker::pendingCount() const {
  return std::count_if(items.begin(), items.end(), [](const TodoItem& i) { return i.status == "pending"; });
}

// Between reminders the pending count must have changed: after a reminder at 3 the answer is no
// while 3 are pending, and yes at 2 if reminders are left. Remind checks none of this, so the
// caller has to ask here first.
bool TodoTracker::CanRemind() const { return reminders_ < max_reminders && pendingCount() != lastRemindedPending_; }

std::string TodoTracker::Remind() {
  ++reminders_;
  lastRemindedPending_ = pendingCount();
  std::vector<std::string> pending;
  for (const TodoItem& i : items) {
    if (i.status == "pending") pending.push_back(i.content);
  }
  return fmt::format(kTodoRemindFormat, lastRemindedPending_, Join(pending, "、"));
}

// ---- sandbox ------------------------------------------------------------------------

std::unique_ptr<SandboxBlockDetector> NewSandboxBlockDetector(int64_t limit) {
  return std::make_unique<SandboxBlockDetector>(limit);
}

bool SandboxBlockDetector::RecordTool(const std::string& tool_name, const ToolResultMeta* meta) {
  if (meta != nullptr && IsSandboxFailure(*meta)) {
    // Failures add up only while they come from one tool: A, A, B makes the count run 1, 2, 1. An
    // empty name on either side does not break the run.
    if (!tool_name.empty() && !lastTool_.empty() && tool_name != lastTool_) count_ = 0;
    ++count_;
    lastTool_ = tool_name;
  } else {
    count_ = 0;
    lastTool_.clear();
  }
  return count_ >= limit_;
}

bool SandboxBlockDetector::Record(const ToolResultMeta* meta) {
  if (meta != nullptr && IsSandboxFailure(*meta)) {
    ++count_;
  } else {
    count_ = 0;
  }
  // With the name forgotten, the next named failure carries on the count that both methods share
  // and does not restart it.
  lastTool_.clear();
  return count_ >= limit_;
}

// Uses the current count, so it must be asked for before a good result sets that back to 0.
std::string SandboxBlockDetector::MeltdownMessage() const { return fmt::format(kSandboxMeltdownFormat, count_); }

// ---- fixer --------------------------------------------------------------------------

bool DanglingToolCallFixer::Fix(std::vector<ToolCallRec>& tool_calls, const std::vector<std::string>* shown) const {
  bool changed = false;
  for (size_t i = 0; i < tool_calls.size(); ++i) {
    ToolCallRec& call = tool_calls[i];
    if (call.name.empty()) continue;
    if (!call.error.empty()) {
      // shown runs parallel to tool_calls and, as far as it reaches, takes the place of the stored
      // result behind the error text. The error stays set, so a second pass without shown would
      // wrap the result again.
      const std::string& own = (shown != nullptr && i < shown->size()) ? (*shown)[i] : call.result;
      std::string text = fmt::format(kFixFailedResultFormat, call.error, call.name);
      if (!TrimSpace(own).empty()) text.append("\n").append(own);
      call.result = std::move(text);
      changed = true;
    } else if (TrimSpace(call.result).empty()) {
      call.result = fmt::format(kFixEmptyResultFormat, call.name);
      changed = true;
    }
  }
  return changed;
}

std::string DanglingToolCallFixer::syntheticToolResult(const std::string& tool_name, bool invalid) {
  if (!invalid) return std::string(kSyntheticInterrupted);
  if (tool_name == "write_file") return std::string(kSyntheticWriteFileInvalid);
  // Cut before it goes into the outer format, so a long tool name cannot cost the wording around
  // it.
  const std::string detail = CutBytes(fmt::format(kInvalidArgumentsFormat, tool_name), kInvalidArgumentsMaxBytes);
  return fmt::format(kSyntheticInvalidFormat, detail);
}

bool DanglingToolCallFixer::PatchMessagesInPlace(std::vector<FCMessage>& messages) const {
  // The patched list is the list itself exactly when walking it in patch
  // order visits every message once, in place: each call's result stands
  // right behind it (in call order) and no tool message is left over.
  std::unordered_map<std::string_view, std::deque<size_t>> results;
  // The map's keys are views of the ids inside messages, so the list must stay unchanged until the
  // walk is over; it is replaced only after that.
  for (size_t i = 0; i < messages.size(); ++i) {
    const FCMessage& m = messages[i];
    if (m.role == "tool" && !m.tool_call_id.empty()) results[m.tool_call_id].push_back(i);
  }
  size_t next = 0;
  bool in_place = true;
  auto answered_here = [&](const FCToolCall& call) {
    if (call.id.empty()) return true;
    auto it = results.find(call.id);
    if (it == results.end() || it->second.empty()) return false;
    size_t at = it->second.front();
    it->second.pop_front();
    // next is the position the patched list would fill now. A call at 0 with its result at 1
    // matches and leaves next at 2. With a user message between them the result at 2 meets a next
    // of 1, and the list has to be rebuilt.
    return at == next++;
  };
  for (size_t i = 0; i < messages.size() && in_place; ++i) {
    const FCMessage& m = messages[i];
    if (m.role == "tool") continue;
    in_place = i == next++;
    if (!in_place || m.role != "assistant") continue;
    // The order of the three lists must stay the same as in PatchMessages, or this check would
    // accept an arrangement that the rebuild would change.
    for (const auto* calls : {&m.tool_calls, &m.invalid_tool_calls, &m.additional_tool_calls}) {
      for (const FCToolCall& c : *calls) {
        if (in_place) in_place = answered_here(c);
      }
    }
  }
  // A tool message that no call claims does not advance next, so when it stands at the very end
  // only the size comparison notices it.
  if (in_place && next == messages.size()) return false;
  messages = PatchMessages(messages);
  return true;
}

std::vector<FCMessage> DanglingToolCallFixer::PatchMessages(const std::vector<FCMessage>& messages) const {
  if (messages.empty()) return messages;
  // The positions of the results of each call id, in order.
  std::unordered_map<std::string, std::deque<size_t>> results;
  for (size_t i = 0; i < messages.size(); ++i) {
    const FCMessage& m = messages[i];
    if (m.role == "tool" && !m.tool_call_id.empty()) results[m.tool_call_id].push_back(i);
  }
  std::vector<FCMessage> out;
  out.reserve(messages.size());
  auto answer = [&](const FCToolCall& call, bool invalid) {
    if (call.id.empty()) return;
    auto it = results.find(call.id);
    if (it != results.end() && !it->second.empty()) {
      out.push_back(messages[it->second.front()]);
      // Taking the result off lets a second call with the same id get the next one. Results that
      // no call takes do not reach the patched list.
      it->second.pop_front();
      return;
    }
    FCMessage synthetic;
    synthetic.role = "tool";
    synthetic.tool_call_id = call.id;
    synthetic.content = syntheticToolResult(call.function.name, invalid);
    out.push_back(std::move(synthetic));
  };
  for (const FCMessage& m : messages) {
    // Tool messages stand only behind the call they answer (below).
    if (m.role == "tool") continue;
    out.push_back(m);
    if (m.role != "assistant") continue;
    for (const FCToolCall& c : m.tool_calls) answer(c, false);
    // The flag only chooses the wording of a synthetic answer; a stored result for an invalid call
    // is copied as it is.
    for (const FCToolCall& c : m.invalid_tool_calls) answer(c, true);
    for (const FCToolCall& c : m.additional_tool_calls) answer(c, false);
  }
  return out;
}

}  // namespace tovarin::fc
