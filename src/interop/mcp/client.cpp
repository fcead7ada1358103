/*
 * Talks JSON-RPC to one tool server, either as lines over a child's pipes or as HTTP POSTs.
 * Connect starts the child when the transport is stdio, then runs the initialize handshake; until
 * that succeeds, DiscoverTools and CallTool refuse to run. Requests go through sendRequest and
 * send, which picks sendStdio or sendHTTP, and come back as a decoded response. On stdio, a reader
 * task and the calling threads share a StdioConn under its own mutex. The client's mu_ guards the
 * session id, the tool list and the other client state, and a requesting thread does not hold it
 * during an exchange.
 */
#include "interop/mcp/client.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "net/client.hpp"
#include "platform/child_env.hpp"
#include "platform/piped_child.hpp"

namespace tovarin::interop::mcp {

namespace {

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(300);
// Backslash, colon and space are absent, so `C:\Program Files\x` passes, while `a;b` or a value
// with a line break is refused.
constexpr std::string_view kForbidden = ";|&$`<>\n\r";
constexpr size_t kMaxArgs = 64;
constexpr size_t kMaxArgLen = 4096;

bool IsRuntime(const std::string& command) {
  // Names are compared whole and in lower case: `Node` matches, `node.exe` and `python3.11` do
  // not.
  static const std::vector<std::string> kRuntimes = {"node", "npx", "npm",  "python", "python3", "pip",
                                                     "uv",   "uvx", "bun",  "deno",   "bunx"};
  const std::string lower = ToLower(command);
  return std::find(kRuntimes.begin(), kRuntimes.end(), lower) != kRuntimes.end();
}

// "/"-rooted, a drive form ("C:\x", "C:/x") or a UNC form ("\\host\share"):
// the same verdict on every platform.
bool IsAbsoluteCommand(std::string_view c) {
  if (HasPrefix(c, "/")) return true;
  // The size test comes first so that c[2] exists. `C:x` has no separator after the colon and is
  // not absolute. The cast keeps isalpha defined for bytes above 127.
  if (c.size() >= 3 && std::isalpha(static_cast<unsigned char>(c[0])) && c[1] == ':' && (c[2] == '\\' || c[2] == '/')) {
    return true;
  }
  return c.size() >= 3 && (c[0] == '\\' || c[0] == '/') && (c[1] == '\\' || c[1] == '/') && c[2] != '\\' &&
         c[2] != '/';
}

bool HasForbidden(std::string_view s) { return s.find_first_of(kForbidden) != std::string_view::npos; }

// A reply is ours when its id equals the request's.
bool SameID(const RawMessage& a, const Json& want) { return !a.empty() && a.Value() == want; }

Error ParseLineError(const Error& cause, const std::string& line) {
  return Error::WithCauses(fmt::format("parse response failed: {} (line: {})", cause.message(), line), {cause});
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::Sentinel("unexpected EOF");
  return e;
}

// What one line or event from the server means to the exchange waiting for
// `want`: nullopt when it is not for that exchange (a message the server
// sent on its own, or a reply to another request), else the reply or why it
// does not decode.
std::optional<Result<JSONRPCResponse>> MatchReply(const std::string& text, const Json& want) {
  auto parsed = ParseJson(text);
  // Text that is not JSON counts as a failed reply for whoever is waiting, not as noise to skip.
  if (!parsed) return Result<JSONRPCResponse>(Fail(parsed.error()));
  // Tested before the id is looked at: a request from the server may carry an id equal to ours and
  // must not be taken for the reply.
  if (parsed->is_object() && parsed->contains("method")) return std::nullopt;
  auto resp = FromJson<JSONRPCResponse>(*parsed);
  if (!resp) return resp;
  if (SameID(resp->id, want)) return resp;
  // An error that names no request (the server could not read the id) is
  // the answer to the one request outstanding.
  if (resp->error && resp->id.Value().is_null()) return resp;
  // With `want` 5, a late answer to request 4 ends here and the wait goes on.
  return std::nullopt;
}

}  // namespace

// ---- stdio connection ------------------------------------------------------

// One child and its reader thread. The reader hands each reply to the
// exchange waiting for its id; exchanges run one at a time (`busy`).
struct MCPClient::StdioConn {
  // Guards the fields below. Reads and writes on the child happen with it released, so a slow pipe
  // does not hold up Deliver or Shutdown.
  std::mutex mu;
  // Serves waiters with different conditions (start, a free turn, a reply, shutdown), so changes
  // are announced with notify_all; notify_one could wake the wrong one.
  std::condition_variable cv;
  bool started = false;
  Status start_status;
  std::unique_ptr<platform::PipedChild> child;
  bool reader_done = false;
  Error reader_err;
  bool busy = false;
  bool closing = false;
  // Empty while no exchange runs and while a notification is being written; Deliver then drops
  // what it is given.
  std::optional<Json> pending_id;
  std::optional<Result<JSONRPCResponse>> reply;

  void Deliver(const std::string& line) {
    std::lock_guard lk(mu);
    // The `reply` half keeps the first answer until Exchange takes it; a second line must not
    // overwrite it.
    if (!pending_id || reply) return;  // nobody waits: a late or stray line
    if (line.empty()) {
      reply.emplace(Fail(Error::New("empty response from stdout")));
    } else {
      auto m = MatchReply(line, *pending_id);
      if (!m) return;
      if (!*m) {
        reply.emplace(Fail(ParseLineError(m->error(), line)));
      } else {
        reply = std::move(m);
      }
    }
    cv.notify_all();
  }

  void Finish(Error err) {
    std::lock_guard lk(mu);
    // Comes after the last Deliver, so if the final output held the reply, it is already stored
    // when a waiter sees this flag.
    reader_done = true;
    reader_err = std::move(err);
    cv.notify_all();
  }

  void Read(const Context& ctx, const platform::PipedChildSpec& spec) {
    // Runs before mu is taken. The outcome is then published together with `started`, so
    // connectStdio never sees one without the other.
    auto started_child = platform::PipedChild::Start(spec);
    platform::PipedChild* c = nullptr;
    {
      std::lock_guard lk(mu);
      started = true;
      if (!started_child) {
        start_status = Fail(started_child.error());
        reader_done = true;
      } else {
        child = std::move(*started_child);
        // The raw pointer stays valid for this thread: `child` is not reset, and the reader's task
        // shares ownership of the connection.
        c = child.get();
      }
      cv.notify_all();
    }
    if (c == nullptr) return;
    DoneRegistration stop = ctx.OnDone([c] { c->Interrupt(); });
    net::LineScanner scanner(kMaxStdioLine + 1);
    std::string buf(65536, '\0');
    for (;;) {
      // Hands out the lines already buffered before reading again, as one read can bring several
      // replies.
      auto line = scanner.Next(false);
      if (!line) return Finish(line.error());
      if (*line) {
        Deliver(**line);
        continue;
      }
      auto n = c->Read(buf.data(), buf.size());
      if (!n) return Finish(n.error());
      if (*n == 0) {
        // At the end of output the scanner is asked for what is left, so a last reply without its
        // newline still reaches Deliver.
        for (;;) {
          auto last = scanner.Next(true);
          if (!last) return Finish(last.error());
          if (!*last) break;
          Deliver(**last);
        }
        return Finish(platform::ErrEOF());
      }
      scanner.Feed(std::string_view(buf.data(), *n));
    }
  }

  // Kills the child, waits until the reader and any exchange have left,
  // reaps the child and closes its pipes.
  void Shutdown() {
    std::unique_lock lk(mu);
    // Turns away exchanges still queued for their turn; the running one is released when the
    // reader ends.
    closing = true;
    if (child) {
      child->Kill();
      child->Interrupt();
    }
    cv.notify_all();
    // The reader and the running exchange use the child through raw pointers with mu released, so
    // it must not be reaped, nor its pipes closed, until both are out.
    cv.wait(lk, [&] { return reader_done && !busy; });
    if (child) {
      child->Wait();
      child->ClosePipes();
    }
  }

  Result<JSONRPCResponse> Exchange(const Context& ctx, const std::string& line, std::optional<Json> id) {
    // Registered before mu is taken, because the callback locks it too. Locking there keeps a
    // cancellation from falling between a waiter's test and its sleep, which would lose the
    // wake-up.
    DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !busy || closing || ctx.Done(); });
    if (closing) return Fail(Wrap(platform::ErrFileClosed(), "write to stdin failed"));
    if (ctx.Done()) return Fail(ctx.Err());
    // From here `busy`, not mu, keeps other exchanges out while the lock is released for the
    // write.
    busy = true;
    // Set before the write: the server may answer before Write returns, and Deliver would drop
    // that line if no id were pending.
    pending_id = std::move(id);
    reply.reset();
    platform::PipedChild* c = child.get();
    lk.unlock();

    // Every way out once `busy` is set must pass through here, or the next exchange and Shutdown
    // would wait forever. A failed write arrives without the lock and the other paths with it,
    // hence the ownership test.
    auto release = [&](Result<JSONRPCResponse> r) -> Result<JSONRPCResponse> {
      if (!lk.owns_lock()) lk.lock();
      busy = false;
      pending_id.reset();
      reply.reset();
      cv.notify_all();
      return r;
    };
    if (auto st = c->Write(ctx, line); !st) {
      return release(Fail(Wrap(st.error(), "write to stdin failed")));
    }
    lk.lock();
    if (!pending_id) return release(JSONRPCResponse{});  // a notification reads nothing
    cv.wait(lk, [&] { return reply.has_value() || reader_done || ctx.Done(); });
    // Tested first, so a reply that has arrived is returned even if the server exited or the
    // caller cancelled meanwhile.
    if (reply) return release(std::move(*reply));
    if (reader_done) return release(Fail(Wrap(reader_err, "read from stdout failed")));
    return release(Fail(ctx.Err()));
  }
};

// ---- client ----------------------------------------------------------------

Status validateStdioCommand(const MCPClientConfig& config) {
  const std::string& command = config.command;
  if (command.empty()) return Fail("mcp: stdio command is empty");
  const bool absolute = IsAbsoluteCommand(command);
  // Runs ahead of the form tests, so `./a;b` is reported for its characters and not for its
  // relative path.
  if (HasForbidden(command)) {
    return Fail(Errorf("mcp: stdio command contains forbidden characters: {}", GoQuote(command)));
  }
  // `./node` and `bin/node` stop here even though the last part names a runtime.
  if (!absolute && command.find_first_of("/\\") != std::string::npos) {
    return Fail(Errorf("mcp: stdio command must be an absolute path or a bare runtime name: {}", GoQuote(command)));
  }
  if (!absolute && !IsRuntime(command)) {
    return Fail(Errorf("mcp: stdio command {} is not an allowed runtime (whitelist: node/npx/python/uvx/...)",
                       GoQuote(command)));
  }
  if (config.args.size() > kMaxArgs) {
    return Fail(Errorf("mcp: stdio args count {} exceeds limit {}", config.args.size(), kMaxArgs));
  }
  for (size_t i = 0; i < config.args.size(); ++i) {
    const std::string& a = config.args[i];
    // Counts bytes, and exactly 4096 still passes. Errors about an argument name its index, not
    // its text.
    if (a.size() > kMaxArgLen) {
      return Fail(Errorf("mcp: stdio args[{}] length {} exceeds limit {}", i, a.size(), kMaxArgLen));
    }
    if (HasForbidden(a)) return Fail(Errorf("mcp: stdio args[{}] contains forbidden characters", i));
  }
  return Ok();
}

MCPClient::MCPClient(MCPClientConfig config) : config_(std::move(config)) {
  if (config_.timeout.count() == 0) config_.timeout = kDefaultTimeout;
  net::ClientOptions opts;
  // The cast drops the fraction: 1.5 ms becomes 1 ms. This limit goes to the HTTP client; a stdio
  // exchange waits on its ctx instead.
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.timeout);
  opts.check_address = config_.check_address;
  http_client_ = std::make_unique<net::Client>(std::move(opts));
}

MCPClient::~MCPClient() { Close(); }

Status MCPClient::Connect(const Context& ctx) {
  const bool stdio = config_.transport == kTransportStdio;
  if (stdio) {
    TOVARIN_TRY(connectStdio(ctx));
  } else if (config_.transport != kTransportSSE && config_.transport != kTransportStreamableHTTP) {
    return Fail(Errorf("unsupported transport: {}", config_.transport));
  }
  // Sends through sendRequest, which does not test connected_, since that is still false here.
  if (auto st = initialize(ctx); !st) {
    std::shared_ptr<StdioConn> conn;
    {
      std::unique_lock lk(mu_);
      // Moved out under mu_ but shut down after the lock is released, so other callers are not
      // blocked while the child is reaped.
      conn = std::move(stdio_);
    }
    if (conn) conn->Shutdown();
    return Fail(Wrap(st.error(), "initialize handshake failed"));
  }
  std::unique_lock lk(mu_);
  // The last step, so tool calls are refused until the handshake has succeeded.
  connected_ = true;
  return Ok();
}

Status MCPClient::connectStdio(const Context&) {
  TOVARIN_TRY(validateStdioCommand(config_));
  // The backend's environment without its secrets, then the headers.
  std::vector<std::string> env = platform::ChildEnvironment();
  for (const auto& [name, value] : config_.headers) {
    // The `=` belongs to the prefix so that `PATH` replaces `PATH=...` but leaves `PATHEXT=...`
    // alone. Removing the old entry first keeps the name from appearing twice.
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return HasPrefix(e, prefix); });
    env.push_back(prefix + value);
  }
  LaunchCommand launch{config_.command, config_.args, std::move(env)};
  if (config_.launcher) {
    auto wrapped = config_.launcher(launch);
    if (!wrapped) return Fail(Wrap(wrapped.error(), "start process failed"));
    launch = std::move(*wrapped);
  }
  platform::PipedChildSpec spec{launch.program, launch.args, launch.env, ""};

  // Shared with the reader's task, so the connection lives until Read returns even if the client
  // drops its own reference first.
  auto conn = std::make_shared<StdioConn>();
  TaskGroup& group = config_.tasks != nullptr ? *config_.tasks : ProcessTasks();
  // The reader starts the child itself: the child's death signal follows
  // the thread that started it, and the reader lives exactly as long.
  auto go = group.Go("mcp-stdio-reader:" + config_.name,
                     [conn, spec](const Context& task_ctx) { conn->Read(task_ctx, spec); });
  if (!go) return Fail(Wrap(go.error(), "start process failed"));
  {
    std::unique_lock lk(conn->mu);
    // Waits for the outcome of the start, so that a program that cannot be started is reported by
    // Connect. stdio_ is set only on success.
    conn->cv.wait(lk, [&] { return conn->started; });
    if (!conn->start_status) return Fail(Wrap(conn->start_status.error(), "start process failed"));
  }
  std::unique_lock lk(mu_);
  stdio_ = std::move(conn);
  return Ok();
}

Status MCPClient::initialize(const Context& ctx) {
  InitializeRequest req{std::string(kProtocolVersion), {}, ClientInfo{"tovarin-mcp-client", "2.0"}};
  TOVARIN_ASSIGN_OR_RETURN(Json result, sendRequest(ctx, "initialize", ToJson(req)));
  auto init = FromJson<InitializeResult>(result);
  if (!init) return Fail(Wrap(init.error(), "parse initialize response failed"));
  {
    std::unique_lock lk(mu_);
    server_info_ = init->server_info;
    server_caps_ = init->capabilities;
  }
  JSONRPCRequest note;
  note.method = "notifications/initialized";
  // The outcome is ignored: Connect can succeed although this notification was not delivered.
  sendNotification(ctx, note);
  return Ok();
}

Result<std::vector<ToolDef>> MCPClient::DiscoverTools(const Context& ctx) {
  if (!IsConnected()) return Fail("client not connected");
  auto result = sendRequest(ctx, "tools/list", std::nullopt);
  if (!result) return Fail(Wrap(result.error(), "tools/list failed"));
  auto list = FromJson<ToolsListResult>(*result);
  if (!list) return Fail(Wrap(list.error(), "parse tools/list response failed"));
  std::unique_lock lk(mu_);
  // Copied before the move in the return; the other way round the cache would receive a moved-from
  // list. A failed call leaves the earlier list in place.
  tools_ = list->tools;
  return std::move(list->tools);
}

Result<ToolCallResult> MCPClient::CallTool(const Context& ctx, const std::string& tool_name,
                                           const std::map<std::string, Json>& args) {
  if (!IsConnected()) return Fail("client not connected");
  ToolCallRequest call;
  call.name = tool_name;
  for (const auto& [k, v] : args) call.arguments[k] = ToSorted(v);
  Json params = ToJson(call);
  params["args"] = nullptr;  // the arguments travel under "arguments" only
  auto result = sendRequest(ctx, "tools/call", params);
  if (!result) return Fail(Wrap(result.error(), "tools/call failed"));
  auto out = FromJson<ToolCallResult>(*result);
  if (!out) return Fail(Wrap(out.error(), "parse tools/call response failed"));
  return out;
}

Status MCPClient::Close() {
  std::unique_lock lk(mu_);
  connected_ = false;
  // Runs with mu_ held: the reader and the exchange it waits for use the connection's own mutex,
  // so neither may be made to lock mu_. stdio_ stays set, and a late request is turned away by
  // `closing`.
  if (stdio_) stdio_->Shutdown();
  return Ok();
}

bool MCPClient::IsConnected() const {
  std::shared_lock lk(mu_);
  // Reflects the handshake and Close, not the server's health: it stays true if the child exits by
  // itself.
  return connected_;
}

std::vector<ToolDef> MCPClient::Tools() const {
  std::shared_lock lk(mu_);
  return tools_;
}

ServerInfo MCPClient::ServerInfo() const {
  std::shared_lock lk(mu_);
  return server_info_;
}

ServerCaps MCPClient::Capabilities() const {
  std::shared_lock lk(mu_);
  return server_caps_;
}

RawMessage MCPClient::nextRequestID() {
  std::unique_lock lk(mu_);
  // The first id is 1. The exclusive lock keeps concurrent callers from drawing the same one.
  return RawMessage{std::to_string(++next_id_)};
}

Result<Json> MCPClient::sendRequest(const Context& ctx, const std::string& method, const std::optional<Json>& params) {
  JSONRPCRequest req;
  req.id = nextRequestID();
  req.method = method;
  if (params) req.params = RawOf(*params);
  TOVARIN_ASSIGN_OR_RETURN(JSONRPCResponse resp, send(ctx, req));
  if (resp.error) return Fail(Errorf("rpc error {}: {}", resp.error->code, resp.error->message));
  return std::move(resp.result);
}

Result<JSONRPCResponse> MCPClient::send(const Context& ctx, const JSONRPCRequest& req) {
  if (config_.transport == kTransportStdio) return sendStdio(ctx, req);
  if (config_.transport == kTransportStreamableHTTP || config_.transport == kTransportSSE) return sendHTTP(ctx, req);
  return Fail(Errorf("unsupported transport: {}", config_.transport));
}

void MCPClient::sendNotification(const Context& ctx, const JSONRPCRequest& req) { (void)send(ctx, req); }

Result<JSONRPCResponse> MCPClient::sendStdio(const Context& ctx, const JSONRPCRequest& req) {
  std::shared_ptr<StdioConn> conn;
  {
    std::shared_lock lk(mu_);
    // The copy lets the exchange run without mu_ and keeps the connection alive if stdio_ is moved
    // out meanwhile.
    conn = stdio_;
  }
  if (!conn) return Fail(Wrap(platform::ErrFileClosed(), "write to stdin failed"));
  const std::string line = Dump(ToJson(req)) + "\n";
  std::optional<Json> id;
  // A null id marks a notification: Exchange then gets nullopt and returns right after the write.
  if (Json v = req.id.Value(); !v.is_null()) id = std::move(v);
  return conn->Exchange(ctx, line, std::move(id));
}

namespace {

// Reads an event stream until the event answering `want`; other events
// (the server's own messages, replies to other requests) are skipped.
Result<JSONRPCResponse> ReadEventStream(net::ResponseStream& stream, const Json& want) {
  net::LineScanner scanner(kMaxStdioLine + 1);
  std::string data;
  bool has_data = false;
  std::string buf(16384, '\0');
  bool eof = false;
  for (;;) {
    // With `eof` set, Next also gives up an unterminated tail. Once that is used up, the stream
    // has ended without the answer's closing blank line, which is a failure.
    auto line = scanner.Next(eof);
    if (!line) return Fail(line.error());
    if (!*line) {
      if (eof) return Fail(ErrUnexpectedEOF());
      auto n = stream.Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) {
        eof = true;
      } else {
        scanner.Feed(std::string_view(buf.data(), *n));
      }
      continue;
    }
    const std::string& l = **line;
    if (l.empty()) {
      // An event without data, such as the blank line after a keep-alive comment, is passed over.
      // Clearing below keeps a skipped event's text out of the next one.
      if (has_data) {
        auto m = MatchReply(data, want);
        if (m) return std::move(*m);
      }
      data.clear();
      has_data = false;
      continue;
    }
    if (l[0] == ':') continue;
    const size_t colon = l.find(':');
    const std::string_view field = std::string_view(l).substr(0, colon);
    if (field != "data") continue;
    std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(l).substr(colon + 1);
    // Removes one space only: `data:  x` yields ` x`.
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    // `data: a` followed by `data: b` gives `a\nb`. The flag decides, not data.empty(), since an
    // empty first line still counts.
    if (has_data) data += '\n';
    data.append(value);
    has_data = true;
  }
}

// The first JSON value of a body; bytes after it are ignored.
Result<Json> FirstJsonValue(const std::string& body) {
  std::istringstream in(body);
  try {
    Json j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    return ParseJson(body);  // the parser's own error text
  }
}

}  // namespace

Result<JSONRPCResponse> MCPClient::sendHTTP(const Context& ctx, const JSONRPCRequest& req) {
  net::ClientRequest hreq;
  hreq.method = "POST";
  hreq.url = config_.url;
  hreq.body = Dump(ToJson(req));
  hreq.header.Set("Content-Type", "application/json");
  hreq.header.Set("Accept", "application/json, text/event-stream");
  {
    std::shared_lock lk(mu_);
    if (!session_id_.empty()) hreq.header.Set("Mcp-Session-Id", session_id_);
  }
  // Set last, so a configured header replaces the client's own of the same name, Content-Type
  // included.
  for (const auto& [k, v] : config_.headers) hreq.header.Set(k, v);

  auto opened = http_client_->Open(ctx, hreq);
  if (!opened) return Fail(Wrap(opened.error(), "http request failed"));
  std::unique_ptr<net::ResponseStream> stream = std::move(*opened);
  const int status = stream->Status();
  const Json want = req.id.Value();
  const bool notification = want.is_null();
  auto status_error = [&]() -> Result<JSONRPCResponse> {
    auto body = stream->ReadAll();
    stream->Close();
    return Fail(Errorf("http status {}: {}", status, body ? *body : std::string()));
  };
  if (notification) {
    // A notification accepts any 2xx status, while a request below needs exactly 200.
    if (status < 200 || status > 299) return status_error();
    stream->Close();
    return JSONRPCResponse{};
  }
  if (status != 200) return status_error();
  if (req.method == "initialize") {
    // The session id is taken from the handshake reply alone; the notification that follows is the
    // first message to carry it.
    if (auto sid = stream->Header().Lookup("Mcp-Session-Id"); sid && !sid->empty()) {
      std::unique_lock lk(mu_);
      session_id_ = *sid;
    }
  }
  Result<JSONRPCResponse> out;
  // A prefix test, so `text/event-stream; charset=utf-8` matches as well.
  if (HasPrefix(ToLower(stream->Header().Get("Content-Type")), "text/event-stream")) {
    out = ReadEventStream(*stream, want);
  } else {
    auto body = stream->ReadAll();
    if (!body) {
      out = Fail(body.error());
    } else {
      auto j = FirstJsonValue(*body);
      out = j ? FromJson<JSONRPCResponse>(*j) : Result<JSONRPCResponse>(Fail(j.error()));
    }
  }
  // Both branches leave their outcome in `out`, so the stream is closed before a failure is
  // returned.
  stream->Close();
  if (!out) return Fail(Wrap(out.error(), "parse http response failed"));
  return out;
}

}  // namespace tovarin::interop::mcp
