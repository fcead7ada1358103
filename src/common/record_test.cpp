/*
 * Checks how records are written to JSON, read back, validated and filled from configuration
 * trees, using GoogleTest. Each sample record lists its fields in a static Fields template, and
 * the calls under test (ToJson, FromJson, Validate, FromSettings) are held to the keys, options
 * and rules given there. Expected results are mostly whole texts, so key order and error wording
 * are part of what is pinned. The tests share the sample types but no state.
 */
#include "common/record.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/time.hpp"

namespace tovarin {
namespace {

// A custom type joins through the two hooks beside it.
enum class Color { kRed, kBlue };
Json ToJsonValue(Color c) { return c == Color::kBlue ? "blue" : ""; }
// Assigns c only when the text is known, so a failed decode leaves the caller's colour as it was.
Status FromJsonValue(const Json& j, Color& c) {
  // The hook knows only its type name. The field is added around it: {"color":1} reports
  // "Note.color of type paint.Color".
  if (!j.is_string()) return Fail(JsonTypeMismatch(j, "paint.Color"));
  if (j == "blue") {
    c = Color::kBlue;
  } else if (j == "" || j == "red") {
    c = Color::kRed;
  } else {
    // Unlike a type mismatch, this message reaches the caller unchanged, with no field name in
    // front.
    return Fail(Errorf("unknown color {}", Dump(j)));
  }
  return Ok();
}

struct Usage {
  static constexpr std::string_view kRecordName = "Usage";
  int64_t count = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // Validation paths use the first name (Note.Usage.Count), while JSON uses the second (count).
    // The last argument holds the rules: 10 passes, 11 fails.
    v("Count", "count", r.count, "lte=10");
  }
};

// Covers many kinds of field, including plain and optional forms of lists and records. The tests
// build it with designated initializers, which must follow declaration order, so moving a member
// breaks them.
struct Note {
  static constexpr std::string_view kRecordName = "Note";
  std::string title;
  int32_t rank = 0;
  bool pinned = false;
  // Must encode at float precision: 0.3f is written as 0.3, not as its widened double value
  // 0.30000001192092896.
  float score = 0;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> links;
  std::optional<int64_t> limit;
  std::optional<bool> stream;
  std::map<std::string, int64_t> counts;
  Usage usage;
  std::optional<Usage> extra;
  SortedJson meta;
  Time created_at;
  Duration timeout{};
  Color color = Color::kRed;
  std::string secret;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    // The order of these calls sets both the key order of the encoding and the order of validation
    // errors.
    v("Title", "title", r.title, "required,max=5");
    // The two omitempty options do different jobs. In the key it drops a zero rank from the JSON;
    // in the rules it skips gte=1 for zero, so rank 0 passes and -1 fails.
    v("Rank", "rank,omitempty", r.rank, "omitempty,gte=1");
    v("Pinned", "pinned,omitempty", r.pinned);
    v("Score", "", r.score);
    v("Tags", "tags", r.tags);
    v("Links", "links", r.links);
    v("Limit", "limit", r.limit);
    // For an optional, omission depends on whether it is set, not on its value: a stored false is
    // still written.
    v("Stream", "stream,omitempty", r.stream);
    v("Counts", "counts,omitempty", r.counts);
    // A plain record is written even when zero, as {"count":0}, despite omitempty. The optional
    // extra below is dropped when unset.
    v("Usage", "usage,omitempty", r.usage);
    v("Extra", "extra,omitempty", r.extra);
    v("Meta", "meta,omitempty", r.meta);
    v("CreatedAt", "created_at", r.created_at);
    // A duration travels as integer nanoseconds, so 2 seconds becomes 2000000000.
    v("Timeout", "timeout,omitempty", r.timeout);
    v("Color", "color,omitempty", r.color);
    v("Secret", "-", r.secret);
  }
};

TEST(Record, EncodesInDeclarationOrderWithGoOmissions) {
  // The optionals hold zero-like values on purpose (0, false, an empty list, a default Usage) to
  // show that being set is enough to be written. The keys of counts and meta are given out of
  // order, and the encoding sorts them.
  Note full{.title = "t",
            .rank = 2,
            .pinned = true,
            .score = 0.3f,
            .tags = {"a"},
            .links = std::vector<std::string>{},
            .limit = 0,
            .stream = false,
            .counts = {{"b", 2}, {"a", 1}},
            .usage = {.count = 3},
            .extra = Usage{},
            .meta = SortedJson::parse(R"({"z":1,"a":[]})"),
            .created_at = Time::FromUnix(1700000000, 500000000),
            .timeout = std::chrono::seconds(2),
            .color = Color::kBlue,
            .secret = "never written"};
  struct Case {
    const char* name;
    Note note;
    std::string want;
  } cases[] = {
      {"zero values: lists [] or null, structs and times kept, omitempty fields dropped", Note{},
       R"({"title":"","Score":0,"tags":[],"links":null,"limit":null,"usage":{"count":0},)"
       R"("created_at":"0001-01-01T00:00:00Z"})"},
      {"every field set; a set optional is never omitted", full,
       R"({"title":"t","rank":2,"pinned":true,"Score":0.3,"tags":["a"],"links":[],"limit":0,"stream":false,)"
       R"("counts":{"a":1,"b":2},"usage":{"count":3},"extra":{"count":0},"meta":{"a":[],"z":1},)"
       R"("created_at":"2023-11-14T22:13:20.5Z","timeout":2000000000,"color":"blue"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(ToJson(c.note)), c.want) << c.name;

  // Decoding the encoding gives the record back (but for the field never written).
  auto back = FromJson<Note>(ToJson(full));
  ASSERT_TRUE(back) << back.error().message();
  full.secret.clear();
  // Note declares no equality operator, so the two records are compared through their encodings.
  EXPECT_EQ(ToJson(*back), ToJson(full));
  // The text ends in Z, so the decoded time is in UTC and the original has to be converted before
  // the comparison.
  EXPECT_TRUE(back->created_at.Identical(full.created_at.UTC()));
}

TEST(Record, DecodesAsGoDoes) {
  // The starting values let the checks tell a field that was overwritten from one that was merged
  // or left alone.
  Note n;
  n.title = "kept";
  n.rank = 7;
  n.limit = 5;
  n.counts = {{"old", 1}};
  // COUNT fills the field keyed count, so key matching ignores case. An unknown key is skipped
  // without an error.
  auto st =
      FromJson(*ParseJson(R"({"TITLE":"x","title":"exact wins","unknown":{"a":1},"limit":null,)"
                          R"("tags":["a",null],"counts":{"new":2},"usage":{"COUNT":4},"color":"blue","secret":"x"})"),
               n);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(n.title, "exact wins");
  EXPECT_EQ(n.rank, 7);               // missing: left as it was
  EXPECT_FALSE(n.limit.has_value());  // null resets an optional
  // A null element keeps its place in the list: two elements in, two out.
  EXPECT_EQ(n.tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(n.counts, (std::map<std::string, int64_t>{{"new", 2}, {"old", 1}}));  // a map adds
  EXPECT_EQ(n.usage.count, 4);
  EXPECT_EQ(n.color, Color::kBlue);
  EXPECT_EQ(n.secret, "");  // "-": never read

  ASSERT_TRUE(FromJson(*ParseJson(R"({"title":null,"tags":null})"), n));
  EXPECT_EQ(n.title, "exact wins");  // null leaves a value
  EXPECT_TRUE(n.tags.empty());       // and empties a list

  // A wrong value fails the decode, but the other fields are still read.
  Note partial;
  // title comes before rank in Fields, so rank being 3 shows that decoding went on past the first
  // error.
  EXPECT_FALSE(FromJson(*ParseJson(R"({"title":5,"rank":3})"), partial));
  EXPECT_EQ(partial.rank, 3);
}

TEST(Record, DecodeErrorsReadAsGoWritesThem) {
  // The offending number is quoted only when an integer field refuses it. 3.0 is refused although
  // it is whole, and 3000000000 exceeds the int32 limit of 2147483647. List elements are reported
  // under the list's field without an index, and nested fields as the innermost record's name plus
  // the full key path, as in Usage.usage.count.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title":5})", "json: cannot unmarshal number into Go struct field Note.title of type string"},
      {R"({"rank":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Note.rank of type int32"},
      {R"({"rank":3.0})", "json: cannot unmarshal number 3.0 into Go struct field Note.rank of type int32"},
      {R"({"rank":3000000000})",
       "json: cannot unmarshal number 3000000000 into Go struct field Note.rank of type int32"},
      {R"({"pinned":"yes"})", "json: cannot unmarshal string into Go struct field Note.pinned of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Go struct field Note.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into Go struct field Note.tags of type string"},
      {R"({"counts":{"a":"1"}})", "json: cannot unmarshal string into Go struct field Note.counts of type int64"},
      {R"({"usage":[]})", "json: cannot unmarshal array into Go struct field Note.usage of type Usage"},
      {R"({"usage":{"count":"x"}})",
       "json: cannot unmarshal string into Go struct field Usage.usage.count of type int64"},
      {R"({"extra":{"count":true}})",
       "json: cannot unmarshal bool into Go struct field Usage.extra.count of type int64"},
      {R"({"timeout":"1s"})", "json: cannot unmarshal string into Go struct field Note.timeout of type time.Duration"},
      {R"({"color":1})", "json: cannot unmarshal number into Go struct field Note.color of type paint.Color"},
      {R"({"color":"green"})", R"(unknown color "green")"},
      {R"({"created_at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {"[1]", "json: cannot unmarshal array into Go value of type Note"},
      {R"("text")", "json: cannot unmarshal string into Go value of type Note"},
  };
  for (const auto& [body, want] : cases) {
    auto got = FromJsonText<Note>(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message(), want) << body;
  }
  // Lists of records decode at the top too; null is an empty record.
  auto list = FromJsonText<std::vector<Usage>>(R"([{"count":1},null])");
  ASSERT_TRUE(list);
  // Stops the test here on a wrong size, since the next check indexes element 1.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].count, 0);
  EXPECT_EQ(FromJsonText<std::vector<Usage>>(R"({"count":1})").error().message(),
            "json: cannot unmarshal object into Go value of type []Usage");
  EXPECT_EQ(FromJsonText<Note>("").error().message(), "unexpected end of JSON input");
}

TEST(Record, ValidationRunsTheDeclaredRulesIntoNestedRecords) {
  Note ok{.title = "t"};
  EXPECT_TRUE(Validate(ok));

  // Breaks four rules at once, two of them in nested records, to show that Validate collects
  // failures instead of stopping at the first.
  Note bad{.title = "", .rank = -1, .usage = {.count = 11}, .extra = Usage{.count = 12}};
  Status st = Validate(bad);
  ASSERT_FALSE(st);
  // Recovers the typed error from the general one, giving access to the separate failures behind
  // the message.
  auto v = AsError<ValidationErrors>(st.error());
  ASSERT_NE(v, nullptr);
  std::vector<std::string> got;
  for (const auto& e : v->errors) got.push_back(e.ns + " " + e.tag + "=" + e.param);
  EXPECT_EQ(got, (std::vector<std::string>{"Note.Title required=", "Note.Rank gte=1", "Note.Usage.Count lte=10",
                                           "Note.Extra.Count lte=10"}));
  EXPECT_EQ(st.error().message(), v->Text());
  // Only the first line is compared, which belongs to the first failure, the missing title.
  EXPECT_EQ(v->Text().substr(0, v->Text().find('\n')),
            "Key: 'Note.Title' Error:Field validation for 'Title' failed on the 'required' tag");

  // Texts count characters, not bytes.
  EXPECT_TRUE(Validate(Note{.title = "一二三四五"}));
  // These characters take three bytes each in UTF-8: the five above are 15 bytes yet pass max=5,
  // while six fail.
  EXPECT_FALSE(Validate(Note{.title = "一二三四五六"}));
}

// Configuration sections: texts convert leniently, paths name the place.
struct Server {
  static constexpr std::string_view kRecordName = "Server";
  int64_t port = 8080;
  Duration timeout = std::chrono::seconds(30);
  bool tls = false;
  // A list found in the settings replaces this default instead of adding to it: "a,b" gives a and
  // b, with no "*" left.
  std::vector<std::string> hosts{"*"};
  std::map<std::string, std::string> labels;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Port", "port", r.port);
    v("Timeout", "timeout", r.timeout);
    v("TLS", "tls", r.tls);
    v("Hosts", "hosts", r.hosts);
    v("Labels", "labels", r.labels);
  }
};
struct Item {
  static constexpr std::string_view kRecordName = "Item";
  std::string name;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
  }
};
// The root's own name is not part of a path: its fields are reported as server.port, not
// Settings.server.port.
struct Settings {
  static constexpr std::string_view kRecordName = "Settings";
  Server server;
  std::vector<Item> items;
  std::string secret;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Server", "server", r.server);
    v("Items", "items", r.items);
    v("Secret", "-", r.secret);
  }
};

TEST(Record, SettingsDecodeLenientlyWithOverrides) {
  // Records each path the override hook is called with, so the test can check which fields are
  // offered for overriding.
  std::set<std::string> asked;
  SettingsOptions opts{.leaf_override = [&](std::string_view path) -> std::optional<std::string> {
    asked.insert(std::string(path));
    // The tree holds no timeout, so the 90 seconds checked below can come only from this text.
    if (path == "server.timeout") return "1m30s";
    return std::nullopt;
  }};
  Settings s;
  // Port and tls arrive as text and are converted, hosts is split at the comma, and keys match in
  // other cases. The null label and the null item still produce an entry each.
  auto tree = Json::parse(R"({"SERVER":{"Port":"9000","tls":"true","hosts":"a,b","labels":{"k":null}},)"
                          R"("items":[{"NAME":"x"},null],"secret":"x"})");
  ASSERT_TRUE(FromSettings(tree, s, opts));
  EXPECT_EQ(s.server.port, 9000);
  EXPECT_EQ(s.server.timeout, std::chrono::seconds(90));
  EXPECT_TRUE(s.server.tls);
  EXPECT_EQ(s.server.hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.server.labels.at("k"), "");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].name, "x");
  EXPECT_EQ(s.secret, "");
  // Leaves only, never inside lists, never a field that is not read.
  EXPECT_EQ(asked,
            (std::set<std::string>{"server.port", "server.timeout", "server.tls", "server.hosts", "server.labels"}));

  // An absent section still takes overrides; bare integers are nanoseconds.
  Settings d;
  SettingsOptions ns{.leaf_override = [](std::string_view path) -> std::optional<std::string> {
    if (path == "server.timeout") return "2000000000";
    return std::nullopt;
  }};
  // The tree has no server section at all, yet the hook is still asked for server.timeout.
  ASSERT_TRUE(FromSettings(Json::object(), d, ns));
  EXPECT_EQ(d.server.timeout, std::chrono::seconds(2));
  EXPECT_EQ(d.server.hosts, (std::vector<std::string>{"*"}));

  // Messages name the place by keys and list index, as in server.hosts[1], and give types in Go's
  // terms.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"server":[1]})", "'server' expected a map, got '[]interface {}'"},
      {R"({"server":{"port":"abc"}})",
       R"(cannot parse 'server.port' as int: strconv.Atoi: parsing "abc": invalid syntax)"},
      {R"({"server":{"port":{}}})",
       "'server.port' expected type 'int', got unconvertible type 'map[string]interface {}'"},
      {R"({"server":{"tls":"maybe"}})",
       R"(cannot parse 'server.tls' as bool: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {R"({"server":{"timeout":"soon"}})",
       R"(cannot parse 'server.timeout' as duration: time: invalid duration "soon")"},
      {R"({"server":{"hosts":["a",{}]}})",
       "'server.hosts[1]' expected type 'string', got unconvertible type 'map[string]interface {}'"},
      {R"({"server":{"labels":"a"}})", "'server.labels' expected a map, got 'string'"},
      {R"({"items":"a"})", "'items': source data must be an array or slice, got string"},
      {R"({"items":[{},"a"]})", "'items[1]' expected a map, got 'string'"},
  };
  for (const auto& [text, want] : bad) {
    // A fresh record for each case keeps one failed decode from affecting the next.
    Settings t;
    Status st = FromSettings(Json::parse(text), t);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace tovarin
