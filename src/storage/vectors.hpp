// Vectors in BLOB columns: the numbers' IEEE 754 binary64 images, least
// significant byte first, one after the other, with no header. Shared by
// the memory embeddings and the knowledge chunks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovarin::storage {

// 8 × n bytes for n numbers.
std::string EncodeVector(const std::vector<double>& v);
// n numbers from 8 × n bytes; an empty vector for no bytes or for a length
// that is not a multiple of 8.
std::vector<double> DecodeVector(std::string_view bytes);
// The same into `out`, reusing its storage.
void DecodeVectorInto(std::string_view bytes, std::vector<double>& out);

// Cosine similarity: 0 when either vector is empty, their lengths differ or
// either has no magnitude; otherwise dot / (|a| × |b|), not clamped. NaN or
// infinite numbers give NaN.
double CosineSim(const std::vector<double>& a, const std::vector<double>& b);

// The same sums straight over an encoded vector, for scans that must not
// decode every row: the dot product of `query` with the encoded vector and
// the encoded vector's sum of squares, added up in the same order as
// CosineSim does. `bytes` must hold exactly 8 × query.size() bytes.
struct DotAndNorm {
  double dot = 0;
  double norm_sq = 0;
};
DotAndNorm DotWithEncoded(const std::vector<double>& query, std::string_view bytes);
// dot / (sqrt(a) × sqrt(b)) with CosineSim's zero rule.
double CosineFromSums(double dot, double query_norm_sq, double other_norm_sq);

}  // namespace tovarin::storage
