/*
 * Runs the utility tools on small argument tables and compares the exact text of the answer or the
 * error. Most tests are tables of rows: Args parses a row's JSON, Call runs the tool and folds its
 * result into one string, and RunCases compares that string with the expected one. The converters,
 * flattenJSON and the base64 decoder are also called directly, for inputs and results that a
 * tool's text would hide. Where the wording comes from a parser or the regex engine, just the
 * prefix is compared; random values are checked by range, length and alphabet. The tests share no
 * state and can run in any order.
 */
#include "tools/builtin_tools.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/text.hpp"

namespace tovarin::tools {
namespace {

// A tool call's answer, or "ERR: " and the error text.
std::string Call(Result<std::string> (*tool)(const Context&, const SortedJson&), const SortedJson& args) {
  auto r = tool(Context::Background(), args);
  return r ? *r : "ERR: " + r.error().message();
}

// Bad JSON in a row fails the check, and the call goes on with an empty table instead of ending
// the test.
SortedJson Args(std::string_view json) {
  auto j = ParseSortedJson(json);
  EXPECT_TRUE(j) << json;
  return j ? *j : SortedJson::object();
}

struct ToolCase {
  const char* args;  // the argument table as JSON
  const char* want;  // the answer, or "ERR: " and the error
};

// Takes a plain function pointer, so it fits handlers that need nothing but the context and the
// arguments. A mismatch prints the row's arguments, and the remaining rows still run.
void RunCases(Result<std::string> (*tool)(const Context&, const SortedJson&), std::initializer_list<ToolCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(Call(tool, Args(c.args)), c.want) << c.args;
}

// ---- converters ------------------------------------------------------------

TEST(ToolArgs, ToIntAndToFloatAcceptNumbersOnly) {
  // Fractions are cut toward zero, so -12.9 gives -12 and not -13. The bounds are those of
  // int64_t: 2^63-1 converts even when stored unsigned, -2^63 is exact as a double, and 2^63 gives
  // no value. Text, booleans and null give no value either; the tools below rely on that to treat
  // an option such as "indent":"4" as not given.
  EXPECT_EQ(toInt(SortedJson(12)), 12);
  EXPECT_EQ(toInt(SortedJson(-3)), -3);
  EXPECT_EQ(toInt(SortedJson(12.9)), 12);
  EXPECT_EQ(toInt(SortedJson(-12.9)), -12);
  EXPECT_EQ(toInt(SortedJson(9223372036854775807ULL)), INT64_MAX);
  EXPECT_EQ(toInt(SortedJson(-9223372036854775808.0)), INT64_MIN);
  EXPECT_EQ(toInt(SortedJson(9223372036854775808ULL)), std::nullopt);
  EXPECT_EQ(toInt(SortedJson(1e19)), std::nullopt) << "beyond the range: no wrapped value";
  EXPECT_EQ(toInt(SortedJson("12")), std::nullopt);
  EXPECT_EQ(toInt(SortedJson(true)), std::nullopt);
  EXPECT_EQ(toInt(SortedJson(nullptr)), std::nullopt);

  EXPECT_EQ(toFloat(SortedJson(2)), 2.0);
  EXPECT_EQ(toFloat(SortedJson(2.5)), 2.5);
  // 2^64-1 has no exact double, so both sides round to 2^64 and compare equal.
  EXPECT_EQ(toFloat(SortedJson(18446744073709551615ULL)), 18446744073709551615.0);
  EXPECT_EQ(toFloat(SortedJson("2.5")), std::nullopt);
  EXPECT_EQ(toFloat(SortedJson(false)), std::nullopt);
  // Values of a record-ordered document convert alike.
  EXPECT_EQ(toInt(Json(7.5)), 7);
  EXPECT_EQ(toFloat(Json(3)), 3.0);
}

TEST(ToolArgs, GenerateUUIDIsVersion4WithTheStandardVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = generateUUID();
    // The length must hold before the fixed positions below are read, hence ASSERT.
    ASSERT_EQ(id.size(), 36u) << id;
    // Position 14 holds the version digit. Position 19 starts with the variant bits 10, which
    // leaves the hex digits 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ToolArgs, FlattenJSONPathsToLeaves) {
  SortedJson out = SortedJson::object();
  flattenJSON(Args(R"({"a":[1,{"b":2}],"c":{},"d":[],"e":{"f":null,"g":"x"}})"), "", out);
  // Keys are joined with "." and list places written as [i], so the 2 inside the second item of
  // "a" lands at "a[1].b". Null counts as a leaf, while the empty "c" and "d" leave no entry.
  EXPECT_EQ(out, (SortedJson{{"a[0]", 1}, {"a[1].b", 2}, {"e.f", nullptr}, {"e.g", "x"}}));

  SortedJson top = SortedJson::object();
  flattenJSON(Args("[true,[3]]"), "", top);
  // With no prefix a path starts directly with its index, without a leading ".".
  EXPECT_EQ(top, (SortedJson{{"[0]", true}, {"[1][0]", 3}}));

  SortedJson bare = SortedJson::object();
  flattenJSON(SortedJson(5), "", bare);
  EXPECT_TRUE(bare.empty()) << "a plain value with no prefix stores nothing";
}

// ---- calculator ------------------------------------------------------------

TEST(Calculator, RealArithmeticAndItsPrintedForms) {
  // "%" cuts both operands first and takes the sign of the left one, so 7.9%3.9 is 7%3 = 1 and
  // -7%3 is -1. 2^3^2 is 2^9 = 512. A large whole number is printed with its shortest
  // exact-reading digits and filled up with zeros, which is why 2^70 ends in 300000 instead of
  // 303424; -2^63 still prints in full. A negative base with a fractional exponent has no real
  // power and gives NaN.
  const std::pair<const char*, const char*> cases[] = {
      {"(1+2)*3", "9"},
      {"10/4", "2.5"},
      {"0.1+0.2", "0.30000000000000004"},
      {"1/3", "0.3333333333333333"},
      {"7%3", "1"},
      {"7.9%3.9", "1"},  // 7 % 3
      {"7%-3", "1"},
      {"-7%3", "-1"},
      {"5%-1", "0"},
      {"2*3^2", "18"},  // "^" binds tighter than "*"
      {"-2^2", "-4"},   // and tighter than unary minus
      {"2^-1", "0.5"},
      {"2^0", "1"},
      {"0^0", "1"},
      {"2^0.5", "1.4142135623730951"},
      {"2^3^2", "512"},  // right-associative
      {"(2^3)^2", "64"},
      {"10^20", "100000000000000000000"},
      {"2^70", "1180591620717411300000"},
      {"9223372036854775807+1", "9223372036854776000"},  // 2^63: past the integer range
      {"-9223372036854775808", "-9223372036854775808"},
      {"2^99999999999", "+Inf"},  // a huge exponent finishes at once
      {"-2^99999999999", "-Inf"},
      {"0.5^99999999999", "0"},
      {"(-8)^(1/3)", "NaN"},
      {"5", "5"},
      {"5.", "5"},
      {".5", "0.5"},
      {"--3", "3"},
      {"what is 3*4?", "12"},  // words around an expression are dropped
  };
  for (const auto& [expr, want] : cases) {
    EXPECT_EQ(Call(toolCalculator, SortedJson{{"expression", expr}}), want) << expr;
  }
}

// Dropped characters still separate numbers: "2x3" leaves the tokens 2 and 3, and "1,000" leaves 1
// and 000, so the second number is unexpected. 5%0.5 is a modulo by zero because 0.5 is cut to 0.
// There is no unary plus, so "+" is read as a number and fails. In "2^^...2" the second "^"
// already stands where a number is due, so that row ends before its depth matters.
TEST(Calculator, Errors) {
  // 5000 levels must end in an error before the recursion can exhaust the stack. The depth error
  // also comes ahead of the missing closing parentheses.
  const std::string deep(5000, '(');
  const std::string negations(5000, '-');
  const std::pair<std::string, const char*> cases[] = {
      {"1/0", "ERR: division by zero"},
      {"5%0.5", "ERR: modulo by zero"},
      {"5%0", "ERR: modulo by zero"},
      {"+5", "ERR: strconv.ParseFloat: parsing \"+\": invalid syntax"},
      {"(1+2", "ERR: missing closing parenthesis"},
      {"(1+2))", "ERR: unexpected token \")\""},
      {"2 3", "ERR: unexpected token \"3\""},
      {"2x3", "ERR: unexpected token \"3\""},
      {"1,000 + 1", "ERR: unexpected token \"000\""},
      {"3*", "ERR: unexpected end of expression"},
      {"()", "ERR: strconv.ParseFloat: parsing \")\": invalid syntax"},
      {"1.2.3+1", "ERR: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"sqrt(16)", "ERR: unsupported function: sqrt"},
      {"2 * max(1,2)", "ERR: unsupported function: max"},
      {deep + "1", "ERR: expression too deeply nested"},
      {negations + "1", "ERR: expression too deeply nested"},
      {"2" + std::string(5000, '^') + "2", "ERR: strconv.ParseFloat: parsing \"^\": invalid syntax"},
  };
  for (const auto& [expr, want] : cases) {
    // Shows 20 characters of the expression, so a failing 5000-sign row stays readable.
    EXPECT_EQ(Call(toolCalculator, SortedJson{{"expression", expr}}), want) << expr.substr(0, 20);
  }
}

TEST(Calculator, FindsTheExpressionUnderOtherNames) {
  // Empty text and values that are not text are passed over: "" gives way to "expr", and the
  // number 7 under "formula" to "query". The last-resort search wants an operator, not just
  // digits, so "12" under an unknown name is not taken. "abc" is found, but its letters are
  // dropped and no token remains.
  RunCases(toolCalculator, {
                               {R"({"expression":"","expr":"2+2"})", "4"},
                               {R"({"query":"6/3","formula":7})", "2"},
                               {R"({"question":"what is 3*4"})", "12"},  // last resort: looks like arithmetic
                               {R"({"note":"x","n":"12"})", "ERR: expression required"},
                               {R"({})", "ERR: expression required"},
                               {R"({"expression":"abc"})", "ERR: unexpected end of expression"},
                           });
}

// ---- json ------------------------------------------------------------------

TEST(JsonTool, ParseWritesSortedEscapedAndShortestNumbers) {
  // Numbers are rewritten, not copied: 1.50 becomes 1.5 and 2e0 becomes 2. 12345678901234567890
  // goes through a double, keeps 17 digits and ends in 000. Exponent form shows at 1e-7 and 1e21,
  // while 0.000001 stays decimal. An indent of 0 or one given as text falls back to two spaces,
  // and a huge one is refused before it can blow up the output.
  RunCases(toolJSON, {
                         {R"({"text":"{\"b\":1.50,\"a\":[1,2e0,{}],\"c\":\"<&>\",\"d\":[]}"})",
                          "{\n  \"a\": [\n    1,\n    2,\n    {}\n  ],\n  \"b\": 1.5,\n"
                          "  \"c\": \"\\u003c\\u0026\\u003e\",\n  \"d\": []\n}"},
                         {R"({"text":"{\"a\":{\"b\":1}}","indent":4})", "{\n    \"a\": {\n        \"b\": 1\n    }\n}"},
                         {R"({"text":"[1]","indent":0})", "[\n  1\n]"},
                         {R"({"text":"[1]","indent":"4"})", "[\n  1\n]"},
                         {R"({"text":"[12345678901234567890, 1e-7, 1e21, 0.000001]"})",
                          "[\n  12345678901234567000,\n  1e-7,\n  1e+21,\n  0.000001\n]"},
                         {R"({"text":"{\"k\":1,\"k\":2}"})", "{\n  \"k\": 2\n}"},  // the last of repeated keys
                         {R"({"text":"\"x\""})", "\"x\""},
                         {R"({"text":"[1]","indent":1000000000})", "ERR: indent must be <= 100"},
                     });
}

TEST(JsonTool, OperationsAndErrors) {
  // Flattening keeps two spaces whatever the indent says. A bare 7 has no path to be stored under,
  // so it gives {}. "validate":true wins over an unknown operation, but the text "true" does not
  // count, so that operation is then refused. An object under "text" is not turned back into JSON
  // text.
  RunCases(toolJSON, {
                         {R"({"text":"[1,2]","operation":"flatten"})", "{\n  \"[0]\": 1,\n  \"[1]\": 2\n}"},
                         {R"({"text":"{\"a\":[1,{\"b\":\"<\"}]}","operation":"flatten","indent":8})",
                          "{\n  \"a[0]\": 1,\n  \"a[1].b\": \"\\u003c\"\n}"},
                         {R"({"text":"7","operation":"flatten"})", "{}"},
                         {R"({"text":"[1]","operation":"validate"})", "valid JSON"},
                         {R"({"text":"[1]","validate":true,"operation":"nonsense"})", "valid JSON"},
                         {R"({"text":"[1]","validate":"true","operation":"nonsense"})",
                          "ERR: unsupported operation: nonsense (use parse|validate|flatten)"},
                         {R"({})", "ERR: text required (provide a JSON string in 'text' field)"},
                         {R"({"text":{"a":1}})", "ERR: text required (provide a JSON string in 'text' field)"},
                     });
  // Broken JSON gets the same prefix when parsing and when validating; what follows it is the
  // parser's own wording.
  for (const char* bad : {R"({"text":"[1,2,]"})", R"({"text":"[1,2,]","validate":true})", R"({"text":"{"})"}) {
    const std::string got = Call(toolJSON, Args(bad));
    EXPECT_TRUE(HasPrefix(got, "ERR: invalid JSON: ")) << bad << " -> " << got;
  }
}

TEST(JsonTool, FindsTheTextUnderOtherNamesOrByItsShape) {
  // "payload" is taken ahead of "body". Under an unknown name "[3]" is accepted by its shape while
  // "[]" is not, although "{}" under a known name is fine.
  RunCases(toolJSON, {
                         {R"({"json_string":"[1]"})", "[\n  1\n]"},
                         {R"({"payload":"{}","body":"[2]"})", "{}"},
                         {R"({"whatever":"[3]"})", "[\n  3\n]"},
                         {R"({"whatever":"[]"})", "ERR: text required (provide a JSON string in 'text' field)"},
                     });
}

// ---- regex_match -----------------------------------------------------------

TEST(RegexMatch, PatternsTextsAndFindAll) {
  // With no pattern or text named, the longest text argument is searched, so "a1b22" is chosen
  // over "ab". All matches are returned when find_all is missing or true; "false" and 1 both give
  // just the first. x* matches emptily at places 0, 1 and 2 of "ab", and three empty matches
  // joined by line breaks make two line breaks. The last row shows that a class holds whole
  // characters, not bytes.
  RunCases(toolRegexMatch,
           {
               // The default pattern, the text found as the longest text argument.
               {R"({"message":"write to ann@example.com or bob@test.org"})", "ann@example.com\nbob@test.org"},
               {R"({"message":"write to ann@example.com or bob@test.org","find_all":false})", "ann@example.com"},
               {R"({"text":"ann@example.com bob@test.org","find_all":"false"})", "ann@example.com"},
               {R"({"text":"ann@example.com bob@test.org","find_all":1})", "ann@example.com"},
               {R"({"text":"ann@example.com bob@test.org","find_all":true})", "ann@example.com\nbob@test.org"},
               {R"({"regex":"\\d+","input":"a1b22c333"})", "1\n22\n333"},
               {R"({"pattern":"\\d+","x":"ab","y":"a1b22"})", "1\n22"},
               {R"({"pattern":"\\d+","text":"none"})", "no matches found"},
               {R"({"pattern":"\\d+","text":"none","find_all":false})", "no match found"},
               // Empty matches count when all are asked for, and are no match
               // when only the first is.
               {R"({"pattern":"x*","text":"ab"})", "\n\n"},
               {R"({"pattern":"a*","text":"baa"})", "\naa"},
               {R"({"pattern":"x*","text":"ab","find_all":false})", "no match found"},
               {R"({"pattern":"(?i)HELLO","text":"say hello"})", "hello"},
               {R"({"pattern":"[中文]+","text":"这是中文文本"})", "中文文"},
           });
  const std::string bad = Call(toolRegexMatch, SortedJson{{"pattern", "(a"}, {"text", "a"}});
  EXPECT_TRUE(HasPrefix(bad, "ERR: invalid regex: ")) << bad;
  // RE2 has no backreferences, so such a pattern is refused as invalid instead of matching "aa".
  const std::string backref = Call(toolRegexMatch, SortedJson{{"pattern", "(a)\\1"}, {"text", "aa"}});
  EXPECT_TRUE(HasPrefix(backref, "ERR: invalid regex: ")) << backref;
}

TEST(RegexMatch, InvalidUtf8DoesNotStopMatching) {
  // A byte cut inside a character ends RE2's match there unless it is read
  // as a replacement character first.
  const std::string text = "x\xE4\xB8 y1 z22";
  // The two bytes E4 B8 begin a three-byte character. Together they become one U+FFFD, written EF
  // BF BD, and the matches behind them are still found.
  EXPECT_EQ(Call(toolRegexMatch, SortedJson{{"pattern", R"([^ ]+)"}, {"text", text}}), "x\xEF\xBF\xBD\ny1\nz22");
  EXPECT_EQ(Call(toolRegexMatch, SortedJson{{"pattern", R"(\d+)"}, {"text", text}}), "1\n22");
}

// ---- encode_decode ---------------------------------------------------------

TEST(EncodeDecode, OperationEncodingAndActionMatrix) {
  // Without options the text is encoded as base64. A bare "decode" sets just the action and a bare
  // "url" just the encoding, so the other argument still counts. Letter case is ignored in the
  // operation, but "BASE64" as an encoding and "Decode" as an action are refused. Missing text is
  // reported before an unknown encoding. URL encoding writes a blank as "+" and each UTF-8 byte of
  // é as its own escape.
  RunCases(toolEncodeDecode,
           {
               {R"({"text":"hello, 世界"})", "aGVsbG8sIOS4lueVjA=="},
               {R"({"text":"aGVsbG8sIOS4lueVjA==","operation":"base64_decode"})", "hello, 世界"},
               {R"({"text":"aGk=","operation":"BASE64_DECODE"})", "hi"},
               {R"({"text":"aGk=","encoding":"b64","action":"d"})", "hi"},
               {R"({"text":"aGk=","encoding":"B64","action":"dec"})", "hi"},
               {R"({"text":"hi","encoding":"base64","action":"encrypt"})", "aGk="},
               {R"({"input":"a b&c=d/é","operation":"url_encode"})", "a+b%26c%3Dd%2F%C3%A9"},
               {R"({"data":"a+b%26c","encoding":"url","action":"decode"})", "a b&c"},
               {R"({"text":"a b","encoding":"URLEncoded"})", "a+b"},
               // The operation overrides what it names, and only that.
               {R"({"text":"aGk=","operation":"decode","encoding":"base64"})", "hi"},
               {R"({"text":"a b","operation":"url","action":"encode"})", "a+b"},
               {R"({"text":"hi","operation":"hex_encode"})",
                "ERR: unsupported encoding=hex action=encode (use encoding=base64|url, action=encode|decode)"},
               {R"({"text":"hi","encoding":"BASE64"})",
                "ERR: unsupported encoding=BASE64 action=encode (use encoding=base64|url, action=encode|decode)"},
               {R"({"text":"hi","encoding":"url","action":"Decode"})",
                "ERR: unsupported encoding=url action=Decode (use encoding=base64|url, action=encode|decode)"},
               {R"({"encoding":"hex"})", "ERR: text required"},
               {R"({"text":"%zz","operation":"url_decode"})", "ERR: url decode failed: invalid URL escape \"%zz\""},
           });
}

TEST(EncodeDecode, Base64DecodingRequiresPaddingAndSkipsLineBreaks) {
  // Error positions count from 0 in the input. "aGVsbG8" breaks in its second group of four, so
  // the start of that group, 4, is named; "aGVsbA=" lacks its second "=" and the end, 7, is named.
  // In "aG=k" the "=" at 2 is not followed by another. Line breaks may stand even between two
  // padding signs.
  const std::pair<const char*, const char*> cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=\n", "hello"},
      {"aGVsbA==", "hell"},
      {"aGVs\nbA=\n=", "hell"},
      {"", ""},
      {"aGVsbG8", "ERR: illegal base64 data at input byte 4"},  // no padding
      {"aGVsbA=", "ERR: illegal base64 data at input byte 7"},
      {"aGVsbG8=aGk=", "ERR: illegal base64 data at input byte 8"},  // data after padding
      {"aG=k", "ERR: illegal base64 data at input byte 2"},
      {"a===", "ERR: illegal base64 data at input byte 1"},
      {"aGk*", "ERR: illegal base64 data at input byte 3"},
      {"aGVsbG8-", "ERR: illegal base64 data at input byte 7"},  // URL alphabet
  };
  for (const auto& [in, want] : cases) {
    auto got = DecodeBase64Padded(in);
    EXPECT_EQ(got ? *got : "ERR: " + got.error().message(), want) << in;
  }
  // The tool puts its own words before the decoder's message, and the position stays the same.
  EXPECT_EQ(Call(toolEncodeDecode, SortedJson{{"text", "aGVsbG8"}, {"operation", "base64_decode"}}),
            "ERR: base64 decode failed: illegal base64 data at input byte 4");
}

// ---- random_gen ------------------------------------------------------------

TEST(RandomGen, RangesLengthsAndTypes) {
  // The range [5, 6) holds a single value, so the answer is known; repeating the call would show a
  // maximum that is wrongly included.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call(toolRandomGen, Args(R"({"min":5,"max":6})")), "5");
  RunCases(toolRandomGen, {
                              {R"({"min":5,"max":5})", "ERR: max must be > min"},
                              {R"({"type":"float"})", "ERR: unsupported type: float (use int|uuid|string)"},
                              {R"({"type":"string","length":65537})", "ERR: length must be <= 65536"},
                          });
  // A length of 0 and a length given as text both fall back to the default of 16.
  EXPECT_EQ(Call(toolRandomGen, Args(R"({"type":"string","length":0})")).size(), 16u);
  EXPECT_EQ(Call(toolRandomGen, Args(R"({"type":"string","length":"40"})")).size(), 16u);
  // The limit itself is allowed; the row above shows that one more is refused.
  const std::string s = Call(toolRandomGen, Args(R"({"type":"string","length":65536})"));
  ASSERT_EQ(s.size(), 65536u);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  EXPECT_EQ(Call(toolRandomGen, Args(R"({"type":"uuid"})")).size(), 36u);

  // Defaults 0..100; the widest range draws without overflow.
  const int64_t d = std::stoll(Call(toolRandomGen, SortedJson::object()));
  EXPECT_TRUE(d >= 0 && d < 100) << d;
  for (int i = 0; i < 20; ++i) {
    // The span between these bounds is 2^64-1, which no signed 64-bit number holds, so the draw
    // must not compute it as one. The answer must still read as an int64_t.
    const std::string wide = Call(toolRandomGen, SortedJson{{"min", INT64_MIN}, {"max", INT64_MAX}});
    EXPECT_TRUE(ParseInt(wide).has_value()) << wide;
  }
  // A range of one value at the very top checks that the largest bound stays excluded.
  EXPECT_EQ(Call(toolRandomGen, SortedJson{{"min", INT64_MAX - 1}, {"max", INT64_MAX}}), std::to_string(INT64_MAX - 1));
}

}  // namespace
}  // namespace tovarin::tools
