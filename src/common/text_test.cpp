/*
 * Checks the text helpers with tables of literal inputs and the exact bytes or values expected
 * back. Expected strings are written as raw bytes or escapes where the case turns on encoding, so
 * saving the source in another encoding would change what is tested. Loops use EXPECT with the
 * input streamed in where it helps, so one bad row is reported and the remaining rows still run.
 * The tests share no state and can run in any order.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tovarin {
namespace {

// Trimming stops at the first character from either end that is not white space, so the blank
// between two stray \xff bytes stays: an invalid byte counts as text, not as space.
TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"\u3000\u00a0你好\u3000", "你好"},
      {"\u2003\u205f\u0085x\u2029", "x"},
      {"\v\f\r", ""},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff \xff", "\xff \xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
  EXPECT_EQ(Fields(" a\u3000b  c\n"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Text, CutsNeverSplitACharacter) {
  std::string s = "中文ab";  // 3 + 3 + 1 + 1 bytes
  // A limit of 2 gives nothing because the first character needs 3 bytes, and 5 backs off to 3
  // because the second one ends at byte 6. A limit past the end returns the whole string.
  const std::pair<size_t, std::string> bytes[] = {{0, ""},     {2, ""},      {3, "中"}, {5, "中"},
                                                  {6, "中文"}, {7, "中文a"}, {99, s}};
  for (const auto& [n, want] : bytes) EXPECT_EQ(CutBytes(s, n), want) << n;
  EXPECT_EQ(CutRunes(s, 1), "中");
  EXPECT_EQ(CutRunes(s, 3), "中文a");
  EXPECT_EQ(TruncateRunes(s, 2), "中文...");
  // Four code points fit a limit of four exactly, so no suffix is added; only a real cut earns
  // one.
  EXPECT_EQ(TruncateRunes(s, 4), s);
  EXPECT_EQ(RuneCount(s), 4);
  EXPECT_EQ(RuneCount("a\xe4\xb8"), 3);  // each bad byte counts once
  EXPECT_FALSE(ValidUTF8("a\xe4\xb8"));
  // \xe4\xb8 is a three-byte character missing its last byte, and \xed\xa0\x80 encodes a
  // surrogate, which UTF-8 forbids. Each run shrinks to one U+FFFD.
  EXPECT_EQ(ToValidUTF8("a\xe4\xb8z\xed\xa0\x80"), "a\uFFFDz\uFFFD");
  // One replacement per bad byte, where ToValidUTF8 gives one per run.
  EXPECT_EQ(ReplaceInvalidBytes("a\xe4\xb8z\xed\xa0\x80"), "a\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(ReplaceInvalidBytes(s), s);
  // Cutting counts a stray byte as one character but copies it through unchanged, unlike the case
  // mapping below, which replaces it.
  EXPECT_EQ(CutRunes("\xff\xfe\xfd", 2), "\xff\xfe");
}

TEST(Text, CaseMappingAndFolding) {
  // The last capital sigma becomes σ and not the word-final ς, because the mapping looks at one
  // code point without its neighbours.
  EXPECT_EQ(ToLower("ÀÉÎ Straße ΣΑΣ"), "àéî straße σασ");
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // simple mapping keeps ß
  EXPECT_EQ(ToLower("A\xff"), "a\uFFFD");
  EXPECT_EQ(ASCIILower("ÀB"), "Àb");
  // The Kelvin sign U+212A folds to k and the long s to S, one code point to one. ß against "ss"
  // would need a folding that changes the length, and the dotted and dotless i have no simple
  // partner.
  const std::tuple<const char*, const char*, bool> fold[] = {
      {"Go", "GO", true}, {"\u212a", "k", true}, {"ſ", "S", true},     {"σ", "ς", true},       {"ß", "ss", false},
      {"İ", "i", false},  {"ı", "I", false},     {"ab", "abc", false}, {"中文", "中文", true},
  };
  for (const auto& [a, b, want] : fold) EXPECT_EQ(EqualFold(a, b), want) << a << " " << b;
}

TEST(Text, GoQuote) {
  // No-break space, ideographic space and zero-width space are escaped although they are valid
  // Unicode, while a byte that is not UTF-8 keeps its own value as \xff.
  const std::pair<std::string, std::string> cases[] = {
      {"中文", "\"中文\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"x\xffy", "\"x\\xffy\""},
      {"\u00a0\u3000\u200b", "\"\\u00a0\\u3000\\u200b\""},
      {"😀", "\"😀\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GoQuote(in), want);
}

TEST(Text, GoValueTexts) {
  // The rows sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain, 1e6
  // and 1e-5 do not.
  const std::pair<double, const char*> floats[] = {
      {3, "3"},           {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {123456, "123456"},  {1e-5, "1e-05"},
      {0.0001, "0.0001"}, {-2.5, "-2.5"}, {INFINITY, "+Inf"},        {-INFINITY, "-Inf"}, {NAN, "NaN"},
      {1e21, "1e+21"},
  };
  for (const auto& [v, want] : floats) EXPECT_EQ(GoFloat(v), want);
  // Only the shortest digits that read back as the same double are printed, then zeros fill up to
  // the decimal point. 2^70 is 1180591620717411303424 but prints with 17 digits and five zeros.
  const std::pair<double, const char*> fixed[] = {
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {0, "0"},
      {1e-7, "0.0000001"},
      {-1.25e-10, "-0.000000000125"},
      {123456.789, "123456.789"},
      {1e23, "100000000000000000000000"},  // shortest digits, zero padded
      {12345678901234567890.0, "12345678901234567000"},
      {1180591620717411303424.0, "1180591620717411300000"},
  };
  for (const auto& [v, want] : fixed) EXPECT_EQ(FormatFloatF(v), want) << want;
  EXPECT_EQ(GoMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(GoMap({}), "map[]");
  EXPECT_EQ(GoSlice({"a", "b"}), "[a b]");
}

TEST(Text, ParseNumbers) {
  // The third column counts only where the second is true. The smallest int64 has a magnitude one
  // above the largest, so 9223372036854775808 passes with a minus sign and fails without it.
  const std::tuple<const char*, bool, int64_t> ints[] = {
      {"42", true, 42},
      {"+7", true, 7},
      {"-0", true, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
      {"+", false, 0},
      {"--1", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& [in, ok, want] : ints) {
    auto r = ParseInt(in);
    EXPECT_EQ(r.has_value(), ok) << in;
    if (ok && r) {
      EXPECT_EQ(*r, want);
    }
  }
  EXPECT_EQ(ParseInt("x").error().message(), "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseInt("9223372036854775808").error().message(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
  // The overflow is reported as soon as it happens, before later junk.
  EXPECT_EQ(ParseInt("99999999999999999999x").error().message(),
            "strconv.Atoi: parsing \"99999999999999999999x\": value out of range");
  EXPECT_EQ(ParseInt("9x").error().message(), "strconv.Atoi: parsing \"9x\": invalid syntax");

  EXPECT_DOUBLE_EQ(*ParseFloat("+1.5e3"), 1500);
  // Underflow quietly gives zero, while overflow two lines down is an error.
  EXPECT_DOUBLE_EQ(*ParseFloat("1e-400"), 0);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_FALSE(ParseFloat("1e400"));
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_FALSE(ParseFloat(" 1"));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_DOUBLE_EQ(*ParseFloat("0x1p-2"), 0.25);
  // NaN takes no sign or payload, "infin" is neither "inf" nor "infinity", and a hex float must
  // have a p exponent.
  for (const char* bad : {"+nan", "-NaN", "nan(1)", "infin", "0x1.8", "0x"}) EXPECT_FALSE(ParseFloat(bad)) << bad;
  EXPECT_TRUE(*ParseBool("True"));
  EXPECT_FALSE(*ParseBool("0"));
  EXPECT_FALSE(ParseBool("yes"));
}

TEST(Text, SplitJoinReplace) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("中a", ""), (std::vector<std::string>{"中", "a"}));
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (std::vector<std::string>{"a", "b=c"}));
  // A limit of zero asks for no items at all, whereas 2 above leaves the rest unsplit in the last
  // item.
  EXPECT_TRUE(SplitN("a=b", "=", 0).empty());
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  // An empty pattern matches before each character and once at the end, never inside the three
  // bytes of 中.
  EXPECT_EQ(ReplaceAll("中a", "", "-"), "-中-a-");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("x.md", ".txt"), "x.md");
}

TEST(Text, HashAndBase64) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA8("abc"), "ba7816bf");
  EXPECT_EQ(Base64Encode("hello!?"), "aGVsbG8hPw==");
  // In "aGl=" the last two bits of l belong to no byte and are dropped, so it decodes like "aGk=".
  const std::pair<const char*, const char*> ok[] = {
      {"aGVsbG8hPw==", "hello!?"},
      {"aGVs\r\nbG8hPw==", "hello!?"},
      {"aGVsbG8hPw", "hello!?"},
      {"", ""},
      {"aGk=", "hi"},
      {"aGl=", "hi"},  // non-zero trailing bits accepted
  };
  for (const auto& [in, want] : ok) {
    auto r = Base64Decode(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want);
  }
  // A single character carries six bits, too few for a byte, and padding may not be followed by
  // more data.
  for (const char* bad : {"a", "a===", "aG=k", "aGk*"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace tovarin
