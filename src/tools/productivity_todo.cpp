// The to-do list, the translation tool and the small conversions beside them.
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "tools/productivity.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {

// An absent argument and one that is not text, such as a title of 5, both come out empty, so
// callers need to test only for empty.
std::string Text(const SortedJson& args, std::string_view name) { return ArgText(args, name).value_or(""); }

}  // namespace

// ---- to-do -------------------------------------------------------------------

Result<Json> TodoStore::Handle(const Context&, const SortedJson& args) {
  std::string op = Text(args, "operation");
  if (op.empty()) op = "list";
  std::string id = Text(args, "id");
  const SortedJson* prio = FindArg(args, "priority");
  // Kept apart from the value so that update can tell a priority of 0 from none given. A value
  // toInt cannot read counts as none.
  bool has_priority = false;
  int64_t priority = 0;
  if (prio != nullptr) {
    if (auto n = toInt(*prio)) {
      has_priority = true;
      priority = *n;
    }
  }

  if (op == "create") {
    std::string title = Text(args, "title");
    if (title.empty()) return Fail("title required for create operation");
    TodoItem item;
    item.id = id.empty() ? generateUUID() : id;
    item.title = title;
    item.status = "pending";
    item.parent_id = Text(args, "parent_id");
    item.due_date = Text(args, "due_date");
    item.priority = priority;
    item.created_at = FormatRFC3339Nano(Time::Now());
    // Built before the item is moved into the store, since id and title are read from it here. The
    // lock is taken only afterwards, so making the id and the time does not hold up other calls.
    Json answer = {{"status", "created"}, {"id", item.id}, {"title", item.title}};
    std::unique_lock lock(mu_);
    PutLocked(std::move(item));
    return answer;
  }
  if (op == "update") {
    if (id.empty()) return Fail("id required for update operation");
    std::unique_lock lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return Fail(Errorf("todo {} not found", id));
    // Empty means "not given", so update can replace these texts but not blank them. The entry's
    // age and parent stay as they were.
    if (auto s = Text(args, "status"); !s.empty()) it->second.status = s;
    if (auto s = Text(args, "title"); !s.empty()) it->second.title = s;
    if (auto s = Text(args, "due_date"); !s.empty()) it->second.due_date = s;
    if (has_priority) it->second.priority = priority;
    return Json{{"status", "updated"}, {"id", id}};
  }
  if (op == "delete") {
    if (id.empty()) return Fail("id required for delete operation");
    std::unique_lock lock(mu_);
    if (items_.erase(id) == 0) return Fail(Errorf("todo {} not found", id));
    // items_, seq_of_ and by_age_ hold the same ids and must change together. The age entry goes
    // first because its key is read from seq_of_, which the next line clears.
    by_age_.erase(seq_of_[id]);
    seq_of_.erase(id);
    return Json{{"status", "deleted"}, {"id", id}};
  }
  if (op == "list") {
    std::shared_lock lock(mu_);
    Json out = Json::array();
    for (const auto& [_, item] : items_) out.push_back(ToJson(item));
    return out;
  }
  if (op == "lineage") {
    if (id.empty()) return Fail("id required for lineage operation");
    std::shared_lock lock(mu_);
    Json out = Json::array();
    std::set<std::string> seen;
    // Walks from the entry up through its parents. insert reports false for an id already seen,
    // which ends a cycle: x with parent y and y with parent x gives x, y. An empty or unknown
    // parent ends the walk too, and an unknown starting id gives an empty list, not an error.
    for (std::string cur = id; !cur.empty() && seen.insert(cur).second;) {
      auto it = items_.find(cur);
      if (it == items_.end()) break;
      out.push_back(ToJson(it->second));
      cur = it->second.parent_id;
    }
    return out;
  }
  return Fail(Errorf("unsupported operation: {} (use create|list|update|delete|lineage)", op));
}

// The caller must hold mu_ exclusively. Putting an existing id replaces the entry and makes it the
// newest. With room for three, creating a, b, c, then a again, then d drops b, because a has moved
// behind c.
void TodoStore::PutLocked(TodoItem item) {
  // Copied because item is moved from below while the id is still needed.
  const std::string id = item.id;
  // Without this the old sequence number would stay in by_age_ and later evict the renewed entry
  // as if it were old.
  if (auto it = seq_of_.find(id); it != seq_of_.end()) by_age_.erase(it->second);
  items_[id] = std::move(item);
  seq_of_[id] = next_seq_;
  by_age_[next_seq_++] = id;
  // by_age_ is ordered by sequence number, so its first element is the oldest entry. Each pass
  // removes one id from all three containers.
  while (items_.size() > max_items_) {
    const std::string oldest = by_age_.begin()->second;
    by_age_.erase(by_age_.begin());
    seq_of_.erase(oldest);
    items_.erase(oldest);
  }
}

// One store for the whole process, created on the first call; C++ makes that initialization happen
// once even with several threads. Registrations that use it see the same list.
std::shared_ptr<TodoStore> ProcessTodoStore() {
  static const std::shared_ptr<TodoStore> store = std::make_shared<TodoStore>();
  return store;
}

// ---- translate ---------------------------------------------------------------

namespace {

// A fenced answer without its fence lines.
std::string StripFence(const std::string& content) {
  if (!content.starts_with("```")) return content;
  std::vector<std::string> lines = Split(content, "\n");
  // A lone fence line has nothing inside to take out, so it is returned as it is.
  if (lines.size() <= 1) return content;
  // The whole first line goes, and with it a language tag such as "json". The last line goes only
  // if it is a fence, so an answer cut off early keeps its final line.
  lines.erase(lines.begin());
  if (!lines.empty() && TrimSpace(lines.back()).starts_with("```")) lines.pop_back();
  return TrimSpace(Join(lines, "\n"));
}

}  // namespace

// Builds one prompt, sends it as a single user message and reads the JSON answer. Arguments are
// accepted under several names, the main one first. An answer that is not a JSON object is still
// returned as the translation.
Result<Json> toolTranslate(const Context& ctx, const SortedJson& args, ports::LLMClient* client,
                           const std::string& model, const TranslateModelFunc& model_fn) {
  if (client == nullptr) return Fail("translate disabled: LLMClient not configured");
  std::string text = Text(args, "text");
  if (text.empty()) text = FirstArgText(args, {"content", "input", "source", "message", "string"});
  std::string target = Text(args, "target_lang");
  if (target.empty())
    target = FirstArgText(args, {"target_language", "to_lang", "to", "dest_lang", "language", "lang"});
  if (text.empty() || target.empty()) return Fail("text and target_lang are required");
  std::string source = Text(args, "source_lang");
  if (source.empty()) source = FirstArgText(args, {"from_lang", "from", "src_lang"});
  if (source.empty()) source = "auto";
  std::string style = Text(args, "style");

  std::string prompt = "Translate the following text to " + target + ".";
  prompt += source == "auto" ? " Auto-detect the source language." : " Source language: " + source + ".";
  if (!style.empty()) prompt += " Style: " + style + ".";
  prompt += "\n\nText to translate:\n" + text;
  prompt +=
      "\n\nRespond ONLY with a JSON object: {\"translated\": \"<translated text>\", \"detected_lang\": \"<detected "
      "language code>\"}";

  // The route is set before model_fn runs, so the function can choose a model by it. The limit is
  // 60 seconds from now, and each way out below calls cancel.
  auto [call_ctx, cancel] =
      WithDeadline(llmctx::WithRoute(ctx, "translate"), std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // model_fn, when set, wins over model even if it returns an empty name, which then fails just
  // below.
  std::string use_model = model_fn ? model_fn(call_ctx) : model;
  if (use_model.empty()) {
    cancel();
    return Fail("translate model is empty: productivity translate not configured");
  }
  ports::LLMRequest req;
  req.model = use_model;
  req.messages = std::vector<ports::LLMMessage>{{.role = "user", .content = prompt}};
  req.temperature = 0.3;
  req.max_tokens = 4096;
  auto resp = client->Complete(call_ctx, req);
  cancel();
  if (!resp) return Fail(Wrap(resp.error(), "LLM translation failed"));
  if (resp->content.empty()) return Fail("LLM returned empty response");

  std::string content = StripFence(TrimSpace(resp->content));
  auto parsed = ParseJson(content);
  if (!parsed || !parsed->is_object()) {
    // Returns the untrimmed answer, and the language the caller named, or "auto" if none.
    return Json{{"translated", resp->content}, {"detected_lang", source}};
  }
  // A key that is missing or not text yields an empty string.
  auto str = [&](const char* key) {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Json{{"translated", str("translated")}, {"detected_lang", str("detected_lang")}};
}

// ---- conversions -------------------------------------------------------------

int64_t browserToInt(const SortedJson& v) {
  if (v.is_string()) {
    std::string t = TrimSpace(v.get<std::string>());
    if (t.empty()) return 0;
    size_t pos = 0;
    if (t[0] == '+' || t[0] == '-') pos = 1;
    // Checked before strtoll, which would stop at the first odd character and read "1.5" as 1.
    // Here that gives 0, as does a sign on its own.
    if (pos == t.size() || t.find_first_not_of("0123456789", pos) != std::string::npos) return 0;
    // strtoll does not clear errno on success, so an old ERANGE would otherwise be taken for an
    // overflow. A number out of range gives 0, not the nearest limit.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE) return 0;
    return n;
  }
  return toInt(v).value_or(0);
}

std::string base64StdEncode(std::string_view bytes) { return Base64Encode(bytes); }

bool isPathSafe(const std::string& path) {
  std::error_code ec;
  // Relative paths are judged from the current directory; if that cannot be resolved, the answer
  // is no.
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return false;
  std::string a = abs.string();
  for (std::string_view p : {"/etc", "/proc", "/sys", "/dev", "/boot", "/root"}) {
    if (a.starts_with(p)) return false;
  }
  // Looks at the path as given, and at any two dots in a row, so "notes..md" is refused as well.
  return path.find("..") == std::string::npos;
}

}  // namespace tovarin::tools
