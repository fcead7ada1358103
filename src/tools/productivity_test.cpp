/*
 * Runs the productivity tools against fake SMTP and HTTP servers and checks both ends: the JSON or
 * error text the caller gets, and what the server received. A typical test starts its fake, builds
 * a Tools from a config that points at the fake's port or URL, calls a tool by name, then reads
 * the recorded session or request. The fake must come first because its address goes into the
 * config. A few checks skip the registry and call the sender, the iCalendar parser or the path
 * builder directly.
 */
#include "tools/productivity.hpp"

#include <gtest/gtest.h>

#include "common/re.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "fixtures/fake_service.hpp"
#include "fixtures/fake_smtp.hpp"
#include "tools/smtp.hpp"

namespace tovarin::tools {
namespace {

SortedJson A(std::string_view json) { return SortedJson::parse(json); }

// A registry of its own for one test, filled from the given config. The five-second SMTP limit is
// a default that the silent-server test shortens; ca is the certificate file the STARTTLS test
// hands over so that the client accepts the fake's certificate.
struct Tools {
  fc::mcp::ToolRegistry reg;
  explicit Tools(ProductivityConfig cfg, std::chrono::milliseconds smtp_timeout = std::chrono::seconds(5),
                 std::string ca = "") {
    RegisterProductivityTools(&reg, {.Config = cfg, .SMTPTimeout = smtp_timeout, .SMTPCAFile = ca});
  }
  Result<Json> Call(const std::string& name, std::string_view args) {
    return reg.CallTool(Context::Background(), name, A(args));
  }
  // An unexpected success comes back as "ok: " plus the answer, so a comparison with an error text
  // fails and shows what was returned.
  std::string Err(const std::string& name, std::string_view args) {
    auto r = Call(name, args);
    return r ? "ok: " + r->dump() : r.error().message();
  }
};

// User and password are set for all email tests that use this, so each session that gets far
// enough has credentials to send or to withhold.
ProductivityConfig SMTP(const std::string& host, const std::string& port) {
  return {.SMTPHost = host, .SMTPPort = port, .SMTPUser = "u", .SMTPPass = "secret", .SMTPFrom = "me@x.test"};
}

TEST(ProductivityRegistration, FiveToolsWithTheirToolsets) {
  Tools t({});
  // Collected by name, so the order of ListTools does not matter, while a missing, extra or
  // misfiled tool still breaks the equality.
  std::map<std::string, std::string> got;
  for (const auto& d : t.reg.ListTools()) got[d.name] = d.toolset;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"calendar", "productivity"},
                                                     {"email", "productivity"},
                                                     {"github", "github"},
                                                     {"todo", "productivity"},
                                                     {"translate", "productivity"}}));
  // Missing settings leave the tools registered but disabled.
  EXPECT_EQ(t.Err("email", R"({"to":"a@b","subject":"s","body":"b"})"),
            "email disabled: SMTP_HOST, SMTP_PORT, SMTP_FROM env vars required");
  EXPECT_EQ(t.Err("calendar", "{}"), "calendar disabled: CALDAV_URL env var required");
  EXPECT_EQ(t.Err("github", "{}"), "github disabled: GITHUB_TOKEN env var required");
  EXPECT_EQ(t.Err("translate", R"({"text":"a","to":"de"})"), "translate disabled: LLMClient not configured");
}

TEST(Email, DeliversTheMessageAsWritten) {
  fixtures::FakeSMTP srv;
  Tools t(SMTP("127.0.0.1", srv.Port()));
  // The recipient list has a blank entry between its commas. It stays in the To header as written
  // but gives no RCPT command, so four recipients remain.
  auto r = t.Call("email", R"({"to":"a@x.test, ,b@x.test","cc":"c@x.test","bcc":"hidden@x.test",
                             "subject":"Hi","body":"line1\n.dot\nend"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["status"], "accepted");
  EXPECT_EQ((*r)["to"], "a@x.test, ,b@x.test");
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ((*r)["message_id"].get<std::string>().size(), 36u);
  // Sessions()[0] needs a recorded session; the ASSERT stops the test before it could index an
  // empty list.
  ASSERT_TRUE(srv.WaitSessions(1));
  auto s = srv.Sessions()[0];
  EXPECT_EQ(s.commands[0], "EHLO localhost");
  EXPECT_EQ(s.mail_from, "<me@x.test> BODY=8BITMIME");
  // The envelope order is to, cc, bcc. The bcc address appears here and nowhere in the message
  // data.
  EXPECT_EQ(s.rcpt_to, (std::vector<std::string>{"<a@x.test>", "<b@x.test>", "<c@x.test>", "<hidden@x.test>"}));
  // Loopback may get credentials in clear: PLAIN with an empty identity.
  EXPECT_EQ(s.auth, "AUTH PLAIN " + Base64Encode(std::string("\0u\0secret", 9)));
  // The data is compared as it went over the wire: each line ends in CRLF and the line ".dot"
  // carries a second dot.
  EXPECT_EQ(s.data,
            "From: me@x.test\r\nTo: a@x.test, ,b@x.test\r\nCc: c@x.test\r\nSubject: Hi\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\nMIME-Version: 1.0\r\n\r\nline1\r\n..dot\r\nend\r\n");
  EXPECT_EQ(s.data.find("hidden"), std::string::npos);
}

TEST(Email, HeaderInjectionIsRefusedBeforeConnecting) {
  fixtures::FakeSMTP srv;
  Tools t(SMTP("127.0.0.1", srv.Port()));
  // In these raw literals \r and \n are JSON escapes, so the tool receives real line breaks. Each
  // case puts them in a different field: to, cc, subject and content_type.
  for (const char* args : {R"({"to":"a@x\r\nBcc: evil@x","subject":"s","body":"b"})",
                           R"({"to":"a@x","cc":"c@x\nX: y","subject":"s","body":"b"})",
                           R"({"to":"a@x","subject":"s\r\nX-Evil: 1","body":"b"})",
                           R"({"to":"a@x","subject":"s","body":"b","content_type":"text/html\nX: 1"})"}) {
    EXPECT_NE(t.Err("email", args).find("line breaks"), std::string::npos) << args;
  }
  EXPECT_EQ(t.Err("email", R"({"to":"a@x","subject":"s"})"), "to, subject, body are required");
  // Zero connections shows that the line-break cases and the missing body were all turned down
  // before dialing.
  EXPECT_EQ(srv.Connections(), 0);
}

TEST(Email, CredentialsOnlyOverTLSOrToThisMachine) {
  // STARTTLS offered: the upgrade comes before AUTH.
  {
    fixtures::FakeSMTP srv({.starttls = true});
    Tools t(SMTP("localhost", srv.Port()), std::chrono::seconds(5), srv.CertFile());
    auto r = t.Call("email", R"({"to":"a@x.test","subject":"s","body":"b"})");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(srv.WaitSessions(1));
    auto s = srv.Sessions()[0];
    EXPECT_TRUE(s.tls);
    // tls alone says only that the session was upgraded; this field ties the upgrade to the moment
    // of AUTH.
    EXPECT_EQ(s.auth_tls_state, "tls");
  }
  // A certificate the client does not trust ends the call before AUTH.
  {
    fixtures::FakeSMTP srv({.starttls = true});
    // No CA file is passed here, unlike in the block above, so the fake's certificate cannot be
    // verified.
    Tools t(SMTP("127.0.0.1", srv.Port()));
    std::string err = t.Err("email", R"({"to":"a@x.test","subject":"s","body":"b"})");
    // Only the prefix is compared, which leaves the wording of the certificate error free.
    EXPECT_TRUE(err.starts_with("SMTP send failed: ")) << err;
    ASSERT_TRUE(srv.WaitSessions(1));
    EXPECT_EQ(srv.Sessions()[0].auth, "");
  }
  // Another machine without STARTTLS never gets the password.
  {
    fixtures::FakeSMTP srv({.bind_ip = "127.0.0.2"});
    Tools t(SMTP("127.0.0.2", srv.Port()));
    EXPECT_EQ(t.Err("email", R"({"to":"a@x.test","subject":"s","body":"b"})"),
              "SMTP send failed: unencrypted connection (note: use port 587 for STARTTLS, port 465 SMTPS not "
              "supported)");
    ASSERT_TRUE(srv.WaitSessions(1));
    auto s = srv.Sessions()[0];
    EXPECT_EQ(s.auth, "");
    // Without this check the loop below would pass on an empty command list and prove nothing.
    EXPECT_FALSE(s.commands.empty());
    // Looks for the encoded credentials in each command, not just in the one recorded as AUTH.
    for (const auto& c : s.commands) EXPECT_EQ(c.find(Base64Encode(std::string("\0u\0secret", 9))), std::string::npos);
  }
}

TEST(Email, ASilentServerEndsTheCallAtTheLimit) {
  fixtures::FakeSMTP srv({.silent = true});
  // The limit of 200 ms keeps the test short, as the fake never answers and the call can end only
  // by running out of time.
  Tools t(SMTP("127.0.0.1", srv.Port()), std::chrono::milliseconds(200));
  std::string err = t.Err("email", R"({"to":"a@x.test","subject":"s","body":"b"})");
  EXPECT_NE(err.find("i/o timeout"), std::string::npos) << err;

  // The call's context ends it too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before SendMail starts, so the error has to be the cancellation and not a timeout.
  // The server is the same silent one.
  cancel();
  SMTPSendOptions o{.host = "127.0.0.1", .port = srv.Port(), .from = "a@x", .recipients = {"b@x"}, .message = "m"};
  auto st = SendMail(ctx, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrCanceled()));
}

TEST(Email, DataBlock) {
  // Three lines go in with mixed endings. Each comes out with CRLF, a leading dot is doubled (".b"
  // to "..b", "..c" to "...c"), the unfinished last line is closed, and a lone dot ends the block.
  EXPECT_EQ(smtpDataBlock("a\n.b\r\n..c"), "a\r\n..b\r\n...c\r\n.\r\n");
  // A body line of a single dot would read as the end of the message, so it is sent as two. The
  // text already ends in a line break, so no blank line is added.
  EXPECT_EQ(smtpDataBlock(".\n"), "..\r\n.\r\n");
}

TEST(Calendar, ListsEventsThroughAReport) {
  fixtures::FakeService fake;
  // The reply is untidy on purpose: an END before any BEGIN, a DTSTART with a parameter, SUMMARY
  // twice and a line without a colon. The one event expected below has the bare date, the later
  // summary and nothing from the noise.
  fake.On("REPORT", "/cal/",
          fixtures::TextReply(207,
                              "<d:multistatus><c:calendar-data>BEGIN:VCALENDAR\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
                              "UID:1\r\nDTSTART;TZID=X:20250101T100000\r\nSUMMARY:Team\r\nSUMMARY:Team sync\r\n"
                              "noise\r\nEND:VEVENT\r\nEND:VCALENDAR</c:calendar-data></d:multistatus>",
                              "application/xml"));
  Tools t({.CalDAVURL = fake.URL() + "/cal/", .CalDAVUser = "u", .CalDAVPass = "p"});
  auto r = t.Call("calendar", "{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json::parse(R"([{"dtstart":"20250101T100000","summary":"Team sync","uid":"1"}])"));
  auto req = fake.Last("REPORT", "/cal/");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header.Get("Depth"), "1");
  EXPECT_EQ(req->header.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(req->header.Get("Authorization"), "Basic " + Base64Encode("u:p"));
  EXPECT_NE(req->body.find("urn:ietf:params:xml:ns:caldav"), std::string::npos);
  EXPECT_NE(req->body.find("<c:comp-filter name=\"VEVENT\">"), std::string::npos);
  // The default window: now to now + 30 days, UTC.
  static const Regex kWindow(R"re(start="(\d{8}T\d{6}Z)" end="(\d{8}T\d{6}Z)")re");
  auto m = kWindow.FindSubmatch(req->body);
  // Three entries: the whole match and the two captured times.
  ASSERT_EQ(m.size(), 3u) << req->body;
  auto c = Time::Now().UTC().Civil();
  // Only the eight date digits are compared, since the clock moves on between the call and this
  // line.
  EXPECT_EQ(m[1].substr(0, 8), fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day));
  auto e = Time::Now().UTC().AddDate(0, 0, 30).Civil();
  EXPECT_EQ(m[2].substr(0, 8), fmt::format("{:04}{:02}{:02}", e.year, e.month, e.day));

  // Setting the same route again replaces its reply, so the next call meets the 403.
  fake.On("REPORT", "/cal/", fixtures::TextReply(403, "nope"));
  EXPECT_EQ(t.Err("calendar", R"({"start":"20250101T000000Z","end":"20250102T000000Z"})"),
            "list_events failed: HTTP 403: nope");
  EXPECT_NE(fake.Last("REPORT", "/cal/")->body.find("start=\"20250101T000000Z\""), std::string::npos);
  EXPECT_EQ(t.Err("calendar", R"({"operation":"delete"})"),
            "unsupported operation: delete (use list_events|create_event)");
}

TEST(Calendar, CreatesAnEscapedEvent) {
  fixtures::FakeService fake;
  // The wildcard is needed because the event's file name is a generated uid.
  fake.On("PUT", "/cal/*", fixtures::TextReply(201, ""));
  Tools t({.CalDAVURL = fake.URL() + "/cal/"});
  // After JSON decoding the summary is a;b,c\d, a line break, then e. The body must show each
  // special character behind a backslash and the break as the two characters \n.
  auto r = t.Call("calendar", R"({"operation":"create_event","summary":"a;b,c\\d\ne","start":"20250101T100000Z",
                                "end":"20250101T110000Z"})");
  ASSERT_TRUE(r) << r.error().message();
  std::string uid = (*r)["event_uid"];
  EXPECT_EQ((*r)["event_url"], fake.URL() + "/cal/" + uid + ".ics");
  ASSERT_EQ(fake.Requests().size(), 1u);
  auto req = std::optional(fake.Requests().back());
  EXPECT_EQ(req->path, "/cal/" + uid + ".ics");
  EXPECT_EQ(req->header.Get("Content-Type"), "text/calendar; charset=utf-8");
  // This config has no CalDAV user, so no Authorization header may be sent.
  EXPECT_FALSE(req->header.Has("Authorization"));
  EXPECT_NE(req->body.find("\r\nSUMMARY:a\\;b\\,c\\\\d\\ne\r\nDESCRIPTION:\r\n"), std::string::npos) << req->body;
  EXPECT_TRUE(req->body.starts_with(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tovarin//MCP//EN\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:"));

  // The first case lacks end. The second would put an ATTENDEE line into the event if the break in
  // start were let through.
  struct Case {
    const char* args;
    const char* err;
  } cases[] = {
      {R"({"operation":"create_event","summary":"s","start":"x"})",
       "summary, start, end are required for create_event"},
      {R"({"operation":"create_event","summary":"s","start":"x\r\nATTENDEE:evil","end":"y"})",
       "start and end must not contain line breaks"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Err("calendar", c.args), c.err);
  fake.On("PUT", "/cal/*", fixtures::TextReply(500, "down"));
  EXPECT_EQ(t.Err("calendar", R"({"operation":"create_event","summary":"s","start":"a","end":"b"})"),
            "create_event failed: HTTP 500: down");
}

TEST(ICal, ParsesEventsWhateverWrapsThem) {
  // Traced: the stray END is ignored, the second BEGIN drops the half-read event "a", and UID:c
  // comes after the last END. For X the name stops at the semicolon and the value starts after the
  // first colon, which leaves "v:w".
  auto ev = parseICalEvents("END:VEVENT\nBEGIN:VEVENT\nUID:a\nBEGIN:VEVENT\nUID:b\nX;P=1:v:w\nEND:VEVENT\nUID:c");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::map<std::string, std::string>{{"uid", "b"}, {"x", "v:w"}}));
}

TEST(GitHub, PathsHeadersAndErrors) {
  fixtures::FakeService fake;
  fake.On("GET", "/*", fixtures::TextReply(200, "[]"));
  // The base URL ends in a slash, and the paths below must still come out with a single one.
  Tools t({.GitHubToken = "tok", .GitHubAPIBase = fake.URL() + "/"});
  // path is compared in decoded form and query as sent, which is why the space in "o w" is plain
  // while "&" shows as %26.
  struct Case {
    const char* args;
    const char* path;
    const char* query;
  } cases[] = {
      {"{}", "/user/repos", "per_page=50"},
      {R"({"operation":"get_file","owner":"o w","repo":"r","path":"docs/a b.md","ref":"v1&x"})",
       "/repos/o w/r/contents/docs/a b.md", "ref=v1%26x"},
      {R"({"operation":"search_code","query":"a b"})", "/search/code", "q=a+b"},
  };
  for (const auto& c : cases) {
    auto r = t.Call("github", c.args);
    ASSERT_TRUE(r) << r.error().message();
    // Json("[]") is a JSON string of two characters, not an empty array: the tool hands back the
    // body as text.
    EXPECT_EQ(*r, Json("[]"));
    auto req = fake.Requests().back();
    EXPECT_EQ(req.path, c.path) << c.args;
    EXPECT_EQ(req.raw_query, c.query) << c.args;
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer tok");
    EXPECT_EQ(req.header.Get("Accept"), "application/vnd.github+json");
  }
  // On the wire: each piece escaped, the file path's "/" kept.
  EXPECT_EQ(githubContentsPath("o w", "r/x", "docs/a b.md", ""), "/repos/o%20w/r%2Fx/contents/docs/a%20b.md");
  // "?" is escaped so that it cannot start the query early. A space becomes "+" in the query but
  // %20 in the path, and the empty ref above adds no query at all.
  EXPECT_EQ(githubContentsPath("o", "r", "a?.md", "main branch"), "/repos/o/r/contents/a%3F.md?ref=main+branch");
  EXPECT_EQ(t.Err("github", R"({"operation":"get_file","owner":"o"})"), "owner, repo, path are required for get_file");
  EXPECT_EQ(t.Err("github", R"({"operation":"search_code"})"), "query required for search_code");
  EXPECT_EQ(t.Err("github", R"({"operation":"x"})"), "unsupported operation: x (use list_repos|get_file|search_code)");
  fake.On("GET", "/*", fixtures::TextReply(404, "missing"));
  EXPECT_EQ(t.Err("github", R"({"operation":"search_code","query":"q"})"), "search_code failed: HTTP 404: missing");

  // Bodies are cut at 1 MiB.
  fake.On("GET", "/*", fixtures::TextReply(200, std::string(kProductivityMaxBody + 100, 'x')));
  auto big = t.Call("github", "{}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get<std::string>().size(), static_cast<size_t>(kProductivityMaxBody));
}

}  // namespace
}  // namespace tovarin::tools
