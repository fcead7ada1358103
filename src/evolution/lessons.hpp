// Lessons learnt from repeated incidents, rising from "lesson" through
// "pattern" to "instinct", kept in memory; and the deep copies of skills that
// new skill versions start from.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "evolution/skills.hpp"

namespace tovarin::evolution {

struct Incident {
  static constexpr std::string_view kRecordName = "Incident";
  std::string id;
  std::string task_id;
  std::string error;  // incidents are grouped by this text
  std::string context;
  Time timestamp;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TaskID", "task_id", r.task_id);
    v("Error", "error", r.error);
    v("Context", "context", r.context);
    v("Timestamp", "timestamp", r.timestamp);
  }
};

// "lesson", "pattern" or "instinct".
using LessonStatus = std::string;
inline constexpr std::string_view kLessonStatusLesson = "lesson";
inline constexpr std::string_view kLessonStatusPattern = "pattern";
inline constexpr std::string_view kLessonStatusInstinct = "instinct";

struct Lesson {
  static constexpr std::string_view kRecordName = "Lesson";
  std::string id;
  std::string pattern_text;
  std::string description;
  int64_t incident_count = 0;
  LessonStatus status;
  Time created_at;
  Time updated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("PatternText", "pattern_text", r.pattern_text);
    v("Description", "description", r.description);
    v("IncidentCount", "incident_count", r.incident_count);
    v("Status", "status", r.status);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
  }
};

// Methods in slot order.
class LessonEngine {
 public:
  virtual ~LessonEngine() = default;
  virtual Result<std::map<std::string, Json>> CompileToGate(const Context& ctx, const std::string& lesson_id) = 0;
  virtual Status Initialize(const Context& ctx) = 0;
  virtual Result<std::vector<Lesson>> ListLessons(const Context& ctx, const LessonStatus& status) = 0;
  virtual Status PromoteToInstinct(const Context& ctx, const std::string& lesson_id) = 0;
  virtual Status PromoteToPattern(const Context& ctx, const std::string& lesson_id) = 0;
  virtual Status RecordIncident(const Context& ctx, const Incident& incident) = 0;
};

class MemoryLessonEngine final : public LessonEngine {
 public:
  explicit MemoryLessonEngine(std::shared_ptr<Clock> clock = SystemClock()) : clock_(std::move(clock)) {}

  // {"pattern": the pattern text, "description": the description}.
  Result<std::map<std::string, Json>> CompileToGate(const Context& ctx, const std::string& lesson_id) override;
  Status Initialize(const Context& ctx) override;
  // Copies of the lessons of that status; "" lists all. Order not fixed.
  Result<std::vector<Lesson>> ListLessons(const Context& ctx, const LessonStatus& status) override;
  Status PromoteToInstinct(const Context& ctx, const std::string& lesson_id) override;
  Status PromoteToPattern(const Context& ctx, const std::string& lesson_id) override;
  // The 3rd incident of an error text creates its lesson; from the 5th on
  // the lesson is a pattern and from the 10th an instinct, overriding a
  // status set by hand. Texts are compared exactly (case counts).
  Status RecordIncident(const Context& ctx, const Incident& incident) override;

 private:
  Status promote(const std::string& lesson_id, std::string_view status);

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Lesson> lessons_;
  std::map<std::string, std::vector<Incident>> incidents_;
  std::atomic<int64_t> seq_{0};
};

std::shared_ptr<MemoryLessonEngine> NewMemoryLessonEngine(std::shared_ptr<Clock> clock = SystemClock());

// Deep copies for deriving a new skill version: nothing gives nothing; maps
// and lists are copied at every depth, other values as they are.
std::optional<Skill> copySkill(const Skill* skill);
std::map<std::string, Json> copyMap(const std::map<std::string, Json>& m);
Json copyValue(const Json& v);

}  // namespace tovarin::evolution
