// Registration of the productivity tools, their settings, and the calendar
// and code-host tools.
#include "tools/productivity.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "common/time.hpp"
#include "net/http.hpp"
#include "tools/smtp.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {

// An unset variable and an empty one both give "", so callers need only one empty() test. The null
// check matters because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A missing argument reads as "", so the tools below cannot tell it from one passed empty and
// treat both as not given.
std::string Text(const SortedJson& args, std::string_view name) { return ArgText(args, name).value_or(""); }

SortedJson StringSchema(std::initializer_list<std::pair<const char*, const char*>> props,
                        std::vector<std::string> required) {
  SortedJson properties = SortedJson::object();
  for (const auto& [name, desc] : props) properties[name] = {{"type", "string"}, {"description", desc}};
  SortedJson s = {{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is left out altogether instead of being written as an empty
  // list.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// Works byte by byte, which suits UTF-8 because the bytes of a multi-byte character never equal
// one of these ASCII marks. For example, a<b&c becomes a&lt;b&amp;c. Line breaks pass through
// unchanged, so callers check for them separately.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Converts to UTC first, since the closing Z declares the value to be UTC. Fields are zero-padded
// to a fixed width: 7:08:09 in the morning ends the stamp with T070809Z.
std::string ICalStamp(const Time& t) {
  auto c = t.UTC().Civil();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// HTTP Basic credentials are divided at the first colon, so a password may contain colons but a
// user name may not.
std::string BasicAuth(const std::string& user, const std::string& pass) {
  return "Basic " + Base64Encode(user + ":" + pass);
}

// ---- email -------------------------------------------------------------------

std::vector<std::string> SplitRecipients(const std::string& list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  for (auto& piece : Split(list, ",")) {
    std::string t = TrimSpace(piece);
    // Blank pieces are dropped, so "a, ,b," yields just a and b.
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Checks settings and arguments first, then builds the message text and the recipient list
// separately, and hands both to SendMail. The headers are what readers see, while the recipient
// list decides who receives the mail.
Result<Json> toolEmail(const Context& ctx, const SortedJson& args, const ProductivityConfig& cfg,
                       const ProductivityToolDeps& deps) {
  // User and password are not part of this test, so a server without a login can be configured.
  if (cfg.SMTPHost.empty() || cfg.SMTPPort.empty() || cfg.SMTPFrom.empty())
    return Fail("email disabled: SMTP_HOST, SMTP_PORT, SMTP_FROM env vars required");
  std::string to = Text(args, "to"), subject = Text(args, "subject"), body = Text(args, "body");
  std::string cc = Text(args, "cc"), bcc = Text(args, "bcc"), content_type = Text(args, "content_type");
  if (to.empty() || subject.empty() || body.empty()) return Fail("to, subject, body are required");
  // A line break would let the value write headers of its own.
  for (auto [name, value] : {std::pair<const char*, const std::string*>{"to", &to},
                             {"cc", &cc},
                             {"subject", &subject},
                             {"content_type", &content_type},
                             {"bcc", &bcc}}) {
    // The body is not in this list because it follows the blank line that ends the headers, where
    // line breaks are ordinary content.
    if (HasLineBreak(*value)) return Fail(Errorf("{} must not contain line breaks", name));
  }
  if (HasLineBreak(cfg.SMTPFrom)) return Fail("SMTP_FROM must not contain line breaks");

  // No Bcc header is written; those addresses appear only in the recipient list below, which keeps
  // them hidden from the other readers.
  std::string msg = "From: " + cfg.SMTPFrom + "\r\n" + "To: " + to + "\r\n";
  if (!cc.empty()) msg += "Cc: " + cc + "\r\n";
  msg += "Subject: " + subject + "\r\n";
  msg += "Content-Type: " + (content_type.empty() ? std::string("text/plain; charset=UTF-8") : content_type) + "\r\n";
  // The doubled line break ends the header block, so any new header has to be added before this
  // line.
  msg += "MIME-Version: 1.0\r\n\r\n" + body;

  // The three lists are simply joined, so an address given in both to and cc is in the result
  // twice.
  std::vector<std::string> rcpts = SplitRecipients(to);
  for (auto& r : SplitRecipients(cc)) rcpts.push_back(r);
  for (auto& r : SplitRecipients(bcc)) rcpts.push_back(r);

  SMTPSendOptions opts{.host = cfg.SMTPHost,
                       .port = cfg.SMTPPort,
                       .user = cfg.SMTPUser,
                       .pass = cfg.SMTPPass,
                       .from = cfg.SMTPFrom,
                       .recipients = rcpts,
                       .message = msg,
                       .timeout = deps.SMTPTimeout,
                       .ca_file = deps.SMTPCAFile};
  // Keeps the original error as a cause beside the readable text, so callers can still examine it.
  if (auto st = SendMail(ctx, opts); !st) {
    return Fail(Error::WithCauses(
        fmt::format("SMTP send failed: {} (note: use port 587 for STARTTLS, port 465 SMTPS not supported)",
                    st.error().message()),
        {st.error()}));
  }
  return Json{{"status", "accepted"}, {"message_id", generateUUID()}, {"from", cfg.SMTPFrom}, {"to", to}};
}

// ---- calendar ----------------------------------------------------------------

Result<Json> toolCalendar(const Context& ctx, const SortedJson& args, const ProductivityConfig& cfg,
                          net::Client& client) {
  // Only the address is required. The operation is chosen further down, so a missing setting is
  // reported even for an unknown operation.
  if (cfg.CalDAVURL.empty()) return Fail("calendar disabled: CALDAV_URL env var required");
  std::string op = Text(args, "operation");
  if (op.empty()) op = "list_events";
  net::Header auth;
  // Credentials are sent only when both parts are set; with just one of them the request goes out
  // without an Authorization header.
  if (!cfg.CalDAVUser.empty() && !cfg.CalDAVPass.empty())
    auth.Set("Authorization", BasicAuth(cfg.CalDAVUser, cfg.CalDAVPass));
  // The service's own limit bounds these calls, not the turn.
  Context call = ctx.WithoutCancel();

  if (op == "list_events") {
    // Both defaults start from this one reading of the clock, so with neither bound given the
    // window is exactly 30 calendar days. Each bound is filled in on its own, and a given one is
    // used as the caller wrote it.
    Time now = Time::Now();
    std::string start = Text(args, "start"), end = Text(args, "end");
    if (start.empty()) start = ICalStamp(now);
    if (end.empty()) end = ICalStamp(now.AddDate(0, 0, 30));
    if (HasLineBreak(start) || HasLineBreak(end)) return Fail("start and end must not contain line breaks");
    // Asks for events overlapping the time range. The filters nest because a VEVENT sits inside a
    // VCALENDAR, and calendar-data requests the iCalendar text itself, which parseICalEvents
    // needs. Both bounds land inside quoted attributes, hence the escaping.
    std::string query =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
        "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
        "  <d:prop>\n    <d:getetag/>\n    <c:calendar-data/>\n  </d:prop>\n"
        "  <c:filter>\n    <c:comp-filter name=\"VCALENDAR\">\n      <c:comp-filter name=\"VEVENT\">\n"
        "        <c:time-range start=\"" +
        XMLEscape(start) + "\" end=\"" + XMLEscape(end) +
        "\"/>\n      </c:comp-filter>\n    </c:comp-filter>\n  </c:filter>\n</c:calendar-query>";
    net::ClientRequest req{.method = "REPORT", .url = cfg.CalDAVURL, .header = auth, .body = query};
    // Depth 1 covers the collection and its direct members, which is where the event resources
    // are.
    req.header.Set("Depth", "1");
    req.header.Set("Content-Type", "application/xml; charset=utf-8");
    auto resp = client.Do(call, req);
    if (!resp) return Fail(Wrap(resp.error(), "CalDAV request failed"));
    // The whole 2xx range counts as success because a CalDAV report normally answers 207, not 200.
    if (resp->status < 200 || resp->status > 299)
      return Fail(Errorf("list_events failed: HTTP {}: {}", resp->status, resp->body));
    Json events = Json::array();
    // The XML wrapper is not parsed: the event lines are picked straight out of the response text.
    // A response with no events gives an empty array, not an error.
    for (const auto& ev : parseICalEvents(resp->body)) {
      Json e = Json::object();
      for (const auto& [k, v] : ev) e[k] = v;
      events.push_back(std::move(e));
    }
    return events;
  }
  if (op == "create_event") {
    // A missing description is allowed and is written as an empty property.
    std::string summary = Text(args, "summary"), start = Text(args, "start"), end = Text(args, "end");
    std::string description = Text(args, "description");
    if (summary.empty() || start.empty() || end.empty())
      return Fail("summary, start, end are required for create_event");
    // Unlike summary and description, these two go into the event unescaped, so a line break in
    // them would start a property of its own.
    if (HasLineBreak(start) || HasLineBreak(end)) return Fail("start and end must not contain line breaks");
    // The same id is the event's UID and the name of its resource, so event_uid and event_url in
    // the answer refer to the same event.
    std::string uid = generateUUID();
    std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tovarin//MCP//EN\r\nBEGIN:VEVENT\r\n";
    ics += "UID:" + uid + "\r\n";
    ics += "DTSTAMP:" + ICalStamp(Time::Now()) + "\r\n";
    ics += "DTSTART:" + start + "\r\n";
    ics += "DTEND:" + end + "\r\n";
    ics += "SUMMARY:" + escapeICalText(summary) + "\r\n";
    ics += "DESCRIPTION:" + escapeICalText(description) + "\r\n";
    ics += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    std::string base = cfg.CalDAVURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes were stripped above so that exactly one separates the base from the name:
    // "cal//" and "cal" both give cal/<uid>.ics.
    std::string url = base + "/" + uid + ".ics";
    net::ClientRequest req{.method = "PUT", .url = url, .header = auth, .body = ics};
    req.header.Set("Content-Type", "text/calendar; charset=utf-8");
    auto resp = client.Do(call, req);
    if (!resp) return Fail(Wrap(resp.error(), "CalDAV PUT failed"));
    if (resp->status < 200 || resp->status > 299)
      return Fail(Errorf("create_event failed: HTTP {}: {}", resp->status, resp->body));
    return Json{{"status", "created"}, {"event_uid", uid}, {"event_url", url}};
  }
  return Fail(Errorf("unsupported operation: {} (use list_events|create_event)", op));
}

// ---- code host ---------------------------------------------------------------

Result<Json> toolGitHub(const Context& ctx, const SortedJson& args, const ProductivityConfig& cfg,
                        net::Client& client) {
  // The token is checked before the operation, so even listing repositories fails without one.
  if (cfg.GitHubToken.empty()) return Fail("github disabled: GITHUB_TOKEN env var required");
  std::string op = Text(args, "operation");
  if (op.empty()) op = "list_repos";
  // Each branch sets only the path, starting with "/", and an unknown operation returns before any
  // request. The shared code below adds the base, headers and status handling, so a new read
  // operation needs just another branch.
  std::string path;
  if (op == "list_repos") {
    path = "/user/repos?per_page=50";
  } else if (op == "get_file") {
    std::string owner = Text(args, "owner"), repo = Text(args, "repo"), file = Text(args, "path");
    if (owner.empty() || repo.empty() || file.empty()) return Fail("owner, repo, path are required for get_file");
    path = githubContentsPath(owner, repo, file, Text(args, "ref"));
  } else if (op == "search_code") {
    std::string q = Text(args, "query");
    if (q.empty()) return Fail("query required for search_code");
    path = "/search/code?q=" + net::QueryEscape(q);
  } else {
    return Fail(Errorf("unsupported operation: {} (use list_repos|get_file|search_code)", op));
  }
  std::string base = cfg.GitHubAPIBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::ClientRequest req{.method = "GET", .url = base + path};
  req.header.Set("Authorization", "Bearer " + cfg.GitHubToken);
  req.header.Set("Accept", "application/vnd.github+json");
  // As with the calendar, cancelling the turn does not stop the request; the client's own time-out
  // ends it.
  auto resp = client.Do(ctx.WithoutCancel(), req);
  if (!resp) return Fail(Wrap(resp.error(), "github API request failed"));
  if (resp->status < 200 || resp->status > 299)
    return Fail(Errorf("{} failed: HTTP {}: {}", op, resp->status, resp->body));
  // The answer is the response body as a single JSON string, not a parsed object, so callers have
  // to parse it themselves.
  return Json(resp->body);
}

SortedJson TodoSchema() {
  SortedJson s = StringSchema({{"operation", "create | list(默认) | update | delete | lineage"},
                               {"id", "待办 ID（update/delete/lineage 必填，create 可选）"},
                               {"title", "标题（create 必填）"},
                               {"parent_id", "父待办 ID（create 可选，建立谱系）"},
                               {"status", "pending | in_progress | done（update）"},
                               {"priority", "优先级（create/update）"},
                               {"due_date", "截止日期 YYYY-MM-DD（create/update）"}},
                              {});
  // StringSchema types every property as a string, so the one numeric field is corrected
  // afterwards.
  s["properties"]["priority"]["type"] = "integer";
  return s;
}

// Only the text and the target language are required; the source language and style may be left
// out.
SortedJson TranslateSchema() {
  return StringSchema({{"text", "待翻译文本"},
                       {"target_lang", "目标语言（如 en, zh, ja）"},
                       {"source_lang", "源语言（默认 auto 自动检测）"},
                       {"style", "风格: formal | casual | technical"}},
                      {"text", "target_lang"});
}

}  // namespace

ProductivityConfig LoadProductivityConfig() {
  ProductivityConfig c;
  c.BrowserAPIBase = Env("TOVARIN_BROWSER_API_BASE");
  c.SMTPHost = Env("SMTP_HOST");
  c.SMTPPort = Env("SMTP_PORT");
  c.SMTPUser = Env("SMTP_USER");
  c.SMTPPass = Env("SMTP_PASS");
  c.SMTPFrom = Env("SMTP_FROM");
  c.CalDAVURL = Env("CALDAV_URL");
  c.CalDAVUser = Env("CALDAV_USER");
  c.CalDAVPass = Env("CALDAV_PASS");
  c.GitHubToken = Env("GITHUB_TOKEN");
  // Assigned only when non-empty, so a variable that is unset or set to "" leaves the default base
  // from the struct in place.
  if (auto base = Env("TOVARIN_GITHUB_API_BASE"); !base.empty()) c.GitHubAPIBase = base;
  return c;
}

std::string githubContentsPath(const std::string& owner, const std::string& repo, const std::string& file,
                               const std::string& ref) {
  // The file path is split before escaping because escaping it whole would also encode the slashes
  // between folders. With owner o, repository r, file docs/x.md and ref v1 the result is
  // /repos/o/r/contents/docs/x.md?ref=v1.
  std::vector<std::string> segs = Split(file, "/");
  for (auto& s : segs) s = net::PathEscape(s);
  std::string path = "/repos/" + net::PathEscape(owner) + "/" + net::PathEscape(repo) + "/contents/" + Join(segs, "/");
  if (!ref.empty()) path += "?ref=" + net::QueryEscape(ref);
  return path;
}

// A line-by-line scan with one piece of state: cur holds a table only between BEGIN:VEVENT and
// END:VEVENT, and lines outside are skipped. A block that never ends is dropped, and a second
// BEGIN before the END starts again with an empty table. When a property repeats within a block,
// the last value wins.
std::vector<std::map<std::string, std::string>> parseICalEvents(std::string_view body) {
  std::vector<std::map<std::string, std::string>> out;
  std::optional<std::map<std::string, std::string>> cur;
  for (const auto& raw : Split(body, "\n")) {
    // Trimming also removes the carriage return left by splitting CRLF text at "\n"; without it
    // the two marker comparisons would fail.
    std::string line = TrimSpace(raw);
    if (line == "BEGIN:VEVENT") {
      cur.emplace();
      continue;
    }
    if (line == "END:VEVENT") {
      if (cur) out.push_back(std::move(*cur));
      // Moving the table out leaves the optional still engaged, so it must be reset or the lines
      // after the event would be collected too.
      cur.reset();
      continue;
    }
    if (!cur) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Splits at the first colon, so later colons stay in the value: URL:a:b gives url with a:b.
    // The name is then cut at its first semicolon, so DTSTART;VALUE=DATE:x gives dtstart with x;
    // with no semicolon, substr keeps the whole name.
    std::string key = line.substr(0, colon);
    key = key.substr(0, key.find(';'));
    (*cur)[ToLower(key)] = line.substr(colon + 1);
  }
  return out;
}

// Turns each kind of line break into a literal backslash and n, which keeps the value on a single
// property line. A semicolon in "a;b" becomes "a\;b".
std::string escapeICalText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' || c == ';' || c == ',') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\n";
      // Skips the line feed of a CRLF pair, so the pair gives one escaped break instead of two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Handlers run long after this returns, so each captures shared pointers by value and never refers
// to the parameters or locals here. Settings are fixed at this point: changing the environment
// later has no effect on tools already registered.
void RegisterProductivityTools(fc::mcp::ToolRegistry* registry, ProductivityToolDeps deps) {
  if (registry == nullptr) return;
  // Given settings replace the environment entirely; the two are not merged field by field.
  auto cfg = std::make_shared<const ProductivityConfig>(deps.Config ? *deps.Config : LoadProductivityConfig());
  auto client = deps.HTTPClient;
  if (!client) {
    // The limits on time and body size apply only to this fallback; a client passed in keeps its
    // own.
    client = std::make_shared<net::Client>(
        net::ClientOptions{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProductivityHTTPTimeout),
                           .max_body_bytes = kProductivityMaxBody});
  }
  auto shared = std::make_shared<const ProductivityToolDeps>(deps);
  // Comes from the process-wide store, so registering with a second registry shares the same to-do
  // entries.
  auto todos = ProcessTodoStore();

  registry->RegisterTool(
      "email", "SMTP 邮件发送: 支持 cc/bcc/自定义 Content-Type，通过 SMTP_HOST/PORT/USER/PASS/FROM 环境变量配置",
      [cfg, shared](const Context& ctx, const SortedJson& args) { return toolEmail(ctx, args, *cfg, *shared); },
      StringSchema({{"to", "收件人（逗号分隔多个）"},
                    {"subject", "邮件主题"},
                    {"body", "邮件正文"},
                    {"cc", "抄送（可选，逗号分隔）"},
                    {"bcc", "密送（可选，逗号分隔）"},
                    {"content_type", "Content-Type，默认 text/plain; charset=UTF-8"}},
                   {"to", "subject", "body"}));
  registry->RegisterTool(
      "calendar", "CalDAV 日历操作: operation=list_events(默认)|create_event，通过 CALDAV_URL/USER/PASS 环境变量配置",
      [cfg, client](const Context& ctx, const SortedJson& args) { return toolCalendar(ctx, args, *cfg, *client); },
      StringSchema({{"operation", "list_events(默认) | create_event"},
                    {"start", "起始时间 UTC YYYYMMDDTHHMMSSZ（list_events）"},
                    {"end", "结束时间 UTC（list_events）"},
                    {"summary", "事件标题（create_event）"},
                    {"description", "事件描述（create_event）"}},
                   {}));
  registry->RegisterTool(
      "todo", "待办事项管理: operation=create|list(默认)|update|delete|lineage，支持父子谱系追踪",
      [todos](const Context& ctx, const SortedJson& args) { return todos->Handle(ctx, args); }, TodoSchema());
  registry->RegisterTool(
      "translate", "LLM 驱动的文本翻译: 支持 source_lang=auto 自动检测，style=formal|casual|technical",
      [shared](const Context& ctx, const SortedJson& args) {
        // The raw client pointer stays valid during the call because the captured deps own the
        // client. It is null when no client was given, which toolTranslate has to handle.
        return toolTranslate(ctx, args, shared->LLMClient.get(), shared->TranslateModel, shared->TranslateModelFn);
      },
      TranslateSchema());
  registry->RegisterTool(
      "github", "GitHub REST API: operation=list_repos|get_file|search_code，通过 GITHUB_TOKEN 环境变量认证",
      [cfg, client](const Context& ctx, const SortedJson& args) { return toolGitHub(ctx, args, *cfg, *client); },
      StringSchema({{"operation", "list_repos(默认) | get_file | search_code"},
                    {"owner", "仓库所有者（get_file）"},
                    {"repo", "仓库名（get_file）"},
                    {"path", "文件路径（get_file）"},
                    {"ref", "分支/标签（get_file，可选）"},
                    {"query", "搜索关键词（search_code）"}},
                   {}));
  // Assigns groups by name once all five tools are registered, so a renamed tool must be renamed
  // here too. The results are deliberately discarded, and a failure here would go unnoticed.
  for (const char* name : {"email", "calendar", "todo", "translate"}) (void)registry->SetToolset(name, "productivity");
  (void)registry->SetToolset("github", "github");
}

}  // namespace tovarin::tools
