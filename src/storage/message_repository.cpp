/*
 * Writes chat messages to the database and reads them back one page at a time. MessageRepository
 * holds most of the SQL and takes the creation time as given, while SerialMessageRepository wraps
 * it and chooses that time. Its saves take a lock for the session, read the newest stored time,
 * and insert with a later one. This matters because listings sort by created_at alone. The lock
 * lives in this object's memory, so writes that go straight to the inner repository or come from
 * another process are not held back by it.
 */
#include "storage/message_repository.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

constexpr int64_t kListDepth = 1000;  // never list deeper than the 1000th newest message

// A tool call as the chat service stores it in the tool_calls column.
struct StoredToolCall {
  static constexpr std::string_view kRecordName = "StoredToolCall";
  std::string id;
  std::string name;
  // Stays empty when no arguments were decoded, which keeps that case apart from an empty argument
  // object.
  std::optional<std::map<std::string, SortedJson>> args;
  std::string result;
  // Success and error are decoded with the rest but not carried over into ports::MessageToolCall.
  bool success = false;
  std::string error;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Args", "args", r.args);
    v("Result", "result", r.result);
    v("Success", "success", r.success);
    v("Error", "error", r.error);
  }
};

}  // namespace

// Blank text and undecodable text both give an empty list and no error, so the caller cannot tell
// them apart.
std::vector<ports::MessageToolCall> DecodeStoredToolCalls(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  // One field of the wrong kind makes the whole text undecodable; null
  // entries are empty calls.
  auto stored = FromJsonText<std::vector<StoredToolCall>>(ToValidUTF8(trimmed));
  if (!stored) return {};
  std::vector<ports::MessageToolCall> out;
  out.reserve(stored->size());
  for (auto& s : *stored) {
    ports::MessageToolCall call;
    call.id = std::move(s.id);
    call.name = std::move(s.name);
    if (s.args) {
      // Set before the loop so that stored args of {} still come out as an empty object. Without
      // args, the field keeps the default of MessageToolCall.
      call.arguments = SortedJson::object();
      for (auto& [k, v] : *s.args) call.arguments[k] = std::move(v);
    }
    call.result = std::move(s.result);
    out.push_back(std::move(call));
  }
  return out;
}

// ---- MessageRepository --------------------------------------------------------------

std::shared_ptr<MessageRepository> NewMessageRepository(DBPtr db) {
  return std::make_shared<MessageRepository>(std::move(db));
}

// Stores created_at unchanged and does not compare it with earlier messages; the caller answers
// for the order. The values follow the column list by position, so a new column needs a
// placeholder and a value in the same place. The new id is returned only once the insert has
// succeeded.
Result<std::string> MessageRepository::Insert(const Context& ctx, const std::string& tenant_id,
                                              const std::string& session_id, const std::string& role,
                                              const std::string& content, const Time& created_at,
                                              const MessageUsage& usage, const std::string& tool_calls_json) {
  if (!db_) return Fail(ErrDBNotInitialized());
  std::string id = NewUUID();
  auto r = db_->Exec(ctx,
                     "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, prompt_tokens, "
                     "completion_tokens, total_tokens, model, reasoning, tool_calls) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {id, tenant_id, session_id, role, content, created_at, usage.prompt_tokens,
                      usage.completion_tokens, usage.total_tokens, usage.model, usage.reasoning, tool_calls_json});
  if (!r) return Fail(r.error());
  return id;
}

Result<std::string> MessageRepository::Save(const Context& ctx, const std::string& tenant_id,
                                            const std::string& session_id, const std::string& role,
                                            const std::string& content) {
  // Passes a default usage as it is; the "unknown" model name is filled in by SaveWithUsage and by
  // InsertSerial, not here.
  return Insert(ctx, tenant_id, session_id, role, content, Time::Now(), MessageUsage{}, "");
}

Result<std::string> MessageRepository::SaveWithUsage(const Context& ctx, const std::string& tenant_id,
                                                     const std::string& session_id, const std::string& role,
                                                     const std::string& content, const std::string& model,
                                                     int64_t prompt_tokens, int64_t completion_tokens,
                                                     int64_t total_tokens, const std::string& reasoning) {
  // Filled by position: the three token counts share a type, so swapping two of them would still
  // compile.
  MessageUsage usage{model.empty() ? "unknown" : model, prompt_tokens, completion_tokens, total_tokens, reasoning};
  return Insert(ctx, tenant_id, session_id, role, content, Time::Now(), usage, "");
}

Result<std::string> MessageRepository::SaveWithToolCalls(const Context& ctx, const std::string& tenant_id,
                                                         const std::string& session_id, const std::string& role,
                                                         const std::string& content,
                                                         const std::string& tool_calls_json) {
  return Insert(ctx, tenant_id, session_id, role, content, Time::Now(), MessageUsage{}, tool_calls_json);
}

// Pages count back from the newest message, but each page is returned oldest first. With messages
// 1 to 5 and a limit of 2, offset 0 gives 4, 5 and offset 2 gives 2, 3.
Result<std::vector<ports::MessageEntry>> MessageRepository::ListBySession(const Context& ctx,
                                                                          const std::string& session_id, int64_t limit,
                                                                          int64_t offset) {
  if (session_id.empty()) return Fail("sessionID required");
  if (!db_) return Fail(ErrDBNotInitialized());
  limit = ClampLimit(limit, 50, 200);
  offset = ClampOffset(offset);
  // Must come before the next line, which would turn negative past the depth: offset 1200 with
  // limit 50 would give 1000 - 1200 = -200.
  if (offset >= kListDepth) return std::vector<ports::MessageEntry>();
  // Shortens the page that crosses the depth: offset 950 with limit 100 gives min(1050, 1000) -
  // 950 = 50 rows.
  limit = std::min(offset + limit, kListDepth) - offset;
  auto rows = db_->Query(ctx,
                         "SELECT id, role, content, created_at, reasoning, tool_calls FROM chat.messages "
                         "WHERE session_id = ? ORDER BY created_at DESC LIMIT ? OFFSET ?",
                         {session_id, limit, offset});
  if (!rows) return Fail(Wrap(rows.error(), "query messages by session failed (session_id={})", session_id));
  std::vector<ports::MessageEntry> out;
  out.reserve(rows->size());
  // The query sorts newest first so that LIMIT picks the latest rows; walking them backwards
  // restores reading order.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    ports::MessageEntry e;
    // The indexes follow the SELECT list and must change with it. They are typed as size_t because
    // Text also accepts a column name, and a bare 0 is a null pointer constant as well.
    e.id = it->Text(size_t{0});
    e.role = it->Text(size_t{1});
    e.content = it->Text(size_t{2});
    e.created_at = it->TimeOf(size_t{3});
    e.reasoning = it->Text(size_t{4});
    // A tool_calls text that cannot be decoded leaves the message without calls; it does not fail
    // the page.
    e.tool_calls = DecodeStoredToolCalls(it->Text(size_t{5}));
    out.push_back(std::move(e));
  }
  return out;
}

// Has three outcomes: an error when the read fails, an empty optional when the session has no
// messages, and otherwise the time.
Result<std::optional<Time>> MessageRepository::NewestCreatedAt(const Context& ctx, const std::string& session_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The same ordering as the listing, reading one column only.
  auto row = db_->QueryRow(
      ctx, "SELECT created_at FROM chat.messages WHERE session_id = ? ORDER BY created_at DESC LIMIT 1", {session_id});
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Time>();
  return std::optional<Time>((*row)->TimeOf(size_t{0}));
}

Status MessageRepository::UpdateSessionType(const Context& ctx, const std::string& tenant_id,
                                            const std::string& session_id, const std::string& session_type) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto r = db_->Exec(ctx, "UPDATE chat.sessions SET type = ? WHERE id = ? AND tenant_id = ?",
                     {session_type, session_id, tenant_id});
  if (!r) return Fail(r.error());
  // The tenant is part of the WHERE clause, so a session that belongs to another tenant gives the
  // same error as an id that does not exist.
  if (r->rows_affected == 0) return Fail(Errorf("session not found: id={} tenant={}", session_id, tenant_id));
  return Ok();
}

// ---- SerialMessageRepository -----------------------------------------------------------

std::shared_ptr<SerialMessageRepository> NewSerialMessageRepository(std::shared_ptr<MessageRepository> inner) {
  return std::make_shared<SerialMessageRepository>(std::move(inner));
}

// Holds one session's mutex for the lifetime of the object. The entry is created on first use and
// erased by its last user, so the map does not grow with every session ever written. entry_ points
// into the map, whose elements must therefore keep their address when others are added or erased.
class SerialMessageRepository::SessionLock {
 public:
  SessionLock(SerialMessageRepository& repo, const std::string& session_id) : repo_(repo), id_(session_id) {
    {
      std::lock_guard g(repo_.mu_);
      entry_ = &repo_.per_session_[id_];
      // Counted under mu_ and before waiting, so the current holder cannot erase the entry that
      // this thread is about to lock.
      ++entry_->users;
    }
    // Taken after mu_ is released; otherwise a wait for one busy session would hold up the saves
    // of all others.
    entry_->mu.lock();
  }
  ~SessionLock() {
    // Unlocked before the erase, which destroys the mutex. This thread is still counted until the
    // decrement, so the entry survives the gap. With one holder and one waiter, users goes from 2
    // to 1 and the entry stays; the waiter later takes it to 0 and erases it.
    entry_->mu.unlock();
    std::lock_guard g(repo_.mu_);
    if (--entry_->users == 0) repo_.per_session_.erase(id_);
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  SerialMessageRepository& repo_;
  // An own copy, since the destructor needs the key to erase the entry.
  std::string id_;
  SessionEntry* entry_ = nullptr;
};

// Counts the sessions that have a save running or waiting; it returns to 0 once all have finished.
size_t SerialMessageRepository::LockEntries() const {
  std::lock_guard g(mu_);
  return per_session_.size();
}

// The caller must hold the SessionLock of session_id. The read and the insert are separate
// statements, and without the lock two writers could see the same newest time and store equal
// ones.
Result<std::string> SerialMessageRepository::InsertSerial(const Context& ctx, const std::string& tenant_id,
                                                          const std::string& session_id, const std::string& role,
                                                          const std::string& content, const MessageUsage& usage,
                                                          const std::string& tool_calls_json) {
  if (!inner_) return Fail(ErrDBNotInitialized());
  Time t = Time::Now();
  // Never at or before the newest message: a clock step back or two writes
  // in the same instant still list in write order.
  auto newest = inner_->NewestCreatedAt(ctx, session_id);
  // With the newest message at 10:00:00.500 and the clock at .500 or .200, the new one gets .501.
  // If the read fails, the clock time is used and the insert still goes ahead.
  if (newest && *newest && !t.After(**newest)) t = (*newest)->Add(std::chrono::milliseconds(1));
  MessageUsage stored = usage;
  if (stored.model.empty()) stored.model = "unknown";
  return inner_->Insert(ctx, tenant_id, session_id, role, content, t, stored, tool_calls_json);
}

Result<std::string> SerialMessageRepository::Save(const Context& ctx, const std::string& tenant_id,
                                                  const std::string& session_id, const std::string& role,
                                                  const std::string& content) {
  // Held until the return, so it covers both the read of the newest time and the insert.
  SessionLock lock(*this, session_id);
  return InsertSerial(ctx, tenant_id, session_id, role, content, MessageUsage{}, "");
}

Result<std::string> SerialMessageRepository::SaveWithUsage(const Context& ctx, const std::string& tenant_id,
                                                           const std::string& session_id, const std::string& role,
                                                           const std::string& content, const std::string& model,
                                                           int64_t prompt_tokens, int64_t completion_tokens,
                                                           int64_t total_tokens, const std::string& reasoning) {
  SessionLock lock(*this, session_id);
  return InsertSerial(ctx, tenant_id, session_id, role, content,
                      MessageUsage{model, prompt_tokens, completion_tokens, total_tokens, reasoning}, "");
}

Result<std::string> SerialMessageRepository::SaveWithToolCalls(const Context& ctx, const std::string& tenant_id,
                                                               const std::string& session_id, const std::string& role,
                                                               const std::string& content,
                                                               const std::string& tool_calls_json) {
  SessionLock lock(*this, session_id);
  return InsertSerial(ctx, tenant_id, session_id, role, content, MessageUsage{}, tool_calls_json);
}

// Takes no session lock: a listing is a single SELECT and need not wait for running saves.
Result<std::vector<ports::MessageEntry>> SerialMessageRepository::ListBySession(const Context& ctx,
                                                                                const std::string& session_id,
                                                                                int64_t limit, int64_t offset) {
  if (!inner_) return Fail(ErrDBNotInitialized());
  return inner_->ListBySession(ctx, session_id, limit, offset);
}

// Returns an empty id without an error when there is nothing to write or no tenant is found for
// the session, so success alone does not mean that a message was stored.
Result<std::string> SerialMessageRepository::AppendAssistantBrief(const Context& ctx, const std::string& session_id,
                                                                  const std::string& content) {
  if (session_id.empty() || content.empty()) return std::string();
  // The handle is checked here as well because the tenant lookup below uses it directly.
  if (!inner_ || !inner_->db()) return Fail(ErrDBNotInitialized());
  SessionLock lock(*this, session_id);
  TOVARIN_ASSIGN_OR_RETURN(
      auto row, inner_->db()->QueryRow(ctx, "SELECT tenant_id FROM chat.sessions WHERE id = ?", {session_id}));
  std::string tenant = row ? row->Text(size_t{0}) : std::string();
  if (tenant.empty()) return std::string();
  // Goes to InsertSerial and not to Save, which would try to lock the same session a second time.
  return InsertSerial(ctx, tenant, session_id, "assistant", content, MessageUsage{}, "");
}

}  // namespace tovarin::storage
