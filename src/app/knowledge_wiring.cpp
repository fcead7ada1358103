/*
 * Adapts the knowledge component to two callers: the chat service, through a thin wrapper, and the
 * quick HTTP routes, through handlers that turn a request into an engine or store call and the
 * result into the response envelope. An upload flows from form fields to a JSON body to built-in
 * defaults before it reaches the engine. A missing engine or store becomes an ordinary error
 * value, so it leaves through the same 500 answer as a failed call.
 */
#include "app/knowledge_wiring.hpp"

#include <utility>

#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/response/response.hpp"
#include "net/multipart.hpp"

namespace tovarin::app {

namespace {

class chatKnowledgeMiner final : public chat::handler::KnowledgeHandler {
 public:
  explicit chatKnowledgeMiner(std::shared_ptr<knowledge::KnowledgeHandler> h) : h_(std::move(h)) {}

  bool AutoMineEnabled() const override { return h_->features().AutoMine; }

  // The order of the pair carries the meaning: imported first, pending second. A failure is passed
  // on unchanged.
  Result<std::pair<int64_t, int64_t>> AutoMineConversation(const Context& ctx, const std::string& tenant_id,
                                                           const std::string& conversation_id,
                                                           const std::vector<chat::Message>& messages) override {
    TOVARIN_ASSIGN_OR_RETURN(const auto counts, h_->AutoMineConversation(ctx, tenant_id, conversation_id, messages));
    return std::pair<int64_t, int64_t>{counts.imported, counts.pending};
  }

 private:
  std::shared_ptr<knowledge::KnowledgeHandler> h_;
};

struct quickUploadBody {
  static constexpr std::string_view kRecordName = "quickUploadBody";
  std::string title;
  std::string content;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title);
    v("Content", "content", r.content);
  }
};

constexpr std::string_view kQuickDefaultTitle = "uploaded-doc.txt";
constexpr std::string_view kQuickDefaultContent =
    "这是一个测试文档，用于知识库搜索验证。关键字：托瓦儿 Tovarin AI 助手。";

// The form's fields, read from the body for a form content type (the body
// is then consumed).
net::Values formValues(net::Request& c) {
  // An unreadable or malformed body gives an empty map, not an error, so the caller sees the
  // fields as absent and goes on to its JSON step.
  const std::string type = c.ContentType();
  if (type == "application/x-www-form-urlencoded") {
    if (auto body = c.ReadBody()) return net::ParseQueryLenient(*body);
    return {};
  }
  if (type == "multipart/form-data") {
    net::Values out;
    auto body = c.ReadBody();
    if (!body) return out;
    auto parts = net::ParseMultipart(c.GetHeader("Content-Type"), *body);
    if (!parts) return out;
    for (const auto& p : *parts) {
      // Parts with a filename are file uploads and are skipped. Repeated names keep all their
      // values in body order, of which first() takes the earliest.
      if (p.filename.empty()) out[p.name].push_back(p.data);
    }
    return out;
  }
  return {};
}

// A missing key and an empty value both come back as an empty string, so callers cannot tell them
// apart.
std::string first(const net::Values& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

void answer(net::Request& c, int status, int code, std::string message) {
  response::ErrorResponse(c, status, code, std::move(message));
}

}  // namespace

net::Handler QuickKnowledgeUpload(RAGEngineFn engine) {
  return [engine = std::move(engine)](net::Request& c) {
    const std::string kb_id = c.Param("kb_id");
    const auto form = formValues(c);
    std::string title = first(form, "title");
    std::string content = first(form, "content");
    // One empty field is enough to require JSON. A multipart form with only a title has already
    // used up the body, so the JSON read fails and the answer is 400; the default content is not
    // filled in.
    if (title.empty() || content.empty()) {
      quickUploadBody body;
      auto json = response::detail::ReadJSONBody(c);
      Status st = json ? FromJson(*json, body) : Status(Fail(json.error()));
      if (!st) {
        answer(c, 400, response::ErrCodeBadRequest, "请求参数解析失败: " + st.error().message());
        return;
      }
      if (title.empty()) title = body.title;
      if (content.empty()) content = body.content;
    }
    // Reached with an empty field only after JSON parsed, for example from the body {}.
    if (title.empty()) title = kQuickDefaultTitle;
    if (content.empty()) content = kQuickDefaultContent;
    // Two kinds of absence end in null here: no function was given, or the function returned no
    // engine.
    auto rag = engine ? engine() : nullptr;
    knowledge::AddDocumentResult added;
    if (rag) {
      added = rag->AddDocument(c.Context(), "default", title, content, "upload", std::nullopt);
    } else {
      added.err = Error::New("knowledge engine not available");
    }
    if (!added.ok()) {
      answer(c, 500, response::ErrCodeUnknown, "上传失败: " + added.err.message());
      return;
    }
    std::string doc_id = added.id;
    // Used only when the engine reports success without an id. The remainder keeps the last eight
    // digits of the nanosecond clock: 1700000000123456789 gives doc-23456789.
    if (doc_id.empty()) doc_id = "doc-" + std::to_string(Time::Now().UnixNano() % 100000000);
    response::SuccessResponse(c, Json{{"doc_id", doc_id}, {"kb_id", kb_id}, {"title", title}, {"status", "uploaded"}});
  };
}

net::Handler QuickKnowledgeSearch(RAGEngineFn engine) {
  return [engine = std::move(engine)](net::Request& c) {
    std::string q = c.Query("q");
    if (q.empty()) q = c.Query("query");
    if (q.empty()) {
      response::SuccessResponse(c, Json::array());
      return;
    }
    auto rag = engine ? engine() : nullptr;
    // The error branch names the full Result type because both arms of the conditional must have
    // one common type.
    auto hits = rag ? rag->Search(c.Context(), q, 5, {})
                    : Result<std::vector<knowledge::SearchResult>>(Fail(Error::New("knowledge engine not available")));
    if (!hits) {
      answer(c, 500, response::ErrCodeUnknown, "搜索失败: " + hits.error().message());
      return;
    }
    Json data = Json::array();
    for (const auto& h : *hits) data.push_back(ToJson(h));
    response::SuccessResponse(c, std::move(data));
  };
}

net::Handler QuickKnowledgeList(std::shared_ptr<knowledge::KnowledgePersistence> repo) {
  return [repo = std::move(repo)](net::Request& c) {
    auto docs = repo ? repo->ListDocuments(c.Context(), "default", 20, 0, "")
                     : Result<std::vector<knowledge::Document>>(Fail(Error::New("knowledge store not available")));
    if (!docs) {
      answer(c, 500, response::ErrCodeUnknown, "列表查询失败: " + docs.error().message());
      return;
    }
    // Starting from an explicit array makes an empty store answer [] and not null.
    Json items = Json::array();
    for (const auto& d : *docs) items.push_back(ToJson(d));
    const auto n = static_cast<int64_t>(docs->size());
    response::SuccessResponse(c, Json{{"items", std::move(items)}, {"total", n}, {"kb_count", 1}, {"doc_count", n}});
  };
}

std::shared_ptr<chat::handler::KnowledgeHandler> ChatKnowledgeMiner(
    std::shared_ptr<knowledge::KnowledgeHandler> handler) {
  // Null in gives null out, so the wrapper is never built around a null handler and its methods
  // can use h_ without a check.
  if (!handler) return nullptr;
  return std::make_shared<chatKnowledgeMiner>(std::move(handler));
}

}  // namespace tovarin::app
