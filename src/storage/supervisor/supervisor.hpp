// The heartbeat supervisor's outside services: the store of its heartbeat
// records, the logger it writes key/value lists to, and the notifier through
// which it escalates to the user.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::storage::supervisor {

// One heartbeat of the supervisor (row of supervisor_heartbeats).
struct HeartbeatRecord {
  static constexpr std::string_view kRecordName = "HeartbeatRecord";
  uint64_t id = 0;  // 0: assigned by the database on save
  Time heartbeat_at;
  std::string tenant_id;
  std::string suspicious_items;  // JSON array text, as the supervisor gives it
  bool l1_triggered = false;
  std::string l1_run_id;
  std::string l1_decision;
  std::string actions_taken;  // JSON array text
  int64_t duration_ms = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("HeartbeatAt", "heartbeat_at", r.heartbeat_at);
    v("TenantID", "tenant_id", r.tenant_id);
    v("SuspiciousItems", "suspicious_items", r.suspicious_items);
    v("L1Triggered", "l1_triggered", r.l1_triggered);
    v("L1RunID", "l1_run_id", r.l1_run_id);
    v("L1Decision", "l1_decision", r.l1_decision);
    v("ActionsTaken", "actions_taken", r.actions_taken);
    v("DurationMs", "duration_ms", r.duration_ms);
  }
};

class HeartbeatRepo {
 public:
  virtual ~HeartbeatRepo() = default;
  // nullopt and no error when there is none.
  virtual Result<std::optional<HeartbeatRecord>> GetLatest(const Context& ctx) = 0;
  virtual Result<std::vector<HeartbeatRecord>> List(const Context& ctx, int64_t limit) = 0;
  // Writes the assigned id back.
  virtual Status Save(const Context& ctx, HeartbeatRecord* record) = 0;
};

// One item of the supervisor's alternating key/value lists: a text, an
// integer, a float, a boolean, an error, any other JSON value, or nothing.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, int64_t, double, bool, Error, Json>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  // Signed integers are the supervisor's integers; unsigned ones are other values.
  template <std::signed_integral I>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U u) : v_(Json(static_cast<uint64_t>(u))) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(Json(static_cast<double>(f))) {}  // not a 64-bit float: an other value
  Value(Error e) : v_(std::move(e)) {}
  Value(Json j) : v_(std::move(j)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using KeyValues = std::vector<Value>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view msg, const KeyValues& kv = {}) = 0;
  virtual void Info(std::string_view msg, const KeyValues& kv = {}) = 0;
  virtual void Warn(std::string_view msg, const KeyValues& kv = {}) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // level: "info", "warn" or "error".
  virtual Status Send(const Context& ctx, const std::string& level, const std::string& message) = 0;
};

// The state of a supervised run: "RUNNING", "IDLE" (queued, not yet
// started), "FAILED", "PAUSED", "CANCELLED" or "COMPLETED".
using RunState = std::string;
inline constexpr std::string_view kRunStateRunning = "RUNNING";
inline constexpr std::string_view kRunStateIdle = "IDLE";
inline constexpr std::string_view kRunStateFailed = "FAILED";
inline constexpr std::string_view kRunStatePaused = "PAUSED";
inline constexpr std::string_view kRunStateCancelled = "CANCELLED";
inline constexpr std::string_view kRunStateCompleted = "COMPLETED";

// One run the supervisor watches, as a run store delivers it.
struct SupervisedRun {
  static constexpr std::string_view kRecordName = "SupervisedRun";
  std::string id;
  std::string goal;
  RunState state;
  int64_t run_count = 0;  // steps finished so far
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Goal", "goal", r.goal);
    v("State", "state", r.state);
    v("RunCount", "run_count", r.run_count);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// The runs the supervisor and its tools read. Methods in slot order.
class AgentRunStore {
 public:
  virtual ~AgentRunStore() = default;
  // nullopt and no error when the store has no answer for the id.
  virtual Result<std::optional<SupervisedRun>> Get(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::vector<SupervisedRun>> ListAll(const Context& ctx) = 0;
  virtual Result<std::vector<SupervisedRun>> ListRunning(const Context& ctx) = 0;
  virtual Status UpdateState(const Context& ctx, const std::string& run_id, const RunState& state) = 0;
};

}  // namespace tovarin::storage::supervisor
