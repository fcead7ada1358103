#include "storage/vector_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <latch>

#include "common/task_group.hpp"
#include "storage/vectors.hpp"

namespace tovarin::storage {

namespace {

// Higher first, NaN after every number: a strict weak order.
bool RanksBefore(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// Keeps the best `keep` in a heap whose front is the worst kept.
void Offer(std::vector<TenantVectors::Scored>& best, size_t keep, double score, size_t index) {
  auto worse_on_top = [](const TenantVectors::Scored& a, const TenantVectors::Scored& b) {
    return RanksBefore(a.score, b.score);
  };
  if (best.size() < keep) {
    best.push_back({score, index});
    std::push_heap(best.begin(), best.end(), worse_on_top);
  } else if (RanksBefore(score, best.front().score)) {
    std::pop_heap(best.begin(), best.end(), worse_on_top);
    best.back() = {score, index};
    std::push_heap(best.begin(), best.end(), worse_on_top);
  }
}

double LoadLE(const char* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// Two lanes of doubles; element-wise arithmetic is the same IEEE operation
// per lane as on a single double.
typedef double Pair __attribute__((vector_size(16)));
constexpr size_t kPairs = TenantVectors::kLanes / 2;

// Blocks per thread below which a scan stays on the calling thread.
constexpr size_t kBlocksPerThread = 64;

}  // namespace

void TenantVectors::Add(Meta meta, std::string_view bytes) {
  bytes_ += meta.id.size() + meta.document_id.size() + meta.tenant_id.size() + meta.content.size() + sizeof(Meta);
  pending_.emplace_back(metas_.size(), std::string(bytes));
  metas_.push_back(std::move(meta));
}

void TenantVectors::Seal() {
  slot_of_.assign(metas_.size(), {SIZE_MAX, 0});
  for (const auto& [index, bytes] : pending_) {
    const size_t dims = bytes.size() / 8;
    auto [it, fresh] = group_of_dims_.try_emplace(dims, groups_.size());
    if (fresh) groups_.push_back(Group{.dims = dims});
    Group& g = groups_[it->second];
    slot_of_[index] = {it->second, g.members.size()};
    g.members.push_back(index);
  }
  std::vector<const std::string*> bytes_of(metas_.size(), nullptr);
  for (const auto& [index, bytes] : pending_) bytes_of[index] = &bytes;
  for (auto& g : groups_) {
    const size_t blocks = (g.members.size() + kLanes - 1) / kLanes;
    g.data.assign(blocks * g.dims * kLanes, 0.0);
    g.norm_sq.assign(g.members.size(), 0.0);
    for (size_t slot = 0; slot < g.members.size(); ++slot) {
      const char* p = bytes_of[g.members[slot]]->data();
      const size_t block = slot / kLanes, lane = slot % kLanes;
      double norm = 0;
      for (size_t i = 0; i < g.dims; ++i) {
        const double x = LoadLE(p + i * 8);
        g.data[(block * g.dims + i) * kLanes + lane] = x;
        norm += x * x;  // the order the streaming scan sums in
      }
      g.norm_sq[slot] = norm;
    }
    bytes_ += g.data.size() * sizeof(double) + g.norm_sq.size() * sizeof(double) + g.members.size() * sizeof(size_t);
  }
  pending_.clear();
  pending_.shrink_to_fit();
}

std::vector<double> TenantVectors::Vector(size_t index) const {
  const auto [group, slot] = slot_of_[index];
  if (group == SIZE_MAX) return {};
  const Group& g = groups_[group];
  std::vector<double> out(g.dims);
  const size_t block = slot / kLanes, lane = slot % kLanes;
  for (size_t i = 0; i < g.dims; ++i) out[i] = g.data[(block * g.dims + i) * kLanes + lane];
  return out;
}

void TenantVectors::ScoreBlocks(const Group& g, const std::vector<double>& query, double query_norm, size_t from,
                                size_t to, size_t keep, std::vector<Scored>& best) const {
  const double* q = query.data();
  for (size_t block = from; block < to; ++block) {
    Pair dot[kPairs];
    for (auto& d : dot) d = Pair{0.0, 0.0};
    const double* p = g.data.data() + block * g.dims * kLanes;
    for (size_t i = 0; i < g.dims; ++i, p += kLanes) {
      const Pair qi = {q[i], q[i]};
      for (size_t k = 0; k < kPairs; ++k) {
        Pair x;
        std::memcpy(&x, p + 2 * k, sizeof x);
        dot[k] += qi * x;
      }
    }
    const size_t first = block * kLanes;
    const size_t last = std::min(first + kLanes, g.members.size());
    for (size_t slot = first; slot < last; ++slot) {
      const size_t lane = slot - first;
      const double d = dot[lane / 2][lane % 2];
      Offer(best, keep, CosineFromSums(d, query_norm, g.norm_sq[slot]), g.members[slot]);
    }
  }
}

std::vector<TenantVectors::Scored> TenantVectors::Top(const std::vector<double>& query, size_t keep,
                                                      int threads) const {
  std::vector<Scored> best;
  auto it = group_of_dims_.find(query.size());
  if (it == group_of_dims_.end() || keep == 0) return best;
  const Group& g = groups_[it->second];
  double query_norm = 0;
  for (double x : query) query_norm += x * x;

  const size_t blocks = (g.members.size() + kLanes - 1) / kLanes;
  size_t parts = std::clamp<size_t>(blocks / kBlocksPerThread, 1, static_cast<size_t>(std::max(threads, 1)));
  std::vector<std::vector<Scored>> part_best(parts);
  auto run = [&](size_t part) {
    const size_t from = blocks * part / parts, to = blocks * (part + 1) / parts;
    part_best[part].reserve(std::min(keep, g.members.size()));
    ScoreBlocks(g, query, query_norm, from, to, keep, part_best[part]);
  };
  if (parts > 1) {
    std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
    for (size_t part = 1; part < parts; ++part) {
      auto st = ProcessTasks().Go("vector-scan", [&, part](const Context&) {
        run(part);
        done.count_down();
      });
      if (!st) {  // no thread to be had: score that part here
        run(part);
        done.count_down();
      }
    }
    run(0);
    done.wait();
  } else {
    run(0);
  }
  for (auto& pb : part_best) {
    for (const auto& s : pb) Offer(best, keep, s.score, s.index);
  }
  std::sort(best.begin(), best.end(), [](const Scored& a, const Scored& b) { return RanksBefore(a.score, b.score); });
  return best;
}

std::shared_ptr<const TenantVectors> VectorCache::Get(const std::string& tenant, uint64_t version) {
  std::lock_guard g(m_);
  auto it = entries_.find(tenant);
  if (it == entries_.end() || it->second.version != version) return nullptr;
  return it->second.vectors;
}

bool VectorCache::WorthLoading(const std::string& tenant, uint64_t version) {
  if (max_bytes_ <= 0) return false;
  std::lock_guard g(m_);
  auto it = entries_.find(tenant);
  return it == entries_.end() || it->second.version != version || it->second.vectors != nullptr;
}

void VectorCache::TooLarge(const std::string& tenant, uint64_t version) {
  std::lock_guard g(m_);
  entries_[tenant] = Entry{version, nullptr};
}

void VectorCache::Put(const std::string& tenant, uint64_t version, std::shared_ptr<const TenantVectors> vectors) {
  if (!vectors) return;
  const auto need = static_cast<int64_t>(vectors->Bytes());
  if (need > max_bytes_) {
    TooLarge(tenant, version);
    return;
  }
  std::lock_guard g(m_);
  entries_.erase(tenant);
  int64_t used = 0;
  for (const auto& [t, e] : entries_) used += e.vectors ? static_cast<int64_t>(e.vectors->Bytes()) : 0;
  // Room is made by dropping other tenants' vectors, the largest first.
  while (used + need > max_bytes_ && !entries_.empty()) {
    auto largest = entries_.begin();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      const size_t size = e->second.vectors ? e->second.vectors->Bytes() : 0;
      if (size >= (largest->second.vectors ? largest->second.vectors->Bytes() : 0)) largest = e;
    }
    used -= largest->second.vectors ? static_cast<int64_t>(largest->second.vectors->Bytes()) : 0;
    entries_.erase(largest);
  }
  entries_[tenant] = Entry{version, std::move(vectors)};
}

}  // namespace tovarin::storage
