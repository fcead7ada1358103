// Hostile-input checking of the content checks: one entry point that runs
// the decoders, the normaliser, the whole pipeline and the two static code
// checks on arbitrary bytes, and a seeded generator of inputs built to hurt
// them (nested encodings, megabyte runs, invalid UTF-8, NUL bytes, floods of
// zero-width and full-width characters, runs of "=", "%" and backslashes).
//
// The tests run a short seeded loop; the long run (a million inputs, under
// the address and undefined-behaviour sanitizers) is the same test with
// TOVARIN_SAFETY_FUZZ_RUNS set, see safety/fuzz_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tovarin::safety::testing {

struct FuzzReport {
  size_t input_size = 0;
  size_t forms = 0;            // decoded forms besides the input itself
  size_t decoded_bytes = 0;    // their total size
  bool plain_keyword = false;  // a dangerous keyword in the text itself
  bool blocked = false;
  bool pipeline_error = false;
};

// Runs everything on the bytes. Never throws on any input.
FuzzReport FuzzSafetyInput(std::string_view bytes);
// The same in the usual fuzzing-engine form; always 0.
int FuzzSafetyBytes(const uint8_t* data, size_t size);

// One hostile input of at most max_size bytes: most are small, about one in
// two hundred is a run near max_size, and with full_size every one is.
std::string HostileInput(std::mt19937_64& rng, size_t max_size, bool full_size = false);
// About size bytes of nested encodings (one to six levels of base64,
// hexadecimal, "\x" and percent escapes, mixed) of harmless words.
std::string NestedEncodingsText(size_t size, uint64_t seed);

// The four encoders, as the generator uses them.
std::string EncodeHex(std::string_view s);
std::string EncodeHexEscapes(std::string_view s);
std::string EncodePercent(std::string_view s);

}  // namespace tovarin::safety::testing
