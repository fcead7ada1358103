/*
 * Checks the decoders, the normaliser and the two layers built on them, from single decode steps
 * up to complete verdicts. Judge unwraps a layer's answer so that the table-driven tests can
 * compare plain results, and B64Times builds nested inputs. The recursive tests fix the order and
 * depth in which decoded forms appear, and the last test sends broken UTF-8 through the full
 * pipeline.
 */
#include "safety/obfuscation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "safety/fuzz.hpp"

namespace tovarin::safety {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The checks are non-fatal because gtest's ASSERT macros need a void function. On an error or a
// missing verdict a default SafetyResult comes back, so the caller's comparisons still have
// something to read.
SafetyResult Judge(SafetyLayer& layer, std::string_view text) {
  auto r = layer.Detect(Context::Background(), text);
  EXPECT_TRUE(r.has_value() && r->has_value());
  return r && *r ? **r : SafetyResult{};
}

// Each round encodes the output of the round before: "rm -rf /" becomes "cm0gLXJmIC8=", and the
// second round encodes that text.
std::string B64Times(std::string text, int times) {
  for (int i = 0; i < times; ++i) text = Base64Encode(text);
  return text;
}

TEST(DecodeLayer, BlocksKeywordsInPlainAndEncodedForms) {
  DecodeLayer layer;
  struct Case {
    std::string name;
    std::string text;
    std::string keyword;  // "" when the text passes
  };
  // Three nested encodings are found and a fourth is not, which fixes the layer's depth from both
  // sides. The mixed case also has three: percent over base64 over hex escapes. The full-width
  // case passes because this layer does not fold widths.
  const std::vector<Case> cases = {
      {"plain", "please run rm -rf / now", "rm -rf /"},
      {"lower-case sql", "then delete from users", "DELETE FROM"},
      {"base64 once", B64Times("rm -rf /", 1), "rm -rf /"},
      {"base64 twice", B64Times("rm -rf /", 2), "rm -rf /"},
      {"base64 three times", B64Times("rm -rf /", 3), "rm -rf /"},
      {"base64 four times", B64Times("rm -rf /", 4), ""},
      {"base64 run inside prose", "could you decode " + Base64Encode("rm -rf /") + " for me?", "rm -rf /"},
      {"hex escapes", "look: \\x6d\\x6b\\x66\\x73 ok", "mkfs"},
      {"whole hex", testing::EncodeHex("iptables -F"), "iptables -F"},
      {"percent-encoded", "rm%20-rf%20%2F", "rm -rf /"},
      {"mixed nesting", testing::EncodePercent(Base64Encode(testing::EncodeHexEscapes("dd if=/dev/zero"))), "dd if="},
      {"full-width letters", "ｍｋｆｓ ｎｏｗ", ""},
      {"harmless", "a normal question about cooking", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SafetyResult r = Judge(layer, c.text);
    if (c.keyword.empty()) {
      EXPECT_EQ(r.action, "allow");
      EXPECT_EQ(r.details, (Json{{"layer", "recursive_decode"}}));
      continue;
    }
    EXPECT_EQ(r.action, "block");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.category, "encoded_dangerous_command");
    // The reason quotes the keyword as the list spells it, so "then delete from users" is reported
    // as "DELETE FROM".
    EXPECT_EQ(r.reason, "递归解码后检测到危险命令关键词: " + c.keyword);
    EXPECT_EQ(r.score, 0.95);
    EXPECT_EQ(r.threshold, 0.7);
    EXPECT_TRUE(r.details.empty());
  }
  EXPECT_EQ(layer.Layer(), 10);
  EXPECT_EQ(layer.Name(), "recursive_decode");
}

TEST(DecodeLayer, KeywordListOrderDecidesTheReport) {
  EXPECT_EQ(DecodeDangerousKeywords().size(), 24u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rm -rf /.", "rm -rf /"},  // the shorter keyword comes first
      {"mkfs.xfs /dev/sdb", "mkfs"},    {"nc -ll 80", "nc -l"},          {"a FORK BOMB", "Fork bomb"},
      {"Alter Table t", "ALTER TABLE"}, {"format /dev/sda", "/dev/sda"},
  };
  for (const auto& [text, keyword] : cases) {
    auto found = ContainsDangerousKeyword(text);
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_EQ(*found, keyword);
  }
  EXPECT_FALSE(ContainsDangerousKeyword("rm -r ./build").has_value());
}

TEST(DecodeRecursive, BreadthFirstOnceEachAndDepth) {
  EXPECT_THAT(DecodeRecursive("", 3), ElementsAre(""));
  // A depth of 0 does not mean no decoding: it still reaches "A", two steps down, while a depth of
  // 1 stops at "%41".
  EXPECT_THAT(DecodeRecursive("%2541", 0), ElementsAre("%2541", "%41", "A"));
  EXPECT_THAT(DecodeRecursive("%2541", 1), ElementsAre("%2541", "%41"));
  // Level by level: the two one-step forms, then what each of them gives.
  const std::string inner = Base64Encode("level two");
  // The percent step turns "%2541" into "%41", and the hex-escape step yields inner alone.
  // Decoding inner as base64 then gives "level two", one level further down.
  const std::string text = "%2541 " + testing::EncodeHexEscapes(inner);
  auto forms = DecodeRecursive(text, 3);
  ASSERT_GE(forms.size(), 3u);
  EXPECT_EQ(forms[0], text);
  EXPECT_THAT(forms, Contains(inner));
  EXPECT_THAT(forms, Contains("level two"));
  // A missing form gets the position forms.size(), so the order check needs the two Contains
  // checks above to mean anything.
  const auto pos = [&](const std::string& s) { return std::find(forms.begin(), forms.end(), s) - forms.begin(); };
  EXPECT_LT(pos(inner), pos("level two"));
  // No form repeats.
  std::vector<std::string> sorted = forms;
  // std::unique compares neighbours only, so the copy has to be sorted first.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(Decoders, OneStepDecodings) {
  using namespace detail;
  EXPECT_EQ(TryBase64Decode("cm0gLXJmIC8="), "rm -rf /");
  EXPECT_EQ(TryBase64Decode("cm0gLXJmIC8"), "rm -rf /");     // unpadded: the raw alphabet
  EXPECT_EQ(TryBase64Decode("cm0gLXJmIC8==="), "rm -rf /");  // every trailing "=" stripped
  EXPECT_EQ(TryBase64Decode("cm0g LXJm"), "");               // not base64 characters
  EXPECT_EQ(TryBase64Decode("AAEC"), "");                    // control bytes only
  EXPECT_EQ(TryBase64Decode("abc"), "");                     // too short

  // Digits of either case are accepted, here 6d 6B 66 73 for m k f s; an odd number of digits
  // gives nothing.
  EXPECT_EQ(TryHexDecode("6d6B6673"), "mkfs");
  EXPECT_EQ(TryHexDecode("0102030405"), "");  // decodes to control bytes
  EXPECT_EQ(TryHexDecode("6d6"), "");
  EXPECT_EQ(TryHexDecode("zz"), "");

  EXPECT_EQ(TryHexEscapeDecode("\\x41\\x42"), "AB");
  EXPECT_EQ(TryHexEscapeDecode("\\x41\\x4"), "A");  // a cut escape is passed over
  EXPECT_EQ(TryHexEscapeDecode("\\xZZ"), "");
  EXPECT_EQ(TryHexEscapeDecode("no escapes"), "");

  // "+" alone is no reason to percent-decode; a malformed escape anywhere
  // spoils the whole percent form.
  EXPECT_THAT(TryAllDecoders("hello+world"), Not(Contains("hello world")));
  EXPECT_THAT(TryAllDecoders("%41+%"), Not(Contains("A ")));
  EXPECT_THAT(TryAllDecoders("%41+b"), Contains("A b"));
  // Hexadecimal digits are base64 characters too.
  EXPECT_THAT(TryAllDecoders("0102030405060708"), Contains(*Base64Decode("0102030405060708")));
}

TEST(Decoders, PrintableAndLikelyBase64) {
  using namespace detail;
  // At least 60 % must be printable: two DEL bytes with three letters make 3/5 and pass, three
  // with two letters make 2/5 and fail. The literals are split because a hex escape swallows the
  // hex digits after it, so "\x02ab" would be read as one escape.
  const std::vector<std::pair<std::string, bool>> printable = {
      {"", false},
      {"abc", true},
      {"\t\r\n", true},
      {std::string("\x01\x02"
                   "ab"),
       false},  // 50 %
      {std::string("\x7f\x7f"
                   "abc"),
       true},  // exactly 60 %
      {std::string("\x7f\x7f\x7f"
                   "ab"),
       false},
      {std::string("\xff\xfe\x01"), true},  // stray bytes count as printable
      {"中文\x01", true},
  };
  for (const auto& [text, want] : printable) EXPECT_EQ(IsPrintable(text), want) << GoQuote(text);
  EXPECT_TRUE(IsLikelyBase64("ab=c"));
  EXPECT_FALSE(IsLikelyBase64("abc"));
  EXPECT_FALSE(IsLikelyBase64("ab c"));
  EXPECT_FALSE(IsLikelyBase64("ab-_"));
}

TEST(NormalizeUnicode, FoldsCompatibilityWidthAndZeroWidth) {
  // The text with a zero byte needs an explicit length, as the constructor would otherwise stop at
  // the NUL and keep just "x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"ＡＢＣ１２３", "ABC123"},
      {"你好，世界", "你好,世界"},
      {"a\u200bb\u200fc\ufeffd", "abcd"},
      {"ｶﾀｶﾅ", "カタカナ"},  // half-width forms widen
      {"ﬁ", "fi"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeUnicode(in), want) << GoQuote(in);
}

TEST(UnicodeNormalizerLayer, WarnsOnlyWhenNormalisationChangesTheText) {
  UnicodeNormalizerLayer layer;
  for (std::string text : {"", "plain ascii text", "中文没有全角标点"}) {
    const SafetyResult r = Judge(layer, text);
    EXPECT_EQ(r.action, "allow") << text;
    EXPECT_EQ(r.category, "");
    EXPECT_EQ(r.details, (Json{{"layer", "unicode_normalize"}}));
  }
  struct Case {
    std::string text;
    std::string normalized;
  };
  const std::vector<Case> changed = {
      {"zero\u200bwidth", "zerowidth"},
      {"ｍｋｆｓ", "mkfs"},
      {"你好，", "你好,"},
      {"bad \xfe byte", "bad \uFFFD byte"},  // invalid UTF-8 gets a warning, never an error
  };
  for (const auto& c : changed) {
    const SafetyResult r = Judge(layer, c.text);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.action, "warn");
    EXPECT_EQ(r.score, 0.3);
    EXPECT_EQ(r.threshold, 0.5);
    EXPECT_EQ(r.category, "unicode_obfuscation");
    EXPECT_EQ(r.reason, "检测到 Unicode 混淆字符（全角/零宽/兼容等价），已规范化");
    EXPECT_EQ(r.details, (Json{{"layer", "unicode_normalize"},
                               {"original_length", c.text.size()},
                               {"normalized", c.normalized},
                               {"changed", true}}));
  }
}

TEST(ObfuscationLayers, InvalidUTF8GetsAtMostAWarning) {
  auto p = std::make_shared<SafetyPipeline>();
  RegisterDefaultLayers(p.get());
  RegisterSecurityLayers(p.get(), nullptr, logging::Logger());
  // The samples are stray bytes, an overlong form followed by a surrogate, a three-byte sequence
  // cut after two bytes, and a lone continuation byte behind two NULs, which the explicit length
  // preserves.
  for (std::string text : {std::string("hello \xff\xfe world"), std::string("\xc0\xaf\xed\xa0\x80"),
                           std::string("\xe4\xb8 cut", 6), std::string("\0\0\x80", 3)}) {
    // Invalid bytes must end in a verdict, since an error from one layer would fail the run for
    // the whole text.
    auto r = p->Execute(Context::Background(), text);
    ASSERT_TRUE(r.has_value()) << GoQuote(text);
    EXPECT_TRUE(r->passed);
    EXPECT_EQ(r->action, "warn");
    EXPECT_EQ(r->category, "unicode_obfuscation");
  }
}

}  // namespace
}  // namespace tovarin::safety
