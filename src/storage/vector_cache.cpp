#include "storage/vector_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "storage/parallel.hpp"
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

// Codes: 8 bits per stored element, 12 bits per query element, so that the
// integer sum of one vector stays within 32 bits per lane up to
// kMaxCoarseDims elements (padded / 4 products of at most 2047 x 127 each).
constexpr int kCodeMax = 127;
constexpr int kQueryCodeMax = 2047;
constexpr size_t kMaxCoarseDims = 32768;
// Squared norms outside this range are scored exactly only: the bounds
// below need no care for overflow or underflow inside it.
constexpr double kNormLow = 1e-280;
constexpr double kNormHigh = 1e280;
// The integer dot product of query codes and vector codes (padded length).
int64_t CodeDot(const int16_t* q, const int8_t* c, size_t padded) {
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (size_t i = 0; i < padded; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    // Each byte doubled into a 16-bit lane, then shifted down: sign-extended.
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i))));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i + 8))));
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  return int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#else
  int64_t sum = 0;
  for (size_t i = 0; i < padded; ++i) sum += int32_t{q[i]} * c[i];
  return sum;
#endif
}

int CodeOf(double x, double scale, int max) {
  const long v = std::lround(x / scale);
  return static_cast<int>(std::clamp<long>(v, -max, max));
}

size_t PartsFor(size_t items, int threads, size_t per_thread) {
  return std::clamp<size_t>(items / std::max<size_t>(per_thread, 1), 1, static_cast<size_t>(std::max(threads, 1)));
}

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
  for (auto& g : groups_) SealGroup(g, bytes_of);
  pending_.clear();
  pending_.shrink_to_fit();
}

void TenantVectors::SealGroup(Group& g, const std::vector<const std::string*>& bytes_of) {
  const size_t n = g.members.size();
  g.padded = (g.dims + kCodeAlign - 1) / kCodeAlign * kCodeAlign;
  g.coarse = g.dims <= kMaxCoarseDims;
  g.data.resize(n * g.dims);
  g.norm_sq.assign(n, 0.0);
  g.scale.assign(n, 0.0);
  g.resid.assign(n, 0.0);
  g.code_norm.assign(n, 0.0);
  if (g.coarse) g.codes.assign(n * g.padded, 0);
  for (size_t slot = 0; slot < n; ++slot) {
    const char* p = bytes_of[g.members[slot]]->data();
    double* x = g.data.data() + slot * g.dims;
    double norm = 0, peak = 0;
    bool finite = true;
    for (size_t i = 0; i < g.dims; ++i) {
      x[i] = LoadLE(p + i * 8);
      norm += x[i] * x[i];  // the order the streaming scan sums in
      finite = finite && std::isfinite(x[i]);
      peak = std::max(peak, std::fabs(x[i]));
    }
    g.norm_sq[slot] = norm;
    if (!g.coarse || !finite || !(norm > kNormLow && norm < kNormHigh)) {
      g.exact_only.push_back(slot);
      continue;
    }
    // x = scale * code + r exactly, |code| <= 127. The residual's length is
    // rounded up far beyond the rounding of its own computation.
    const double scale = peak / kCodeMax;
    int8_t* c = g.codes.data() + slot * g.padded;
    double r2 = 0, c2 = 0;
    for (size_t i = 0; i < g.dims; ++i) {
      const int code = CodeOf(x[i], scale, kCodeMax);
      c[i] = static_cast<int8_t>(code);
      const double r = x[i] - scale * code;
      r2 += r * r;
      c2 += static_cast<double>(code) * code;
    }
    g.scale[slot] = scale;
    g.resid[slot] = std::sqrt(r2) * (1 + 1e-6) + std::sqrt(norm) * 1e-12;
    g.code_norm[slot] = scale * std::sqrt(c2) * (1 + 1e-6);
  }
  bytes_ += g.data.size() * sizeof(double) + g.codes.size() + n * (5 * sizeof(double) + sizeof(size_t));
}

std::vector<double> TenantVectors::Vector(size_t index) const {
  const auto [group, slot] = slot_of_[index];
  if (group == SIZE_MAX) return {};
  const Group& g = groups_[group];
  const double* x = g.data.data() + slot * g.dims;
  return std::vector<double>(x, x + g.dims);
}

void TenantVectors::ExactScores(const Group& g, const std::vector<double>& query, double query_norm,
                                const size_t* slots, size_t n, double* out) {
  const double* q = query.data();
  const size_t d = g.dims;
  size_t j = 0;
  // Four vectors at a time for the processor's sake; each one's sum is
  // still a serial loop in the streaming scan's order.
  for (; j + 4 <= n; j += 4) {
    const double* a = g.data.data() + slots[j] * d;
    const double* b = g.data.data() + slots[j + 1] * d;
    const double* c = g.data.data() + slots[j + 2] * d;
    const double* e = g.data.data() + slots[j + 3] * d;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t i = 0; i < d; ++i) {
      const double qi = q[i];
      s0 += qi * a[i];
      s1 += qi * b[i];
      s2 += qi * c[i];
      s3 += qi * e[i];
    }
    out[j] = CosineFromSums(s0, query_norm, g.norm_sq[slots[j]]);
    out[j + 1] = CosineFromSums(s1, query_norm, g.norm_sq[slots[j + 1]]);
    out[j + 2] = CosineFromSums(s2, query_norm, g.norm_sq[slots[j + 2]]);
    out[j + 3] = CosineFromSums(s3, query_norm, g.norm_sq[slots[j + 3]]);
  }
  for (; j < n; ++j) {
    const double* a = g.data.data() + slots[j] * d;
    double s = 0;
    for (size_t i = 0; i < d; ++i) s += q[i] * a[i];
    out[j] = CosineFromSums(s, query_norm, g.norm_sq[slots[j]]);
  }
}

std::vector<TenantVectors::Scored> TenantVectors::Top(const std::vector<double>& query, size_t keep, int threads,
                                                      size_t per_thread) const {
  std::vector<Scored> best;
  auto it = group_of_dims_.find(query.size());
  if (it == group_of_dims_.end() || keep == 0) return best;
  const Group& g = groups_[it->second];
  const size_t n = g.members.size();
  double query_norm = 0;
  bool finite = true;
  double peak = 0;
  for (double x : query) {
    query_norm += x * x;
    finite = finite && std::isfinite(x);
    peak = std::max(peak, std::fabs(x));
  }

  // The vectors to score exactly: all of them, or those the coarse sweep
  // cannot rule out.
  std::vector<size_t> candidates;
  if (!g.coarse || !finite || !(query_norm > kNormLow && query_norm < kNormHigh)) {
    candidates.resize(n);
    for (size_t slot = 0; slot < n; ++slot) candidates[slot] = slot;
  } else {
    // q = t * code + e exactly; |e| rounded up like the vectors' residuals.
    const double t = peak / kQueryCodeMax;
    std::vector<int16_t> qc(g.padded, 0);
    double e2 = 0;
    for (size_t i = 0; i < g.dims; ++i) {
      const int code = CodeOf(query[i], t, kQueryCodeMax);
      qc[i] = static_cast<int16_t>(code);
      const double e = query[i] - t * code;
      e2 += e * e;
    }
    const double q_len = std::sqrt(query_norm) * (1 + 1e-6);
    const double q_err = std::sqrt(e2) * (1 + 1e-6) + q_len * 1e-12;
    // With x = s*c + r and q = t*k + e: q.x - t*s*(k.c) = q.r + s*(e.c), so
    // |q.x - approx| <= |q||r| + |e||s*c|. The exact score's own rounding
    // (its serial sum, the norms, the division) is covered by `rounding`,
    // many times over.
    const double rounding = (static_cast<double>(g.dims) + 16) * std::numeric_limits<double>::epsilon();
    const double q_root = std::sqrt(query_norm);

    // Per part: the best `keep` lower bounds (worst on top) and the vectors
    // whose upper bound reaches the part's keep-th lower bound.
    struct Part {
      std::vector<double> lows;
      std::vector<std::pair<size_t, double>> maybe;  // slot, upper bound
    };
    const size_t parts = PartsFor(n, threads, per_thread);
    std::vector<Part> part_of(parts);
    const auto worse_on_top = std::greater<double>();
    ForParts("vector-scan", n, parts, [&](size_t part, size_t from, size_t to) {
      Part& p = part_of[part];
      p.lows.reserve(std::min(keep, n));
      for (size_t slot = from; slot < to; ++slot) {
        const double scale = g.scale[slot];
        if (scale == 0) continue;
        const double den = q_root * std::sqrt(g.norm_sq[slot]);
        const double dot =
            t * scale * static_cast<double>(CodeDot(qc.data(), g.codes.data() + slot * g.padded, g.padded));
        const double approx = dot / den;
        const double margin = (q_len * g.resid[slot] + q_err * g.code_norm[slot]) / den * (1 + 1e-6) + rounding +
                              4 * std::numeric_limits<double>::epsilon() * std::fabs(approx);
        const double lo = approx - margin, hi = approx + margin;
        if (p.lows.size() < keep) {
          p.lows.push_back(lo);
          std::push_heap(p.lows.begin(), p.lows.end(), worse_on_top);
        } else {
          if (hi < p.lows.front()) continue;
          if (lo > p.lows.front()) {
            std::pop_heap(p.lows.begin(), p.lows.end(), worse_on_top);
            p.lows.back() = lo;
            std::push_heap(p.lows.begin(), p.lows.end(), worse_on_top);
          }
        }
        p.maybe.emplace_back(slot, hi);
      }
    });

    // The vectors without codes are scored exactly now; their scores are
    // bounds too.
    std::vector<double> exact_only(g.exact_only.size());
    ExactScores(g, query, query_norm, g.exact_only.data(), g.exact_only.size(), exact_only.data());
    std::vector<double> lows;
    lows.reserve(keep + 1);
    auto offer_low = [&](double lo) {
      if (std::isnan(lo)) return;
      if (lows.size() < keep) {
        lows.push_back(lo);
        std::push_heap(lows.begin(), lows.end(), worse_on_top);
      } else if (lo > lows.front()) {
        std::pop_heap(lows.begin(), lows.end(), worse_on_top);
        lows.back() = lo;
        std::push_heap(lows.begin(), lows.end(), worse_on_top);
      }
    };
    for (const auto& p : part_of) {
      for (double lo : p.lows) offer_low(lo);
    }
    for (double s : exact_only) offer_low(s);
    // At least `keep` vectors score at least `bar`: one whose upper bound
    // is below it cannot be among the best.
    const double bar = lows.size() == keep ? lows.front() : -std::numeric_limits<double>::infinity();
    for (const auto& p : part_of) {
      for (const auto& [slot, hi] : p.maybe) {
        if (hi >= bar) candidates.push_back(slot);
      }
    }
    for (size_t k = 0; k < exact_only.size(); ++k) Offer(best, keep, exact_only[k], g.members[g.exact_only[k]]);
  }

  std::vector<double> scores(candidates.size());
  // Exact scores cost several times a coarse one per vector.
  const size_t parts = PartsFor(candidates.size(), threads, per_thread / 8);
  std::vector<std::vector<Scored>> part_best(parts);
  ForParts("vector-scan", candidates.size(), parts, [&](size_t part, size_t from, size_t to) {
    ExactScores(g, query, query_norm, candidates.data() + from, to - from, scores.data() + from);
    auto& pb = part_best[part];
    pb.reserve(std::min(keep, to - from));
    for (size_t k = from; k < to; ++k) Offer(pb, keep, scores[k], g.members[candidates[k]]);
  });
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
