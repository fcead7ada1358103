/*
 * Pins down the JSON helpers by exact text: documents are built or parsed, converted between the
 * insertion-ordered Json and the key-sorted SortedJson, dumped, and compared with the expected
 * string. Bad input comes back as a result without a value, so failures are read from its error
 * message. The tests share no state and can run in any order.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

TEST(Json, DumpOfStringCutInsideCJKCharacterReplaces) {
  // Each character here takes three bytes in UTF-8, so a cut after four leaves a lone lead byte;
  // the dump must write U+FFFD (EF BF BD) for it instead of throwing.
  std::string text = "中文内容";
  std::string cut = text.substr(0, 4);  // "中" plus the first byte of "文"
  Json j = {{"content", cut}, {"list", Json::array({cut})}};
  std::string out;
  ASSERT_NO_THROW(out = Dump(j));
  auto back = ParseJson(out);
  ASSERT_TRUE(back) << out;
  EXPECT_EQ((*back)["content"].get<std::string>(), "中\xEF\xBF\xBD");
  ASSERT_NO_THROW(out = DumpEscaped(ToSorted(j)));
  EXPECT_TRUE(ParseJson(out).has_value());
}

TEST(Json, EscapeHtmlAsPeersEncode) {
  Json j = {{"t", "<a href=\"x\">&</a>\u2028\u2029中"}};
  EXPECT_EQ(Dump(j), "{\"t\":\"<a href=\\\"x\\\">&</a>\u2028\u2029中\"}");
  EXPECT_EQ(DumpEscaped(j), "{\"t\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029中\"}");
  // Other characters sharing the first byte stay as they are.
  EXPECT_EQ(DumpEscaped(Json("→…\u2028")), "\"→…\\u2028\"");
  EXPECT_EQ(DumpEscaped(Json("plain")), "\"plain\"");
  EXPECT_EQ(Dump(j, {.indent = 2, .escape_html = true}),
            "{\n  \"t\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029中\"\n}");
}

TEST(Json, RecordsKeepOrderMapsSortAndNullDiffersFromEmpty) {
  Json rec;
  rec["zeta"] = 1;
  rec["alpha"] = StringList(std::nullopt);
  rec["mid"] = StringList(std::vector<std::string>{});
  EXPECT_EQ(Dump(rec), R"({"zeta":1,"alpha":null,"mid":[]})");
  EXPECT_EQ(Dump(ToSorted(rec)), R"({"alpha":null,"mid":[],"zeta":1})");
  // Going back to Json cannot restore the first order, since the sorted copy no longer knows that
  // zeta came first.
  Json back = ToOrdered(ToSorted(rec));
  EXPECT_EQ(Dump(back), R"({"alpha":null,"mid":[],"zeta":1})");
}

TEST(Json, OmitEmptyHelpers) {
  Json o = Json::object();
  SetOmitEmpty(o, "s", std::string());
  SetOmitEmpty(o, "c", "");
  SetOmitEmpty(o, "i", int64_t{0});
  SetOmitEmpty(o, "d", 0.0);
  SetOmitEmpty(o, "b", false);
  SetOmitEmpty(o, "l", Json::array());
  SetOmitEmpty(o, "m", Json::object());
  SetOmitEmpty(o, "n", Json());
  EXPECT_EQ(Dump(o), "{}");
  // A key skipped above can still be set, and the order follows the calls that wrote something. -1
  // is not empty: for numbers only zero is.
  SetOmitEmpty(o, "s", std::string("x"));
  SetOmitEmpty(o, "i", int64_t{-1});
  SetOmitEmpty(o, "b", true);
  SetOmitEmpty(o, "l", Json::array({1}));
  EXPECT_EQ(Dump(o), R"({"s":"x","i":-1,"b":true,"l":[1]})");
}

TEST(Json, InvalidUTF8BeforeAnOutOfRangeNumberIsAnError) {
  // The bad byte stands in front of a number beyond the range of double (about 1.8e308). Repairing
  // the byte must not hide the overflow, which has to arrive as an error.
  for (std::string_view text : {"{\"a\xFF\": 1e999}", "[\"\xC3\", -1e400]"}) {
    auto j = ParseJson(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_NE(j.error().message().find("number overflow"), std::string::npos) << j.error().message();
    EXPECT_FALSE(ParseSortedJson(text).has_value()) << text;
  }
}

TEST(Json, NumbersReadWithKindAndRangeChecks) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"3", true, 3},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"1e19", false, 0},
      {"-1e300", false, 0},
      {"\"3\"", false, 0},
      {"null", false, 0},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    // Parsing takes every row, so each refusal comes from JsonInt64: 9223372036854775808 is a
    // number but one above INT64_MAX.
    ASSERT_TRUE(j) << c.text;
    auto v = JsonInt64(*j);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok && v) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
  EXPECT_EQ(JsonInt64(*ParseJson("1.5")).error().message(),
            "json: cannot unmarshal number 1.5 into Go value of type int64");
  EXPECT_EQ(JsonKind(*ParseJson("1")), "number");
  EXPECT_EQ(JsonKind(*ParseJson("18446744073709551615")), "number");
  EXPECT_EQ(JsonKind(*ParseJson("1.0")), "number");
  EXPECT_DOUBLE_EQ(*JsonNumber(*ParseJson("7")), 7.0);
}

TEST(Json, FieldsMatchExactThenCaseInsensitive) {
  Json j = *ParseJson(R"({"Title":"T","title2":"x","count":2.0,"flag":true,"bad":"no"})");
  EXPECT_EQ(FieldString(j, "title"), "T");
  EXPECT_EQ(FieldString(j, "TITLE2"), "x");
  EXPECT_EQ(FieldString(j, "missing", "fb"), "fb");
  // 2.0 has no fraction and reads as 2; the string under "bad" is not converted, so the fallback 9
  // comes back.
  EXPECT_EQ(FieldInt(j, "count"), 2);
  EXPECT_EQ(FieldInt(j, "bad", 9), 9);
  EXPECT_TRUE(FieldBool(j, "flag"));
  // With both spellings present the exact one wins, although the other stands first.
  Json exact = *ParseJson(R"({"name":"lower","Name":"upper"})");
  EXPECT_EQ(FieldString(exact, "Name"), "upper");
  EXPECT_EQ(FindField(Json::array(), "x"), nullptr);
}

TEST(Json, ParseErrorsAndInvalidUtf8) {
  auto bad = ParseJson("{\"a\": x}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid character 'x'"), std::string::npos);
  EXPECT_EQ(ParseJson("{\"a\": ").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("").error().message(), "unexpected end of JSON input");
  auto fixed = ParseJson("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)["a"], "x\xEF\xBF\xBD");
}

TEST(Json, NestingIsBoundedSoCopiesAndDumpsCannotExhaustTheStack) {
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // A small body that would crash any later copy or dump on a 1 MiB stack.
  auto deep = ParseJson(nested(200000, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");
  // The object adds one level to the 1000 arrays, so this is 1001 deep, just past the bound.
  EXPECT_FALSE(ParseSortedJson("{\"a\":" + nested(1000, "") + "}"));
  // Brackets inside strings are text, and the bound itself parses.
  auto ok = ParseJson(nested(1000, R"("[[[[{{{{\"")"));
  ASSERT_TRUE(ok) << ErrText(ok);
  Json copy = *ok;
  // 2000 brackets plus 12 characters of inner text: the two outer quotes, eight brackets and the
  // two of the escaped quote.
  EXPECT_EQ(Dump(copy).size(), 2000 + 12);
}

TEST(Json, NumbersWrittenAsPeersWriteThem) {
  // Plain digits from 1e-6 up to but not including 1e21, an exponent outside. Digits stop where
  // they identify the double, and zeros fill up: 12345678901234567890 ends in 000.
  const std::pair<double, const char*> cases[] = {
      {3, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0, "0"},
      {123456789, "123456789"},
      {1.5e300, "1.5e+300"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatJsonNumber(v), want) << want;
}

// With go_numbers a document's floats are written as FormatJsonNumber writes
// them, while the layout stays the library's own: a float-free copy of the
// same document dumps to the same text, compact and indented.
TEST(Json, GoNumbersKeepTheLibraryLayout) {
  // 2.0 is held as a float and 2 as an integer, so the two documents differ only in n, and equal
  // dumps show equal layout.
  auto doc = [](const SortedJson& n) {
    return SortedJson{{"b", n},
                      {"a", {{"z", {1, SortedJson::array(), SortedJson::object()}}, {"y", "中<&>"}}},
                      {"c", SortedJson::array({n, true, nullptr})}};
  };
  for (int indent : {-1, 0, 4}) {
    const DumpOptions go{.indent = indent, .escape_html = true, .go_numbers = true};
    const DumpOptions library{.indent = indent, .escape_html = true};
    EXPECT_EQ(Dump(doc(2.0), go), Dump(doc(2), library)) << indent;
  }
  // 1e20, 1e-7 and -3.0 differ between the two forms; 0.5 and 1e21 read the same in both.
  const SortedJson floats = SortedJson::array({1e20, 1e-7, 0.5, -3.0, 1e21});
  EXPECT_EQ(Dump(floats, DumpOptions{.go_numbers = true}), "[100000000000000000000,1e-7,0.5,-3,1e+21]");
  EXPECT_EQ(Dump(floats), "[1e+20,1e-07,0.5,-3.0,1e+21]") << "the library's own form without the option";
}

TEST(Json, GoVTexts) {
  // Strings carry no quotes, 1000000 goes to exponent form though it is stored as an integer, and
  // keys are sorted, so both kinds of document give the same text.
  const std::pair<Json, const char*> cases[] = {
      {Json("x y"), "x y"},
      {Json(3), "3"},
      {Json(3.0), "3"},
      {Json(1000000), "1e+06"},
      {Json(-2.5), "-2.5"},
      {Json(true), "true"},
      {Json(nullptr), "<nil>"},
      {Json::array({"a", 1, false}), "[a 1 false]"},
      {Json{{"b", 2}, {"a", Json{{"z", "q"}}}}, "map[a:map[z:q] b:2]"},
  };
  for (const auto& [j, want] : cases) {
    EXPECT_EQ(GoV(j), want);
    EXPECT_EQ(GoV(ToSorted(j)), want);
  }
}

}  // namespace
}  // namespace tovarin
