// The chunk vectors of each tenant held in memory once read, for the
// similarity search: the same float64 values the table stores, and beside
// them a coarse copy (8-bit codes with a scale per vector). A search first
// sweeps the coarse copy, which is an eighth of the size, and bounds every
// score from above and below with a proven error margin; only the vectors
// whose bound reaches the best scores are then scored from the float64
// values, each sum added up one element after the other in the order the
// streaming scan adds them, so the results are bit for bit the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovarin::storage {

class TenantVectors {
 public:
  struct Meta {
    std::string id;
    std::string document_id;
    std::string tenant_id;
    std::string content;
  };
  // One scored chunk: its score and its index in the order of Add.
  struct Scored {
    double score = 0;
    size_t index = 0;
  };

  // Adds a chunk with its stored vector bytes (8 × n, n > 0).
  void Add(Meta meta, std::string_view bytes);
  // Lays the vectors out for scanning; call once, after the last Add.
  void Seal();

  // The best `keep` chunks whose vector has the query's length, best first
  // (higher score, NaN last; equal scores in any order), scored on up to
  // `threads` threads, each given at least `per_thread` vectors (a thread
  // costs more than a sweep of fewer).
  static constexpr size_t kVectorsPerThread = 16384;
  std::vector<Scored> Top(const std::vector<double>& query, size_t keep, int threads,
                          size_t per_thread = kVectorsPerThread) const;

  const Meta& meta(size_t index) const { return metas_[index]; }
  std::vector<double> Vector(size_t index) const;
  size_t size() const { return metas_.size(); }
  // Memory held, roughly: vectors, sums and texts.
  size_t Bytes() const { return bytes_; }

  // Coarse codes per vector are padded to a multiple of this.
  static constexpr size_t kCodeAlign = 16;

 private:
  // The vectors of one length, one after the other.
  struct Group {
    size_t dims = 0;
    size_t padded = 0;            // dims rounded up to kCodeAlign
    bool coarse = false;          // whether the codes may be used at this length
    std::vector<size_t> members;  // chunk index per slot
    std::vector<double> data;     // data[slot * dims + i]
    std::vector<double> norm_sq;  // per slot, summed as the streaming scan sums
    std::vector<int8_t> codes;    // codes[slot * padded + i], x ~ scale * code
    std::vector<double> scale;    // per slot; 0: no codes, always scored exactly
    std::vector<double> resid;    // per slot: upper bound of |x - scale * codes|
    std::vector<double> code_norm;   // per slot: upper bound of |scale * codes|
    std::vector<size_t> exact_only;  // slots without codes
  };
  void SealGroup(Group& g, const std::vector<const std::string*>& bytes_of);
  // Exact scores of the given slots, into out.
  static void ExactScores(const Group& g, const std::vector<double>& query, double query_norm, const size_t* slots,
                          size_t n, double* out);

  std::vector<Meta> metas_;
  std::vector<std::pair<size_t, std::string>> pending_;  // index, bytes until Seal
  std::map<size_t, size_t> group_of_dims_;
  std::vector<Group> groups_;
  std::vector<std::pair<size_t, size_t>> slot_of_;  // index -> group, slot
  size_t bytes_ = 0;
};

// Tenant -> vectors, each valid for one version of the chunk table, within
// a memory bound shared by all tenants.
class VectorCache {
 public:
  explicit VectorCache(int64_t max_bytes) : max_bytes_(max_bytes) {}

  // The tenant's vectors when they were read at this version.
  std::shared_ptr<const TenantVectors> Get(const std::string& tenant, uint64_t version);
  // Whether reading the tenant's vectors at this version is worth a try:
  // not when they did not fit at this version before, nor without a bound.
  bool WorthLoading(const std::string& tenant, uint64_t version);
  // Keeps the vectors read at `version`, dropping other tenants' when the
  // bound needs the room; vectors over the bound alone are not kept, and
  // the tenant is not tried again until the table changes.
  void Put(const std::string& tenant, uint64_t version, std::shared_ptr<const TenantVectors> vectors);
  void TooLarge(const std::string& tenant, uint64_t version);
  int64_t max_bytes() const { return max_bytes_; }

 private:
  struct Entry {
    uint64_t version = 0;
    std::shared_ptr<const TenantVectors> vectors;  // null: too large at version
  };
  const int64_t max_bytes_;
  std::mutex m_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tovarin::storage
