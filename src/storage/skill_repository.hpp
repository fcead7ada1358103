// Skills of the self-evolution subsystem (evolution.skills): saved, read,
// listed, counted, followed through their parent links and scanned by the
// skill curator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/evolution/evolution.hpp"

namespace tovarin::storage {

class SkillRepository final : public evolution::SkillCuratorStore, public evolution::UsageUpdater {
 public:
  SkillRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // No such row: "技能不存在 (id=…): record not found".
  Status Delete(const Context& ctx, const std::string& skill_id) override;
  // No such row: "技能不存在 (id=…): record not found" (testable with IsRecordNotFound).
  Result<evolution::Skill> Get(const Context& ctx, const std::string& skill_id) override;
  // From the oldest ancestor reached to the skill itself: at most 20, each
  // once (a loop in the parent links ends the walk), ending at a missing
  // parent; an unknown or empty id gives an empty list.
  Result<std::vector<evolution::Skill>> GetLineage(const Context& ctx, const std::string& skill_id) override;
  // usage_count + 1 in one statement; last_used_at is left alone.
  Status IncrementUsage(const Context& ctx, const std::string& skill_id) override;
  // Filters only by the non-empty arguments (category matches the type);
  // newest first; limit <= 0 is 20, above 100 is 100; negative offset is 0.
  Result<std::vector<evolution::Skill>> ListSkills(const Context& ctx, const std::string& tenant_id,
                                                   const std::string& category, const std::string& status,
                                                   int64_t limit, int64_t offset) override;
  // Without an id: a new UUID, inserted. With an id: the stored row is
  // rewritten from the record (updated_at now; the stored created_at is kept
  // when the record has none), or inserted under that id. An insert gives an
  // empty status "draft" and unset times now. Returns the row as written.
  Result<evolution::Skill> Save(const Context& ctx, const evolution::Skill& skill) override;
  // Active skills.
  Result<std::vector<evolution::Skill>> ScanAll(const Context& ctx) override;
  Result<std::vector<evolution::Skill>> ScanHot(const Context& ctx, int64_t min_usage) override;
  Result<std::vector<evolution::Skill>> ScanStale(const Context& ctx, const Time& before) override;
  // Changes only what is given (definition goes to both pattern and code);
  // nothing given is success without a statement.
  Status Update(const Context& ctx, const std::string& skill_id, const std::string& name,
                const std::string& description, const std::string& definition) override;
  Status UpdateReviewStatus(const Context& ctx, const std::string& skill_id, const std::string& review_status) override;
  Status UpdateStatus(const Context& ctx, const std::string& skill_id, const evolution::SkillStatus& status) override;
  // usage_count + 1 and last_used_at now, in one statement.
  Status UpdateUsage(const Context& ctx, const std::string& skill_id) override;

 private:
  Result<std::vector<evolution::Skill>> Scan(const Context& ctx, const std::string& where, const Args& args,
                                             std::string_view failure);
  // One UPDATE of the row with that id; no row changed is not found.
  Status UpdateOne(const Context& ctx, const std::string& skill_id, const std::string& set, Args args,
                   std::string_view failure);
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<SkillRepository> NewSkillRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
