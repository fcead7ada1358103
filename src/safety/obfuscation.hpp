// The two layers that look through disguised text. UnicodeNormalizerLayer
// warns when normalisation (NFKC, width fold, zero-width removal) would
// change the text; DecodeLayer decodes base64, hexadecimal, "\x" escapes and
// percent-encoding up to three levels deep and blocks when the text or any
// decoded form holds a dangerous command keyword. Both only judge: every
// other layer keeps seeing the text as the user sent it.
//
// Every decoded form is shorter than the text it came from and one text
// yields at most twice its size in one-step forms, so the forms of one input
// add up to at most 14 times its size over three levels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "safety/pipeline.hpp"

namespace tovarin::safety {

inline constexpr int kDefaultMaxDecodeDepth = 3;

// NFKC, then the East Asian width fold, then U+200B..U+200F and U+FEFF
// dropped. Invalid bytes become U+FFFD first, so any such text changes.
std::string NormalizeUnicode(std::string_view input);

// "unicode_normalize" (layer 0): "warn" when normalisation changes the text.
class UnicodeNormalizerLayer final : public SafetyLayer {
 public:
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return 0; }
  std::string Name() const override { return "unicode_normalize"; }
};

// The input followed by its decoded forms, breadth first, each new form
// once; max_depth 0 or less means kDefaultMaxDecodeDepth. An empty input
// gives one empty text.
std::vector<std::string> DecodeRecursive(std::string_view input, int max_depth);

// The first dangerous keyword (as listed) found in the text ignoring case.
std::optional<std::string_view> ContainsDangerousKeyword(std::string_view text);
// The keyword list, in its matching order.
const std::vector<std::string_view>& DecodeDangerousKeywords();

// "recursive_decode" (layer 10): blocks a dangerous keyword in the text or
// in one of its decoded forms.
class DecodeLayer final : public SafetyLayer {
 public:
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerFactCheck; }
  std::string Name() const override { return "recursive_decode"; }
};

}  // namespace tovarin::safety

namespace tovarin::safety::detail {

// The one-step decoders; "" means the text does not decode that way.
std::string TryBase64Decode(std::string_view text);
std::string TryHexDecode(std::string_view text);
std::string TryHexEscapeDecode(std::string_view text);
// Every one-step decoding of a text, in decoder order (repeats possible).
std::vector<std::string> TryAllDecoders(std::string_view text);
bool IsLikelyBase64(std::string_view text);
// At least 60 % of the code points (a stray byte counting as one) are
// tab, line feed, carriage return, 32..126 or 128 and above.
bool IsPrintable(std::string_view text);

}  // namespace tovarin::safety::detail
