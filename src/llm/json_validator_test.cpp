/*
 * Checks the validator from outside: tables of schemas and texts for the outcome of a check, exact
 * strings for the correction message, and sample values for the kind names. The Chinese messages
 * are compared whole, so a change of wording in the validator must be made here too. The cases of
 * a table share one validator, which works because it keeps nothing between calls.
 */
#include "llm/json_validator.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovarin::llm {
namespace {

TEST(JSONValidatorTest, Validate) {
  const chat::OutputSchema ab{.required = {"a", "b"}, .properties = {}};
  // The last three names ask for kinds the validator does not know. The case where all kinds match
  // gives them a text, a number and a list, which must pass unchecked.
  const chat::OutputSchema kinds{.required = {},
                                 .properties = {{"s", "string"},
                                                {"n", "number"},
                                                {"b", "bool"},
                                                {"o", "object"},
                                                {"l", "array"},
                                                {"i", "integer"},
                                                {"x", "boolean"},
                                                {"z", "null"}}};
  struct Case {
    const char* name;
    const chat::OutputSchema* schema;
    const char* text;
    std::vector<std::string> missing;
    std::vector<std::string> type_errors;  // sorted
  };
  const Case cases[] = {
      {"no schema", nullptr, "not json at all", {}, {}},
      {"all present", &ab, R"({"a":1,"b":2})", {}, {}},
      {"one missing", &ab, R"({"b":2})", {"a"}, {}},
      {"both missing, schema order", &ab, R"({"c":1})", {"a", "b"}, {}},
      {"null counts as present", &ab, R"({"a":null,"b":null})", {}, {}},
      {"the JSON null has no names", &ab, "null", {"a", "b"}, {}},
      {"keys are exact", &ab, R"({"A":1,"b":2})", {"a"}, {}},
      {"every kind matches", &kinds, R"({"s":"x","n":1,"b":true,"o":{},"l":[],"i":"x","x":1,"z":[1]})", {}, {}},
      {"integer and float are numbers", &kinds, R"({"n":-3.5e2})", {}, {}},
      {"absent properties not reported", &kinds, "{}", {}, {}},
      {"mismatches",
       &kinds,
       R"({"s":1,"n":"1","b":0,"o":[],"l":{},"i":1.5})",
       {},
       {"字段 b 期望类型 bool，实际类型 number", "字段 l 期望类型 array，实际类型 object",
        "字段 n 期望类型 number，实际类型 string", "字段 o 期望类型 object，实际类型 array",
        "字段 s 期望类型 string，实际类型 number"}},
      {"null is not a string",
       &kinds,
       R"({"s":null,"b":"true"})",
       {},
       {"字段 b 期望类型 bool，实际类型 string", "字段 s 期望类型 string，实际类型 null"}},
  };
  JSONValidator v;
  for (const auto& c : cases) {
    auto got = v.Validate(c.text, c.schema);
    // The mismatches are sorted since their order follows the schema's property container; the
    // missing names stay unsorted, as their schema order is part of the check.
    std::sort(got.type_errors.begin(), got.type_errors.end());
    EXPECT_EQ(got.missing, c.missing) << c.name;
    EXPECT_EQ(got.type_errors, c.type_errors) << c.name;
    // Validity follows from the two expected lists, so the table needs no column for it.
    EXPECT_EQ(got.valid, c.missing.empty() && c.type_errors.empty()) << c.name;
  }
}

TEST(JSONValidatorTest, TextThatIsNotAnObject) {
  const chat::OutputSchema schema{.required = {"a"}, .properties = {{"a", "string"}}};
  JSONValidator v;
  // The last text is a whole object followed by a second one: input left over after the object is
  // an error too.
  for (const char* text : {"[1, 2]", "{", "", "\"a\"", "7", R"({"a":"x"} {})"}) {
    auto got = v.Validate(text, &schema);
    EXPECT_FALSE(got.valid) << text;
    // The required name a is not reported, because a failed decode returns before the required
    // names are looked at.
    EXPECT_TRUE(got.missing.empty()) << text;
    ASSERT_EQ(got.type_errors.size(), 1u) << text;
    EXPECT_TRUE(got.type_errors[0].starts_with("JSON 格式错误: ")) << text;
    // Longer than the prefix means that the decoder's own message follows it.
    EXPECT_GT(got.type_errors[0].size(), std::string("JSON 格式错误: ").size()) << text;
  }
}

TEST(JSONValidatorTest, CorrectionPrompt) {
  const std::string head = "[SCHEMA_CORRECTION] 上一次工具调用参数校验失败，请修正：\n";
  const std::string tail = "请重新生成符合 schema 的 JSON 参数。";
  JSONValidator v;
  // With two empty lists only the frame remains; neither list leaves its heading behind.
  EXPECT_EQ(v.CorrectionPrompt({}, {}), head + tail);
  EXPECT_EQ(v.CorrectionPrompt({"a", "b"}, {}), head + "缺失必填字段: a, b\n" + tail);
  EXPECT_EQ(v.CorrectionPrompt({}, {"e1", "e2"}), head + "类型错误: e1; e2\n" + tail);
  EXPECT_EQ(v.CorrectionPrompt({"a"}, {"e1"}), head + "缺失必填字段: a\n类型错误: e1\n" + tail);
}

TEST(JSONValidatorTest, ActualType) {
  EXPECT_EQ(actualType(Json()), "null");
  EXPECT_EQ(actualType(Json(true)), "bool");
  EXPECT_EQ(actualType(Json(-1)), "number");
  EXPECT_EQ(actualType(Json(1u)), "number");
  EXPECT_EQ(actualType(Json(1.5)), "number");
  EXPECT_EQ(actualType(Json("x")), "string");
  EXPECT_EQ(actualType(Json::array()), "array");
  EXPECT_EQ(actualType(Json::object()), "object");
}

}  // namespace
}  // namespace tovarin::llm
