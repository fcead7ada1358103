#include "fc/text_tool_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovarin::fc {
namespace {

SortedJson J(std::string_view text) { return SortedJson::parse(text); }

// Every block's Raw is its slice of the content, and the blocks are sorted
// and disjoint.
void ExpectConsistent(std::string_view content, const std::vector<PlainTextToolCallBlock>& blocks) {
  int64_t at = 0;
  for (const auto& b : blocks) {
    ASSERT_LE(at, b.start);
    ASSERT_LT(b.start, b.end);
    ASSERT_LE(b.end, static_cast<int64_t>(content.size()));
    EXPECT_EQ(b.raw, content.substr(b.start, b.end - b.start));
    EXPECT_TRUE(b.arguments.is_object());
    at = b.end;
  }
}

struct GrammarCase {
  const char* label;
  std::string block;  // the whole call, as the block must span it
  std::string name;
  SortedJson args;
  std::string suffix = " Done.";
};

// One row per dialect: the call sits between ordinary text and must come
// back as exactly one block spanning exactly the call.
TEST(ParsePlainTextToolCalls, OneBlockPerDialectWithItsSpan) {
  const std::vector<GrammarCase> cases = {
      {"1 longcat",
       "<longcat_tool_call>web_search\n<longcat_arg_key>query</longcat_arg_key>\n"
       "<longcat_arg_value> go lang </longcat_arg_value>\n<longcat_arg_key> n </longcat_arg_key>\n  5  \n"
       "</longcat_tool_call>",
       "web_search", J(R"({"query":" go lang ","n":"5"})")},
      {"2 bracket with closing tag", R"([web_search]  {"query":"go","top_k":3} [/web_search])", "web_search",
       J(R"({"query":"go","top_k":3.0})")},
      {"2 bracket without closing tag", R"([web_search]{"name":"ignored","query":"go"})", "web_search",
       J(R"({"query":"go"})")},
      {"3 bracket short", R"([tool: read_file ]{"path":"a.txt","opts":{"n":[1,2]}})", "read_file",
       J(R"({"path":"a.txt","opts":{"n":[1.0,2.0]}})")},
      {"4 function with JSON", "<function=read_file>\n{\"name\":\"x\",\"arguments\":{\"path\":\"a\"}}", "read_file",
       J(R"({"path":"a"})"), "</function> Done."},
      {"5 tool_call XML",
       "<tool_call> <tool_call>\n<function=write_file>\n<parameter=path> a.txt </parameter>\n"
       "<parameter=content>hi\n</parameter>\n</function>\n</tool_call>\n</tool_call>",
       "write_file", J(R"({"path":"a.txt","content":"hi"})")},
      {"6 TOOL_CALL with XML arguments",
       "[TOOL_CALL]\n<tool_name> web_search </tool_name>\n<arguments>\n<query>go</query>\n<limit>5</limit>\n"
       "<!-- note -->\n</arguments>\n[/TOOL_CALL]",
       "web_search", J(R"({"query":"go","limit":"5"})")},
      {"7 TOOL_CALL with JSON (8 matches inside, 7 wins)",
       R"([TOOL_CALL] {"name":"web_search","arguments":{"query":"go","n":2}} [/TOOL_CALL])", "web_search",
       J(R"({"query":"go","n":2.0})")},
      {"7 members in any case", R"([TOOL_CALL]{"NAME":"web_search","Arguments":{}}[/TOOL_CALL])", "web_search",
       J("{}")},
      {"8 JSON record", R"({"name": "web_search", "ARGUMENTS": {"q": "{not a brace}"}})", "web_search",
       J(R"({"q":"{not a brace}"})")},
      {"8 JSON record without arguments", R"({"name":"list_files"})", "list_files", J("{}")},
      {"9 bare call", R"(search_web(query="go \"lang\"", top_k=5, exact = false, w=-1.5e-3))", "search_web",
       J(R"({"query":"go \"lang\"","top_k":5.0,"exact":false,"w":-0.0015})")},
      {"9 bare call, leading underscores kept in the span", "__fetch_url(url='http://x/?a=(1)')", "fetch_url",
       J(R"~({"url":"http://x/?a=(1)"})~")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string prefix = "Sure, here it is:\n";
    std::string content = prefix + c.block + c.suffix;
    auto blocks = ParsePlainTextToolCalls(content);
    ExpectConsistent(content, blocks);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].name, c.name);
    EXPECT_EQ(blocks[0].arguments, c.args);
    EXPECT_EQ(blocks[0].start, static_cast<int64_t>(prefix.size()));
    EXPECT_EQ(blocks[0].raw, c.block);
    // Every JSON number comes back as a double.
    for (const auto& [key, value] : blocks[0].arguments.items()) {
      if (value.is_number()) {
        EXPECT_TRUE(value.is_number_float()) << key;
      }
    }
  }
}

TEST(ParsePlainTextToolCalls, NothingToFind) {
  for (std::string_view content :
       {"", "  \n\t　", "plain prose (with parentheses) and {braces}", "print(\"hello\")",
        "obj.search_web(query=\"x\")", "search_web()", "search_web(query=\"x\",)", "search_web(top_k=5x)",
        "search_web(top_k=1e999)", "search_web(top_k=+inf)", "search_web(top_k=0x10)", "search_web(flag=trueish)",
        "search_web(1st=2)", "search_web(query=\"never closed)", "[TOOL_CALL] no closer",
        "{\"name\":\"web_search\",\"arguments\":{\"q\":1}", "[web_search]{\"q\":"}) {
    SCOPED_TRACE(content);
    EXPECT_TRUE(ParsePlainTextToolCalls(content).empty());
  }
}

TEST(ParsePlainTextToolCalls, BareCallValues) {
  struct Case {
    std::string content;
    SortedJson args;
  };
  const std::vector<Case> cases = {
      // A backslash before anything but the quote or a backslash stays.
      {R"(search_web(q="a\nb\\c\"d"))", J(R"({"q":"a\\nb\\c\"d"})")},
      {R"(search_web(q='it\'s', n=+2))", J(R"({"q":"it's","n":2.0})")},
      {"search_web(flag=true)", J(R"({"flag":true})")},
      {"search_web(q=\"one\", q=\"two\")", J(R"({"q":"two"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto blocks = ParsePlainTextToolCalls(c.content);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].arguments, c.args);
  }
  // A failed call does not hide a call nested in it.
  auto nested = ParsePlainTextToolCalls("outer_call(x=inner_call(y=1))");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].name, "inner_call");
  EXPECT_EQ(nested[0].raw, "inner_call(y=1)");
}

TEST(ParsePlainTextToolCalls, NameFilterComesBeforeOverlap) {
  // A dialect-7 block around a bare call: without a set the outer block
  // wins; when its name is not allowed it is dropped and hides nothing.
  std::string content =
      R"~(x [TOOL_CALL]{"name":"blocked_tool","arguments":{"note":"read_file(path='a.txt')"}}[/TOOL_CALL] y)~";
  auto all = ParsePlainTextToolCalls(content);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "blocked_tool");

  auto allowed = ParsePlainTextToolCalls(content, AllowedToolNames{{"read_file", true}});
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].name, "read_file");
  EXPECT_EQ(allowed[0].raw, "read_file(path='a.txt')");
  ExpectConsistent(content, allowed);

  EXPECT_TRUE(ParsePlainTextToolCalls(content, AllowedToolNames{{"read_file", false}}).empty());
  EXPECT_TRUE(ParsePlainTextToolCalls(content, AllowedToolNames{}).empty());
}

TEST(ParsePlainTextToolCalls, OrderedByPositionAcrossDialects) {
  std::string content =
      "first search_web(query=\"a\") then [tool:read_file]{\"path\":\"b\"} and "
      "[TOOL_CALL]{\"name\":\"list_files\",\"arguments\":{}}[/TOOL_CALL]";
  auto blocks = ParsePlainTextToolCalls(content);
  ExpectConsistent(content, blocks);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].name, "search_web");
  EXPECT_EQ(blocks[1].name, "read_file");
  EXPECT_EQ(blocks[2].name, "list_files");
}

TEST(ParsePlainTextToolCalls, SpacedJsonOpenerOnlyWhenNoUnspacedOneFollows) {
  std::string both = R"({ "name": "early_tool", "arguments": {}} and {"name": "late_tool", "arguments": {}})";
  auto blocks = ParsePlainTextToolCalls(both);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].name, "late_tool");

  auto spaced = ParsePlainTextToolCalls(R"(x { "name": "early_tool", "arguments": {"a": true}})");
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0].name, "early_tool");
}

TEST(ParsePlainTextToolCalls, StringArgumentsMember) {
  // The record decoding refuses a string "arguments"; the JSON-body
  // dialects keep it as one member.
  EXPECT_TRUE(ParsePlainTextToolCalls(R"({"name":"web_search","arguments":"{\"q\":1}"})").empty());
  EXPECT_TRUE(ParsePlainTextToolCalls(R"([TOOL_CALL]{"name":"web_search","arguments":"{}"}[/TOOL_CALL])").empty());
  auto blocks = ParsePlainTextToolCalls(R"([tool:web_search]{"name":"web_search","arguments":"{\"q\":1}"})");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].arguments, J(R"({"arguments":"{\"q\":1}"})"));
}

TEST(ParsePlainTextToolCalls, BracketNames) {
  std::string n63(63, 'a');
  std::string n64(64, 'a');
  EXPECT_EQ(ParsePlainTextToolCalls("[" + n63 + "]{}").size(), 1u);
  EXPECT_TRUE(ParsePlainTextToolCalls("[" + n64 + "]{}").empty());
  // The closing tag belongs to the block only within 50 bytes of the object.
  std::string near = R"([web_search]{"q":1})" + std::string(49, ' ') + "[/web_search]";
  EXPECT_EQ(ParsePlainTextToolCalls(near)[0].raw, near);
  std::string far = R"([web_search]{"q":1})" + std::string(50, ' ') + "[/web_search]";
  EXPECT_EQ(ParsePlainTextToolCalls(far)[0].raw, R"([web_search]{"q":1})");
  EXPECT_EQ(StripPlainTextToolCalls(far), "[/web_search]");
}

TEST(ParsePlainTextToolCalls, XmlDialectsWithoutClosersRunToTheEnd) {
  std::string g5 = "Writing now. <function=write_file>\n<parameter=path>a.txt\n<parameter=content>x";
  auto b5 = ParsePlainTextToolCalls(g5);
  ASSERT_EQ(b5.size(), 1u);
  EXPECT_EQ(b5[0].end, static_cast<int64_t>(g5.size()));
  EXPECT_EQ(b5[0].arguments, J(R"({"path":"a.txt","content":"x"})"));
  EXPECT_EQ(StripPlainTextToolCalls(g5), "Writing now.");

  // Dialect 6 reads parameter tags twice: by key, and as generic tags named
  // "parameter=<key>" whose value is the rest of the line.
  std::string g6 = "[TOOL_CALL]<tool_name>get_weather</tool_name><arguments><parameter=city>Paris</parameter>\n";
  auto b6 = ParsePlainTextToolCalls(g6);
  ASSERT_EQ(b6.size(), 1u);
  EXPECT_EQ(b6[0].end, static_cast<int64_t>(g6.size()));
  EXPECT_EQ(b6[0].arguments, J(R"({"city":"Paris","parameter=city":"Paris</parameter>"})"));

  // Without arguments and without a closer there is no call.
  EXPECT_TRUE(ParsePlainTextToolCalls("<function=write_file>\nnothing here").empty());
  // With a closer, a call without arguments is still a call.
  auto empty = ParsePlainTextToolCalls("<function=list_files></function>");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].arguments.empty());
}

TEST(ParsePlainTextToolCalls, LongCatNameMustShareTheOpenersLine) {
  std::string content = "<longcat_tool_call>\nsearch_web(query=\"x\")\n</longcat_tool_call>";
  auto blocks = ParsePlainTextToolCalls(content);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].name, "search_web");  // found by the bare-call dialect
}

TEST(ParsePlainTextToolCalls, TaggedOnlyLeavesOutBareDialects) {
  std::string content = R"({"name":"json_tool","arguments":{}} bare_call(a=1) [tool:tagged_tool]{"a":1})";
  EXPECT_EQ(ParsePlainTextToolCalls(content).size(), 3u);
  auto tagged = ParsePlainTextToolCalls(content, std::nullopt, {.tagged_only = true});
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0].name, "tagged_tool");
}

TEST(StripPlainTextToolCalls, RemovesBlocksAndTrims) {
  EXPECT_EQ(StripPlainTextToolCalls("  no calls here (really)  \n"), "  no calls here (really)  \n");
  EXPECT_EQ(StripPlainTextToolCalls(
                "Let me check.\n[TOOL_CALL]{\"name\":\"web_search\",\"arguments\":{}}[/TOOL_CALL]\nsearch_web(q=1) "),
            "Let me check.");
  // "</function>" after a JSON-bodied function call is not part of the call.
  EXPECT_EQ(StripPlainTextToolCalls("a <function=read_file>{\"p\":1}</function> b"), "a </function> b");
}

TEST(BuildAllowedToolNames, FromDefinitions) {
  EXPECT_FALSE(BuildAllowedToolNames({}).has_value());
  FCToolDef a;
  a.function.name = "read_file";
  FCToolDef b;
  b.function.name = "web_search";
  auto names = BuildAllowedToolNames({a, b});
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (AllowedToolNames{{"read_file", true}, {"web_search", true}}));
}

TEST(FindJSONEnd, BracesAndQuotes) {
  struct Case {
    std::string text;
    size_t start;
    std::optional<size_t> end;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", 0, 6},
      {R"(x{"a":"}"} y)", 1, 9},         // a brace inside a string
      {R"({"a":"\"}"})", 0, 10},         // an escaped quote inside a string
      {R"({"a":{"b":[{}]}})", 0, 15},    // nested objects
      {R"({[}])", 0, 2},                 // square brackets are not counted
      {R"({"a":1)", 0, std::nullopt},    // never closes
      {R"({"a":"}})", 0, std::nullopt},  // the closers are inside a string
      {R"( {"a":1})", 0, std::nullopt},  // must start at "{"
      {R"({"a":1})", 9, std::nullopt},   // past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::findJSONEnd(c.text, c.start), c.end);
  }
}

TEST(FindJSONEnd, RememberedEndsGiveTheSameAnswers) {
  // Searches in any order over one finder answer as fresh searches do,
  // also where a search jumps over an inner object found before.
  for (std::string text : {R"({ {} { {"x":"{"} {)", "{{}}", R"({"a":{"b":{}},"c":"}"})", "{{{}"}) {
    SCOPED_TRACE(text);
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') starts.push_back(i);
    }
    detail::JsonEndFinder forward(text);
    for (size_t i : starts) EXPECT_EQ(forward.Find(i), detail::findJSONEnd(text, i)) << i;
    detail::JsonEndFinder backward(text);
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      EXPECT_EQ(backward.Find(*it), detail::findJSONEnd(text, *it)) << *it;
    }
  }
  detail::JsonEndFinder finder("{{}}");
  EXPECT_EQ(finder.Find(1), 2u);
  EXPECT_EQ(finder.Find(0), 3u);
}

}  // namespace
}  // namespace tovarin::fc

namespace tovarin::fc {
namespace {

// The indexes and remembered reads that keep repeated openers cheap must
// never change a result: texts built to reuse them agree with plain search.
TEST(ParsePlainTextToolCalls, ShortcutsNeverChangeTheResult) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::vector<std::string> texts = {
      repeat("[TOOL_CALL]<tool_name>x_tool</tool_name><arguments>\n<a>\n", 5) + "<b>2</b>",
      repeat("[TOOL_CALL]<tool_name>x_tool</tool_name><arguments><tool_name>y</tool_name>", 4) + "[/TOOL_CALL]",
      repeat("<function=w_tool>\n<parameter= >\n", 4) + "<parameter=k>v",
      repeat("<function=w_tool>\n<parameter=", 4) + "k>v</function>",
      repeat(R"({"name":"a_tool","arguments":{)", 5) + "}}" + R"({"name":"b_tool"})",
      repeat(R"([a_tool]{"x":"{", )", 4) + R"("}} [b_tool]{})",
      repeat(R"(do_it(q="x\", )", 4) + R"(") do_it(q='y'))",
      "[TOOL_CALL]<tool_name>t_tool</tool_name><arguments><k>1</k ><k>2</k></arguments>",
      "<tool_call>\n<function=f_tool><parameter=p>1</parameter>",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto indexed = ParsePlainTextToolCalls(text);
    ExpectConsistent(text, indexed);
    EXPECT_EQ(indexed, detail::ParsePlainTextToolCallsUnindexed(text));
  }
}

}  // namespace
}  // namespace tovarin::fc
