/*
 * Checks the response functions that need no request object, by comparing their exact text.
 * Envelopes are built, turned into JSON and dumped, so key order and omitted keys are part of the
 * result. Binding runs from a body string through BindBody, which decodes first and validates only
 * what decoded, and the resulting Status goes to TranslateBindingError. NoteRequest supplies rules
 * that have message templates, while StrictRequest adds one that has none.
 */
#include "foundation/response/response.hpp"

#include <gtest/gtest.h>

namespace tovarin::response {
namespace {

TEST(ResponseTest, EnvelopeKeyOrderAndOmissions) {
  struct Case {
    const char* name;
    Response r;
    std::string want;
  };
  // A std::nullopt payload drops the data key, whereas Json() is a present null and keeps it. An
  // empty message is dropped, but an empty request_id is still written.
  const Case cases[] = {
      {"success with payload", SuccessResponse(Json{{"id", "a"}}, "rid"),
       R"({"data":{"id":"a"},"request_id":"rid","code":0})"},
      {"success without payload", SuccessResponse(std::nullopt, "rid"), R"({"request_id":"rid","code":0})"},
      {"explicit null payload", SuccessResponse(Json(), "rid"), R"({"data":null,"request_id":"rid","code":0})"},
      {"error", ErrorResponse(ErrCodeNotFound, "不存在", "rid"),
       R"({"message":"不存在","request_id":"rid","code":40400})"},
      {"error without request id", ErrorResponse(ErrCodeRateLimit, "慢一点", ""),
       R"({"message":"慢一点","request_id":"","code":42900})"},
      {"error without message", ErrorResponse(ErrCodeUnknown, "", "r"), R"({"request_id":"r","code":50000})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(c.r.ToJson()), c.want) << c.name;
  }
}

TEST(ResponseTest, PageResponse) {
  struct Case {
    int64_t total, page_size, want_pages;
  };
  // 21 items at 10 per page need a third page for the last one, while 20 fill exactly 2. A size of
  // 0 or below must give 0 pages and not reach the division.
  const Case cases[] = {{21, 10, 3}, {20, 10, 2}, {1, 10, 1}, {0, 10, 0}, {21, 0, 0}, {21, -5, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(TotalPages(c.total, c.page_size), c.want_pages) << c.total << "/" << c.page_size;
  }
  EXPECT_EQ(Dump(SuccessPageResponse(Json::array({1, 2}), 21, 3, 10, "r").ToJson()),
            R"({"data":{"items":[1,2],"total":21,"page":3,"page_size":10,"total_pages":3},"request_id":"r","code":0})");
  // A handler without a list still gets the items key, as null, and page size 0 passes through to
  // total_pages 0.
  EXPECT_EQ(Dump(SuccessPageResponse(Json(), 0, 1, 0, "r").ToJson()),
            R"({"data":{"items":null,"total":0,"page":1,"page_size":0,"total_pages":0},"request_id":"r","code":0})");
}

TEST(ResponseTest, StatusOfCodes) {
  // 40001 gives 400 by its first three digits. Success and 10301 don't follow that pattern, so
  // they need mappings of their own: 200 and 404.
  const std::pair<int, int> cases[] = {{ErrCodeSuccess, 200},          {ErrCodeBadRequest, 400},
                                       {ErrCodeUnauthorized, 401},     {ErrCodeRateLimit, 429},
                                       {ErrCodeInternalError, 500},    {ErrCodeServiceUnavailable, 503},
                                       {ErrCodeKnowledgeNotFound, 404}};
  for (auto [code, status] : cases) EXPECT_EQ(HTTPStatusOf(code), status) << code;
}

struct NoteRequest {
  static constexpr std::string_view kRecordName = "NoteRequest";
  std::string title;
  std::string content;
  std::string nickname;
  // 0 doubles as "not given": "omitempty" skips the other rules for it, so gte=1 does not reject a
  // body without top_k.
  int64_t top_k = 0;
  std::string status;
  std::vector<std::string> tags;
  // Unset and null both leave this empty, and "lte=2" is then skipped; 2.5 is checked and fails.
  std::optional<double> temperature;
  std::string email;
  Json metadata;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title, "required");
    v("Content", "content", r.content, "max=10");
    v("Nickname", "nickname", r.nickname, "omitempty,min=2");
    v("TopK", "top_k", r.top_k, "omitempty,gte=1,lte=50");
    v("Status", "status", r.status, "omitempty,oneof=open closed");
    v("Tags", "tags", r.tags);
    v("Temperature", "temperature", r.temperature, "omitempty,lte=2");
    v("Email", "email", r.email, "omitempty,email");
    v("Metadata", "metadata", r.metadata);
  }
};

// "gt" has no message template and "required" has one, so a body failing both shows which text
// wins.
struct StrictRequest {
  static constexpr std::string_view kRecordName = "StrictRequest";
  int64_t count = 0;
  std::string title;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Count", "count", r.count, "gt=0");
    v("Title", "title", r.title, "required");
  }
};

TEST(ResponseTest, BindingMessages) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "" : binds
  };
  // The ten Chinese characters take 30 bytes in UTF-8 yet pass max=10. The first case also sends
  // "Title" for the key "title", which matches when case is ignored. In the wrong type and
  // fraction cases decoding fails before any rule is checked, so the message holds the decode
  // error alone.
  const Case cases[] = {
      {"valid",
       R"({"Title":"t","content":"short","top_k":5,"status":"open","tags":["a"],"temperature":1,"email":"a.b@c.example"})",
       ""},
      {"missing required", R"({"content":"x"})", "标题不能为空"},
      {"two failures joined", R"({"title":"","content":"more than ten"})", "标题不能为空; 内容长度不能大于10"},
      {"length counts characters", R"({"title":"t","content":"一二三四五六七八九十"})", ""},
      {"parameters filled", R"({"title":"t","top_k":99,"status":"x"})",
       "返回数量必须小于或等于50; 状态必须为open closed之一"},
      {"field outside the name table", R"({"title":"t","nickname":"a"})", "Nickname长度不能小于2"},
      {"email", R"({"title":"t","email":"not-mail"})", "邮箱格式不正确（需为有效邮箱）"},
      {"pointer field checked when set", R"({"title":"t","temperature":2.5})", "温度必须小于或等于2"},
      {"null leaves a field unset", R"({"title":"t","temperature":null,"tags":null})", ""},
      {"empty body", "", "EOF"},
      {"wrong type", R"({"title":5})",
       "json: cannot unmarshal number into Go struct field NoteRequest.title of type string"},
      {"fraction into an integer", R"({"title":"t","top_k":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field NoteRequest.top_k of type int64"},
      {"array body", "[1]", "json: cannot unmarshal array into Go value of type NoteRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps values bound by an earlier body from satisfying "required"
    // in a later one.
    NoteRequest req;
    Status st = BindBody(c.body, req);
    EXPECT_EQ(TranslateBindingError(st), c.want);
    // An empty want stands for success, so the Status must agree with the text: no failure may
    // translate to an empty message.
    EXPECT_EQ(static_cast<bool>(st), c.want.empty());
  }

  NoteRequest req;
  // The upper-case key still binds, the unknown key is ignored, and metadata keeps its nested JSON
  // as sent.
  ASSERT_TRUE(BindBody(R"({"TITLE":"t","metadata":{"k":[1]},"unknown":1})", req));
  EXPECT_EQ(req.title, "t");
  EXPECT_EQ(Dump(req.metadata), R"({"k":[1]})");
}

TEST(ResponseTest, RecordValidationTranslatesAsBindingAnswers) {
  // A failure of the record's own validation reads as BindJSON answers it.
  NoteRequest req;
  // The title stays empty, so three rules fail without any body being parsed. Fields left at their
  // defaults pass, through "omitempty" or for want of rules.
  req.content = "more than ten";
  req.top_k = 99;
  EXPECT_EQ(TranslateBindingError(Validate(req)), "标题不能为空; 内容长度不能大于10; 返回数量必须小于或等于50");
}

TEST(ResponseTest, MalformedBodyGivesTheParserText) {
  NoteRequest req;
  // Parsing stops at the unclosed brace, so validation never runs and the missing title goes
  // unreported. The test compares with the error's own message instead of fixing the parser's
  // wording.
  Status st = BindBody("{", req);
  ASSERT_FALSE(st);
  std::string msg = TranslateBindingError(st);
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(msg, st.error().message());
  EXPECT_EQ(msg.find("不能为空"), std::string::npos);
}

TEST(ResponseTest, RuleWithoutTemplateGivesValidatorText) {
  StrictRequest req;
  Status st = BindBody(R"({"count":0})", req);
  // One failed rule without a template turns the whole answer into the validator's text, one
  // failure per line. Title is therefore reported in that form too, although "required" alone
  // would give the Chinese message.
  EXPECT_EQ(TranslateBindingError(st),
            "Key: 'StrictRequest.Count' Error:Field validation for 'Count' failed on the 'gt' tag\n"
            "Key: 'StrictRequest.Title' Error:Field validation for 'Title' failed on the 'required' tag");
  EXPECT_EQ(TranslateBindingError(Status()), "");
}

}  // namespace
}  // namespace tovarin::response
