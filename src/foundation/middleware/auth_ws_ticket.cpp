#include "foundation/middleware/auth_ws_ticket.hpp"

#include "common/uuid.hpp"

namespace tovarin::middleware {

WSTicketStore::WSTicketStore(Duration ttl, std::shared_ptr<Clock> clock)
    : ttl_(ttl), clock_(clock ? std::move(clock) : SystemClock()) {}

std::pair<std::string, Time> WSTicketStore::Issue() {
  std::string ticket = RandomHex(32);
  const Time now = clock_->Now();
  const Time expiry = now.Add(ttl_);
  std::lock_guard lock(mu_);
  // A sweep walks every ticket: at most one a second keeps issuing flat
  // however many tickets wait. Consume refuses an expired ticket by
  // itself, so one kept a moment longer is never admitted.
  const Duration since = now.Sub(last_sweep_);
  if (last_sweep_.IsZero() || since >= kSweepInterval || since < Duration::zero()) {
    std::erase_if(tickets_, [&](const auto& kv) { return !kv.second.After(now); });
    last_sweep_ = now;
  }
  tickets_[ticket] = expiry;
  return {std::move(ticket), expiry};
}

bool WSTicketStore::Consume(const std::string& ticket) {
  if (ticket.empty()) return false;
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  const Time expiry = it->second;
  tickets_.erase(it);
  return now.Before(expiry);
}

size_t WSTicketStore::Size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

std::shared_ptr<WSTicketStore> NewWSTicketStore(std::shared_ptr<Clock> clock) {
  return std::make_shared<WSTicketStore>(DefaultWSTicketTTL, std::move(clock));
}

std::shared_ptr<WSTicketStore> NewWSTicketStoreWithTTL(Duration ttl, std::shared_ptr<Clock> clock) {
  return std::make_shared<WSTicketStore>(ttl, std::move(clock));
}

std::shared_ptr<WSTicketStore> DefaultWSTicketStore() {
  static const std::shared_ptr<WSTicketStore> store = NewWSTicketStore();
  return store;
}

}  // namespace tovarin::middleware
