// Two small stores of the cloud-account features: the local sub-channels
// (channels), with the snapshot the white-label sync reports, and the daily
// provider-usage reconciliation log (billing_reconciliation_log), one row
// per day, provider and model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/channel/channel.hpp"
#include "storage/cloud/wl_channel.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

class ChannelRepository final : public channel::Repository {
 public:
  ChannelRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its unique code index, or adds what it lacks.
  Status AutoMigrate(const Context& ctx);

  // An empty status is "active", unset times now (written back). A taken
  // code or id: channel::ErrCodeConflict wrapped with the code.
  Status Create(const Context& ctx, channel::Channel* ch) override;
  // channel::ErrNotFound, bare, for an unknown id.
  Result<channel::Channel> Get(const Context& ctx, const std::string& id) override;
  // Oldest first.
  Result<std::vector<channel::Channel>> List(const Context& ctx) override;
  // The channel as read afterwards; channel::ErrNotFound for an unknown id.
  Result<channel::Channel> UpdateStatus(const Context& ctx, const std::string& id, const std::string& status) override;
  Status Delete(const Context& ctx, const std::string& id) override;

  // Reads every channel as the white-label sync reports it.
  cloud::WLSnapshotLoader SnapshotLoader() const;

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<ChannelRepository> NewChannelRepository(DBPtr db, logging::Logger logger);

// One day's comparison of the locally counted tokens of a provider's model
// with the provider's own figure.
struct ReconciliationLog {
  static constexpr std::string_view kRecordName = "ReconciliationLog";
  int64_t id = 0;
  std::string date;  // YYYY-MM-DD
  std::string provider;
  std::string model;
  int64_t tovarin_total_tokens = 0;
  int64_t api_total_tokens = 0;
  double diff_percent = 0;
  std::string status;  // "ok" when empty
  std::string detail;
  Time created_at;  // the latest write of the row

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Date", "date", r.date);
    v("Provider", "provider", r.provider);
    v("Model", "model", r.model);
    v("TovarinTotalTokens", "tovarin_total_tokens", r.tovarin_total_tokens);
    v("APITotalTokens", "api_total_tokens", r.api_total_tokens);
    v("DiffPercent", "diff_percent", r.diff_percent);
    v("Status", "status", r.status);
    v("Detail", "detail", r.detail);
    v("CreatedAt", "created_at", r.created_at);
  }
};

class ReconcilerRepository {
 public:
  ReconcilerRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its unique (date, provider, model) index.
  Status AutoMigrate(const Context& ctx);
  // Inserts, or updates the figures of the day's row. Without the unique
  // index it falls back to a read and then an insert or update.
  Status Upsert(const Context& ctx, const ReconciliationLog* rec);
  // Rows of the last `days` days (outside 1..365: 7) counted back from
  // today, local time; newest day first, then provider and model.
  Result<std::vector<ReconciliationLog>> ListRecent(const Context& ctx, int days);

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<ReconcilerRepository> NewReconcilerRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
