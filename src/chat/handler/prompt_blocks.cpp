/*
 * Builds the system messages that open a model request: tool list and rules, persona, model guide,
 * and a block of context about the user. buildPromptBlocks1to5 looks up the first three in the
 * stable-prefix cache and builds them on a miss, while the context block is put together for each
 * request from memory, related sessions, the active goal and a vector search. A failed context
 * lookup is logged and its part left out, so the prompt is still built.
 * setStablePrefixCacheFromFrozen fills the same cache from already frozen messages and therefore
 * has to derive the same key. The date line is kept out of the cached text.
 */
#include "chat/handler/prompt_blocks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "common/env.hpp"
#include "common/re.hpp"
#include "common/text.hpp"
#include "fc/round_tools.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// Process-wide and atomic, so it can be set while other threads build prompts.
std::atomic<int> g_max_worker_tasks{kDefaultMaxGlobalWorkerTasks};

std::vector<std::string> coreToolNames() { return {fc::CoreTools.begin(), fc::CoreTools.end()}; }

// The extra names are passed in so that the caller fetches them once per prompt instead of once
// per tool.
bool isCoreTool(const std::string& name, const std::vector<std::string>& extra) {
  return std::find(fc::CoreTools.begin(), fc::CoreTools.end(), name) != fc::CoreTools.end() ||
         std::find(extra.begin(), extra.end(), name) != extra.end();
}

// The key's first 8 characters, for log lines.
std::string keyHead(const std::string& key) { return key.substr(0, 8); }

}  // namespace

// ---------------------------------------------------------------- free helpers

std::string formatDateHeader(const Time& local) {
  // Sunday comes first, so a weekday of 0 picks 星期日. The modulo at the lookup keeps the index
  // inside the table.
  static constexpr std::array<std::string_view, 7> kWeekdays = {"星期日", "星期一", "星期二", "星期三",
                                                                 "星期四", "星期五", "星期六"};
  Time::Fields f = local.Civil();
  // The zone name is fixed text and nothing is converted here, so the caller must pass a time
  // already in local terms.
  return fmt::format("[DYNAMIC]\ndate={:04d}-{:02d}-{:02d} | weekday={} | timezone=Asia/Shanghai", f.year, f.month,
                     f.day, kWeekdays[static_cast<size_t>(f.weekday) % 7]);
}

bool shouldSkipSessionSearch(std::string_view message) {
  static constexpr std::array<std::string_view, 13> kGreetings = {
      "hi", "hello", "hey", "你好", "您好", "谢谢", "感谢", "在吗", "在么", "好的", "ok", "yes", "no"};
  std::string trimmed = TrimSpace(message);
  // Counts characters, not bytes: "你好" is six bytes but two characters, and is skipped here.
  // "Hello" has five and is caught by the list below, after lowercasing.
  if (RuneCount(trimmed) < 4) return true;
  std::string lower = ToLower(trimmed);
  return std::find(kGreetings.begin(), kGreetings.end(), lower) != kGreetings.end();
}

std::string maskAsyncTaskIDs(std::string_view text) {
  // Compiled once. The last number needs ten digits or more: "async-3-1700000000" is masked,
  // "async-3-123" stays. Masking keeps old task ids in recalled text from being taken for live
  // ones.
  static const Regex re(R"(async-\d+-\d{10,})");
  return re.ReplaceAllLiteral(text, "async-**-****");
}

int memoryInjectTopK() {
  auto n = ParseInt(Getenv("TOVARIN_MEMORY_INJECT_TOP_K"));
  // Unset, unreadable, below 1 or too large for an int all give the default. The upper check must
  // come before the cast, which could otherwise change the value.
  if (!n || *n < 1 || *n > std::numeric_limits<int>::max()) return kDefaultMemoryInjectTopK;
  return static_cast<int>(*n);
}

// Shows in prompts built after the call; a block 1 already in the stable-prefix cache is returned
// with the number it was built with.
void SetMaxGlobalWorkerTasks(int n) { g_max_worker_tasks.store(n); }
int MaxGlobalWorkerTasks() { return g_max_worker_tasks.load(); }

const std::string& fcRulesLine() {
  // Built on first use, and thread-safe as a function-local static, so the returned reference
  // stays valid. The rules form one line closed by a newline.
  static const std::string line = [] {
    const std::vector<std::string> rules = {
        "r1=多步任务完成全部步骤不中途停止",
        "r2=全部完成后才输出最终总结",
        "r5=校验任务实际计算确认结果",
        "r6=模糊时调ask_clarification反问不重复",
        "r8=调spawn_worker派领域专家时level=specialist且必须带expert_type或name或system_prompt",
        "r9=软件开发任务(写/改/调试/构建/审查代码)优先派level=specialist且expert_type=dev;"
        "跨位置批量文件操作及可拆成两个以上独立子任务的复杂任务派level=pro,不派dev",
        "r10=需要实时信息(天气/新闻/股价等)或耗时任务时必须spawn_worker派发执行,不要凭记忆直接回答",
        "r11=lite工作者只能轻量读写和浅层搜索(无bash_exec/无web_fetch,可写普通工作区文件但不能删除或执行),"
        "需执行命令/删除/抓取网页正文/深度搜索的任务必须派level=specialist(dev)或level=pro;"
        "首选level能力不足时可再派一次更强level(每轮一次,总计最多两次派发,不重复同一level);"
        "之后必须如实向用户报告worker结果(成功或失败),不得编造",
    };
    return Join(rules, " | ") + "\n";
  }();
  return line;
}

// ---------------------------------------------------------------- handler

std::string ChatLiteHandler::buildDateHeader() { return formatDateHeader(clock_->Now().Local()); }

std::string ChatLiteHandler::dynamicFCSystemPrompt() {
  // The first blank line has to be the one after the date header, because buildPromptBlocks1to5
  // splits there to drop the date.
  std::string text = buildDateHeader() + "\n\n";
  std::vector<fc::ToolInfo> tools;
  // A runner that cannot list its tools and one that lists none end alike, in the short
  // "role=none" prompt without the rules.
  if (auto* lister = fc::AsToolDetailLister(tool_runner_.get())) tools = lister->ListToolDetails();
  if (tools.empty()) {
    text += "[FC_TOOLS]\nrole=none\n\n[USAGE]\nprogressive=false\n";
    return text;
  }
  const std::vector<std::string> extra = fc::ExtraCoreTools();
  // Points into tools, which must not be changed while these pointers are in use. Core tools are
  // written at once and the others collected, because their count precedes their list.
  std::vector<const fc::ToolInfo*> deferrable;
  text += "[FC_TOOLS]\n";
  for (const auto& t : tools) {
    if (isCoreTool(t.name, extra)) {
      text += fmt::format("role=core | name={} | desc={}\n", t.name, fc::truncateToolDesc(t.description));
    } else {
      deferrable.push_back(&t);
    }
  }
  if (!deferrable.empty()) {
    text += fmt::format("\n[DEFERRABLE]\ncount={}\n", deferrable.size());
    for (const auto* t : deferrable) {
      text += fmt::format("name={} | desc={}\n", t->name, fc::truncateToolDesc(t->description));
    }
  }
  text += "\n[USAGE]\n";
  text += fmt::format("progressive=false | core_direct_call=true | retry_on_empty=true | max_subagent_spawns={}\n",
                      MaxGlobalWorkerTasks());
  text +=
      "task_control：用户要求停止/改变后台任务时，先 action=list 拿到任务摘要+状态+时间，确认指代后再 action=stop 或 "
      "action=instruct(task_id,text)；改向指令在任务下一轮推理前生效。\n";
  text += "\n[RULES]\n";
  text += fcRulesLine();
  return text;
}

// Returns up to four messages in the order tools, persona, guide, context; empty blocks are left
// out. Blocks 1 to 3 come from the cache or are built and stored, the context block is assembled
// on each call.
std::vector<fc::FCMessage> ChatLiteHandler::buildPromptBlocks1to5(const Context& ctx, const chatRequest& req,
                                                                  const fc::FCLoopConfig& cfg,
                                                                  const std::string& system_prompt,
                                                                  const std::string& account_id) {
  // The lookups below all use this one fixed id; account_id enters the cache key alone.
  const std::string user(kPromptUserID);
  const std::string& message = req.message;

  // 1. Persona.
  std::string persona_prompt = persona_svc_ ? persona_svc_->BuildSystemPrompt(ctx, "default", system_prompt) : "";
  // Taken before the cache lookup, since it is part of the key: a changed persona leads to a
  // different entry.
  std::string persona_hash = computePersonaHash(persona_prompt);

  // 2-3. Blocks 1 to 3, from the stable-prefix cache when it holds them.
  std::string key;
  std::string block1_text;
  std::string guide;
  bool hit = false;
  if (stable_prefix_cache_) {
    key = computeStablePrefixKey(cfg.model, account_id, persona_hash, coreToolNames());
    if (auto entry = stable_prefix_cache_->Get(key)) {
      hit = true;
      block1_text = entry->Block1.content;
      // On a hit all three texts are taken from the entry, so they stay together as they were
      // stored. An entry without a guide gives an empty one, which is then left out.
      persona_prompt = entry->Block2.content;
      guide = entry->Block3 ? entry->Block3->content : "";
      logger_.Info("P1-2 stable prefix cache: hit",
                   {F("cache_key", keyHead(key)), F("has_block3", entry->Block3.has_value())});
    }
  }
  if (!hit) {
    std::string full = dynamicFCSystemPrompt();
    // Splits at the first blank line alone: "date...\n\n[FC_TOOLS]..." leaves everything from
    // [FC_TOOLS] on. With the date inside, the cached block would be out of date the next day.
    auto pieces = SplitN(full, "\n\n", 2);
    block1_text = pieces.size() == 2 ? pieces[1] : full;
    guide = fc::modelFamilyGuide(cfg.model);
  }

  // 4. Block 4.
  std::vector<std::string> parts;
  if (memory_snapshot_) {
    std::optional<std::vector<storage::MemorySnapshotItem>> items;
    // An unset value means not cached, an empty list means known to be empty. Both are needed, so
    // that a user without memories is not fetched again on each request.
    if (memory_snapshot_cache_) items = memory_snapshot_cache_->Get(user);
    if (!items) {
      auto got = memory_snapshot_->GetSnapshot(ctx, user);
      if (got) {
        items = std::move(*got);
        if (memory_snapshot_cache_) memory_snapshot_cache_->Set(user, *items);
      } else {
        logger_.Debug("记忆快照获取失败，跳过注入", {logging::Err(got.error())});
      }
    }
    if (items && !items->empty()) {
      parts.push_back(std::string(kMemorySnapshotMarker) + "\n" + formatMemorySnapshotItems(*items));
    }
  }
  // Short messages and greetings say too little to search by, so neither the cache nor the
  // searcher is asked.
  if (session_searcher_ && !message.empty() && !shouldSkipSessionSearch(message)) {
    std::optional<SessionSearchResults> results = SessionSearchCacheGet(session_search_cache_.get(), user, message);
    if (!results) {
      auto got = session_searcher_->Search(ctx, user, message, kRelatedSessionLimit);
      if (got) {
        SessionSearchCacheSet(session_search_cache_.get(), user, message, *got);
        results = std::move(*got);
      } else {
        logger_.Debug("跨会话检索失败，跳过上下文注入", {logging::Err(got.error())});
      }
    }
    if (results && !results->empty()) {
      std::string part = std::string(kRelatedSessionsMarker) + "\n";
      int n = 0;
      for (const auto& r : *results) {
        if (!r) continue;
        // The current conversation is skipped, since a session should not be listed as related to
        // itself.
        if (r->Session && r->Session->id == req.conversation_id) continue;
        std::string summary = maskAsyncTaskIDs(r->Summary);
        // The limit applies to the summary's bytes; the ellipsis comes on top of it.
        if (summary.size() > kRelatedSummaryMaxBytes) summary = CutBytes(summary, kRelatedSummaryMaxBytes) + "…";
        part += fmt::format("{}={} | sim={:.2f}\n", ++n, summary, r->Similarity);
      }
      // If each result was skipped, the heading would stand alone, so the part is dropped. n grows
      // for kept results alone, which keeps the numbering without gaps.
      if (n > 0) parts.push_back(std::move(part));
    }
  }
  if (goal_repo_) {
    auto got = goal_repo_->GetActive(ctx, user);
    if (!got) {
      logger_.Debug("目标查询失败，跳过注入", {logging::Err(got.error())});
    } else if (*got) {
      // Two layers are opened here: the call succeeded, and there is an active goal. Success
      // without a goal adds nothing.
      const auto& goal = **got;
      std::string part = fmt::format("{}\nobjective={}\nstatus={}\n", kActiveGoalMarker, goal.objective, goal.status);
      if (!goal.plan_text.empty()) part += fmt::format("plan={}\n", goal.plan_text);
      parts.push_back(std::move(part));
      if (goal.status == storage::goal::kGoalBlocked) {
        parts.emplace_back(
            "[GOAL_BLOCKED] 当前目标处于阻塞状态。建议调用 goal_clarify 向用户追问具体细节，或调用 goal_update 切换到 "
            "active/completed。");
      }
    }
  }
  if (mem_manager_ && !message.empty()) {
    // A limit of its own, so a slow vector search delays the prompt by a bounded time and is then
    // treated like any other failure. It is cancelled right after the call, before the results are
    // read.
    auto [search_ctx, cancel] = WithTimeout(ctx, kMemorySearchTimeout);
    auto got = mem_manager_->Search(search_ctx, message, user, memoryInjectTopK(), req.conversation_id);
    cancel();
    if (!got) {
      logger_.Debug("TP-MEMORY-INJECT-01: 向量记忆检索失败，跳过注入", {logging::Err(got.error())});
    } else if (!got->empty()) {
      std::string part = std::string(kMemoryContextMarker) + "\n";
      size_t total = 0;
      for (size_t i = 0; i < got->size(); ++i) {
        const MemoryResult& r = (*got)[i];
        // The printed number is the place in the search result, so a skipped entry leaves a gap:
        // if the first is of this layer, the list starts at 2.
        if (r.layer == storage::kMemoryLayerL1) continue;
        std::string content = maskAsyncTaskIDs(r.memory.content);
        if (content.size() > kMemoryContentMaxBytes) content = CutBytes(content, kMemoryContentMaxBytes) + "...";
        // Counts the contents, not the numbers and labels around them. It stops at the first entry
        // that does not fit instead of trying shorter ones further down, so no lower-ranked entry
        // takes its place.
        if (total + content.size() > kMemoryContextMaxBytes) break;
        part += fmt::format("{}. [{}] {}", i + 1, r.layer, content);
        if (r.memory.importance > 0.7) part += " (重要)";
        part += "\n";
        total += content.size();
      }
      // Zero means that no content was added, so the heading is not sent alone.
      if (total > 0) parts.push_back(std::move(part));
    }
  }
  std::string block4 = Join(parts, "\n\n");

  // 5-6. Assembly, the guide third.
  std::vector<fc::FCMessage> msgs;
  msgs.reserve(4);
  // Kept beside msgs because storing the cache entry below needs to know which blocks exist, and
  // their position in msgs does not tell.
  std::optional<fc::FCMessage> block1_msg, persona_msg, guide_msg;
  if (!block1_text.empty()) msgs.push_back(*(block1_msg = cachedSystemMessage(block1_text)));
  if (!persona_prompt.empty()) msgs.push_back(*(persona_msg = cachedSystemMessage(persona_prompt)));
  if (!block4.empty()) msgs.push_back(cachedSystemMessage(block4));
  if (!guide.empty()) {
    guide_msg = cachedSystemMessage(guide);
    // More than two means tools, persona and context are all there, so the guide goes between
    // persona and context: [1, 2, 4] becomes [1, 2, 3, 4]. With two or fewer it is appended.
    if (msgs.size() > 2) {
      msgs.insert(msgs.begin() + 2, *guide_msg);
    } else {
      msgs.push_back(*guide_msg);
    }
  }

  // 7. Store blocks 1 to 3 after a miss.
  if (!hit && stable_prefix_cache_ && !key.empty() && block1_msg && persona_msg) {
    // An entry needs both the tool block and the persona; the guide may be missing. The context
    // block is left out because it depends on the message and the user's current data.
    auto entry = std::make_shared<CachedBlocks>();
    entry->Block1 = *block1_msg;
    entry->Block2 = *persona_msg;
    entry->Block3 = guide_msg;
    entry->ContentHash = computeStableContentHash(entry->Block1, entry->Block2, entry->Block3);
    entry->UserID = user;
    stable_prefix_cache_->Set(key, entry);
    logger_.Info("P1-2 stable prefix cache: miss/set", {F("cache_key", keyHead(key)), F("blocks", guide_msg ? 3 : 2),
                                                        F("has_block3", guide_msg.has_value())});
  }

  // 8. Diagnostics.
  if (logger_.Enabled(logging::Level::kDebug)) {
    size_t total_chars = 0;
    int snapshot_count = 0;
    for (const auto& m : msgs) {
      total_chars += m.content.size();
      // Moves on by one after each match so that repeats within one message are counted, too, not
      // just the messages that hold the marker.
      for (size_t pos = m.content.find(kMemorySnapshotMarker); pos != std::string::npos;
           pos = m.content.find(kMemorySnapshotMarker, pos + 1)) {
        ++snapshot_count;
      }
    }
    logger_.Debug("L-07 诊断: system 块快照计数", {F("system_msgs", msgs.size()), F("total_chars", total_chars),
                                                   F("memory_snapshot_count", snapshot_count)});
  }
  return msgs;
}

// Sorts frozen messages back into blocks, since a snapshot does not label them: the first cached
// one is the tool block, the guide is known by its marker, and the persona is the first of the
// rest without a known marker.
void ChatLiteHandler::setStablePrefixCacheFromFrozen(const std::string& model, const std::vector<fc::FCMessage>& frozen,
                                                     const std::string& account_id) {
  // Tool block and persona are both required, so fewer than two messages cannot make an entry.
  if (!stable_prefix_cache_ || frozen.size() < 2) return;
  // Openings that rule a message out as persona. A new kind of part that can come first in the
  // context block needs its marker here, or that block could be stored as the persona.
  static constexpr std::array<std::string_view, 6> kNotPersona = {kModelGuideMarker,  kMemorySnapshotMarker,
                                                                  kRelatedSessionsMarker, kActiveGoalMarker,
                                                                  kGoalBlockedMarker, kMemoryContextMarker};
  const fc::FCMessage* block1 = nullptr;
  const fc::FCMessage* persona = nullptr;
  const fc::FCMessage* guide = nullptr;
  for (const auto& m : frozen) {
    // Messages without cache_control do not belong to the cached prefix.
    if (!m.cache_control) continue;
    if (!block1) {
      block1 = &m;
      continue;
    }
    if (HasPrefix(m.content, kModelGuideMarker)) {
      if (!guide) guide = &m;
      continue;
    }
    if (!persona && std::none_of(kNotPersona.begin(), kNotPersona.end(),
                                 [&](std::string_view p) { return HasPrefix(m.content, p); })) {
      persona = &m;
    }
  }
  // An entry with either block missing would give later requests an incomplete prompt on a hit.
  if (!block1 || !persona) return;
  std::string persona_hash = computePersonaHash(persona->content);
  if (persona_hash.empty()) return;
  // Has to be built from the same inputs as in buildPromptBlocks1to5, or its lookups would not
  // find this entry.
  std::string key = computeStablePrefixKey(model, account_id, persona_hash, coreToolNames());
  // An entry already there is kept, so repeated snapshot hits do not write it again.
  if (stable_prefix_cache_->Get(key)) return;
  auto entry = std::make_shared<CachedBlocks>();
  entry->Block1 = *block1;
  entry->Block2 = *persona;
  if (guide) entry->Block3 = *guide;
  entry->ContentHash = computeStableContentHash(entry->Block1, entry->Block2, entry->Block3);
  entry->UserID = std::string(kPromptUserID);
  stable_prefix_cache_->Set(key, entry);
  logger_.Info("P1-2 stable prefix cache: set (from frozen)", {F("cache_key", keyHead(key)),
                                                               F("blocks", guide ? 3 : 2), F("has_block3", guide != nullptr)});
}

}  // namespace tovarin::chat::handler
