/*
 * Signs requests with a machine credential, makes three calls that way, and runs two background
 * loops on two of them. StartWLLoops loads the credential once, builds both loops and links them:
 * a version reply with need_sync makes the version loop trigger an extra push on the sync loop. A
 * tick runs through pushOnce or RunOnce into a HubClient call, which signs with the client's clock
 * and decodes the reply into a record. A failed tick is logged and the loop carries on to its next
 * interval.
 */
#include "cloud/cloudaccount/wl.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"

namespace tovarin::cloud::cloudaccount {

using logging::F;

namespace {

// These paths go into the request and into the signed text alike, so the two cannot drift apart.
constexpr const char* kVersionCheckPath = "/api/v1/instance/version/check";
constexpr const char* kChannelSyncPath = "/api/v1/instance/channel-sync";
constexpr const char* kRotatePath = "/api/v1/instance/credentials/rotate";

// Two digits per byte, high half first: the byte 0xAF becomes "af".
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

// The returned function holds a reference to out, so out must outlive the request. The callers
// keep it as a local and read it only after the call has succeeded.
template <class Resp>
std::function<Status(const Json&)> DecodeInto(Resp& out) {
  return [&out](const Json& body) { return FromJson(body, out); };
}

Error NoCredential(std::string_view call) { return Errorf("{}: 凭证为空", call); }

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is a normal answer and stays apart from an error, so LoadWLCredential can tell "no
    // credential issued" from "cannot read it".
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Checks for null before looking inside, so the signed calls may dereference cred once this has
// returned true.
bool Usable(const WLCredential* cred) { return cred && !cred->credential_id.empty() && !cred->key.empty(); }

}  // namespace

// ---- signing

std::string SignWLRequest(std::string_view key, std::string_view method, std::string_view path,
                          std::string_view timestamp, std::string_view body) {
  // The method is upper-cased, so "post" and "POST" give the same signature. An empty body still
  // adds the hash of zero bytes, so the text keeps its four parts.
  const std::string text =
      ASCIIUpper(method) + "\n" + std::string(path) + "\n" + std::string(timestamp) + "\n" + SHA256Hex(body);
  // Room for the largest digest OpenSSL can produce; SHA-256 fills 32 bytes, so len becomes 32 and
  // the result has 64 digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return Hex(mac, len);
}

net::Header wlAuthHeaders(const WLCredential& cred, std::string_view method, std::string_view path,
                          std::string_view body, Clock& clock) {
  // The clock is read once and the same string is both sent and signed. Two reads could fall in
  // different seconds, and the header would then not match the signature.
  const std::string ts = std::to_string(clock.Now().Unix());
  net::Header h;
  h.Set("X-WL-Credential-Id", cred.credential_id);
  h.Set("X-WL-Timestamp", ts);
  h.Set("X-WL-Signature", SignWLRequest(cred.key, method, path, ts, body));
  return h;
}

// ---- the three signed calls

void HubClient::SetClock(std::shared_ptr<Clock> clock) {
  // Takes the same lock under which the signed calls copy clock_, so the clock can be swapped
  // while requests run. Null restores the system clock.
  std::lock_guard lock(mu_);
  clock_ = clock ? std::move(clock) : SystemClock();
}

Result<WLVersionCheckResp> HubClient::CheckVersion(const Context& ctx, const WLCredential* cred,
                                                   const std::string& component,
                                                   const std::string& currentVersion) const {
  if (!Usable(cred)) return Fail(NoCredential("wl check version"));
  net::Values q{{"component", {component}}};
  // An empty version leaves the parameter out instead of sending it blank.
  if (!currentVersion.empty()) q["current_version"] = {currentVersion};
  // The pointer is copied under the lock and used after it is released. The copy keeps the clock
  // alive if SetClock replaces it meanwhile, and the lock is not held during the request.
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  // The signature covers the path alone, never the query.
  const net::Header headers = wlAuthHeaders(*cred, "GET", kVersionCheckPath, "", *clock);
  WLVersionCheckResp out;
  auto st = doRawWithHeaders(ctx, "GET", std::string(kVersionCheckPath) + "?" + net::EncodeQuery(q), nullptr,
                             DecodeInto(out), "", &headers);
  if (!st) return Fail(Wrap(st.error(), "wl check version"));
  return out;
}

Result<WLChannelSyncResp> HubClient::PushChannelSnapshot(const Context& ctx, const WLCredential* cred,
                                                         const std::vector<WLChannelItem>& items) const {
  if (!Usable(cred)) return Fail(NoCredential("wl push channel snapshot"));
  // Starts as an array so that an empty item list is written as {"channels":[]}.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  std::string body;
  // An exception from building the text is turned into an error, so callers have only the Result
  // to check.
  try {
    body = Dump(Json{{"channels", std::move(list)}});
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "wl push channel snapshot: 序列化失败"));
  }
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  // The bytes signed are the bytes sent.
  const net::Header headers = wlAuthHeaders(*cred, "POST", kChannelSyncPath, body, *clock);
  WLChannelSyncResp out;
  auto st = doRawWithHeaders(ctx, "POST", kChannelSyncPath, &body, DecodeInto(out), "", &headers);
  if (!st) return Fail(Wrap(st.error(), "wl push channel snapshot"));
  return out;
}

Result<WLRotateResp> HubClient::RotateCredential(const Context& ctx, const WLCredential* cred) const {
  if (!Usable(cred)) return Fail(NoCredential("wl rotate credential"));
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  // Signed over an empty body, matching the null body sent below. The reply is just returned:
  // neither cred nor the credential file is changed here.
  const net::Header headers = wlAuthHeaders(*cred, "POST", kRotatePath, "", *clock);
  WLRotateResp out;
  auto st = doRawWithHeaders(ctx, "POST", kRotatePath, nullptr, DecodeInto(out), "", &headers);
  if (!st) return Fail(Wrap(st.error(), "wl rotate credential"));
  return out;
}

// ---- credential, intervals, state file

Result<std::optional<WLCredential>> LoadWLCredential(const std::string& folder) {
  if (folder.empty()) return std::optional<WLCredential>();
  const std::string path = (std::filesystem::path(folder) / kWLCredentialFile).string();
  auto data = ReadIfExists(path);
  if (!data) return Fail(Wrap(data.error(), "读取 wl credential 失败"));
  // Three outcomes are nested here: a failed Result is a read error, an empty optional a missing
  // file, and the doubly dereferenced value the file's text.
  if (!*data) return std::optional<WLCredential>();
  WLCredential cred;
  auto parsed = ParseJson(**data);
  if (!parsed) return Fail(Wrap(parsed.error(), "wl credential 解析失败"));
  if (auto st = FromJson(*parsed, cred); !st) return Fail(Wrap(st.error(), "wl credential 解析失败"));
  // A half-filled file is an error, not "no credential", so StartWLLoops warns about it instead of
  // logging the normal idle state.
  if (cred.credential_id.empty() || cred.key.empty()) {
    return Fail(Error::New("wl credential 内容不完整（credential_id/key 必填）"));
  }
  return std::optional<WLCredential>(std::move(cred));
}

Duration wlIntervalFromEnv(std::string_view name) {
  // An unset variable, a fraction such as "1.5" and a negative number all end as zero, which
  // StartWLLoops takes as "use the default".
  auto n = ParseInt(Getenv(name));
  if (!n || *n <= 0) return Duration::zero();
  // A count of seconds beyond what Duration can hold is capped at the maximum, since converting it
  // would overflow.
  if (*n > std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count()) return Duration::max();
  return std::chrono::seconds(*n);
}

Status wlPersistState(const std::string& folder, const WLVersionState& state) {
  if (folder.empty()) return Ok();
  if (auto st = platform::MkdirAll(folder, 0700); !st) return Fail(Wrap(st.error(), "创建 wl state 目录失败"));
  std::string data;
  try {
    data = Dump(ToJson(state));
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "wl state 序列化失败"));
  }
  const std::string path = (std::filesystem::path(folder) / kWLVersionStateFile).string();
  if (auto st = platform::WriteFileAtomic(path, data, 0600); !st) return Fail(Wrap(st.error(), "wl state 落盘失败"));
  // Whatever wrote the file before, it ends up owner-only.
  if (::chmod(path.c_str(), 0600) != 0) {
    return Fail(Errorf("chmod {}: {}", path, std::strerror(errno)));
  }
  return Ok();
}

// ---- the sync loop

void WLSyncLoop::pushOnce(const Context& ctx) {
  // Without a client, a complete credential or a loader there is nothing to push, and the tick
  // ends without a log line.
  if (!hub_ || !Usable(&cred_) || !loader_) return;
  auto items = loader_(ctx);
  if (!items) {
    // A failed read is never sent as an empty snapshot.
    logger_.Warn("读取本地渠道列表失败，跳过本轮码推送（绝不敢推空快照）", {logging::Err(items.error())});
    return;
  }
  const auto n = static_cast<int64_t>(items->size());
  // Only a list that was read successfully gets here. If it is empty, that is the real state and
  // it is sent.
  auto resp = hub_->PushChannelSnapshot(ctx, &cred_, *items);
  if (!resp) {
    logger_.Warn("渠道码快照推送失败（下周期重试，不影响服务）", {F("local_channels", n), logging::Err(resp.error())});
    return;
  }
  logger_.Info("渠道码快照推送成功", {F("local_channels", n), F("synced", resp->synced), F("drifted", resp->drifted),
                                      F("total_after", resp->total_after)});
}

void WLSyncLoop::Start(const Context& ctx) {
  if (!tasks_) return;
  // The task holds this pointer, so the loop object lives as long as its task even if the caller
  // drops its own. The object must therefore be owned by a shared_ptr; otherwise shared_from_this
  // throws.
  auto self = shared_from_this();
  (void)tasks_->Go("wl-sync-loop", [self, ctx](const Context&) {
    self->logger_.Info("白标渠道码推送服务已启动",
                       {F("interval", self->interval_), F("env_interval", "TOVARIN_WL_SYNC_INTERVAL")});
    // The first push comes before the first wait. After it, a true result from Sleep is what ends
    // the loop.
    self->pushOnce(ctx);
    while (!self->clock_->Sleep(ctx, self->interval_)) self->pushOnce(ctx);
    self->logger_.Info("白标渠道码推送服务已停止（ctx 取消）");
  });
}

void WLSyncLoop::TriggerOnce(const Context& ctx) {
  // Setting and reading the slot is one atomic step, so of two simultaneous triggers only one sees
  // false and goes on. The periodic pushes of Start do not take the slot and may overlap a
  // triggered one.
  if (inFlight_.exchange(true)) {
    logger_.Info("渠道快照推送已在途，跳过本次立即触发");
    return;
  }
  auto self = shared_from_this();
  auto st = tasks_ ? tasks_->Go("wl-sync-trigger",
                                [self, ctx](const Context&) {
                                  // The destructor frees the slot however the task body ends, by
                                  // return or by exception. The captured self keeps the flag alive
                                  // until then.
                                  struct Release {
                                    std::atomic<bool>& slot;
                                    ~Release() { slot = false; }
                                  } release{self->inFlight_};
                                  self->pushOnce(ctx);
                                })
                   : Status(Fail(Error::New("no task group")));
  // If no task was started, no Release will run, so the slot is given back here. Otherwise later
  // triggers would all be skipped.
  if (!st) inFlight_ = false;
}

// ---- the version loop

void WLVersionLoop::RunOnce(const Context& ctx) {
  if (!hub_ || !Usable(&cred_)) return;
  const std::string local_version = hub_->ClientVersion();
  auto resp = hub_->CheckVersion(ctx, &cred_, "hub", local_version);
  // Read after the reply, so the recorded time is when the check finished. Both time fields come
  // from this one value and agree.
  const Time now = clock_->Now();
  WLVersionState state;
  state.last_check_at = FormatRFC3339(now.UTC());
  state.checked_at_unix = now.Unix();
  state.component = "hub";
  state.local_version = local_version;
  if (!resp) {
    // The state holds defaults apart from the time, the component, the local version and this
    // error. Writing it replaces the previous outcome, so versions from an earlier successful
    // check do not remain in the file.
    state.last_error = resp.error().message();
    (void)wlPersistState(dir_, state);
    logger_.Warn("白标版本检查失败（下周期重试，不影响服务）", {logging::Err(resp.error())});
    return;
  }
  state.found = resp->found;
  state.force_update = resp->force_update;
  state.need_sync = resp->need_sync;
  // A version the service leaves null stays an empty string, which the state file then omits.
  if (resp->version) state.remote_version = *resp->version;
  if (resp->min_version) state.min_version = *resp->min_version;
  // A failed write is only logged; the warning and the hook below still run.
  if (auto st = wlPersistState(dir_, state); !st) {
    logger_.Warn("白标版本状态落盘失败（不影响主流程）", {logging::Err(st.error())});
  }
  if (resp->force_update) {
    // Only a warning: this client never updates itself from here.
    logger_.Warn("白标版本低于锁版下限（force_update）——本客户端不自动升级，请关注平台通知",
                 {F("local_version", local_version), F("min_version", state.min_version),
                  F("remote_version", state.remote_version)});
  }
  // Comes after the state is written, so the hook finds the new outcome on disk. A failed check
  // has returned earlier and does not get here.
  if (resp->need_sync && needSyncHook_) {
    logger_.Info("hub 侧存在未同步渠道副本（need_sync），立即补推渠道快照");
    needSyncHook_(ctx);
  }
}

void WLVersionLoop::Start(const Context& ctx) {
  if (!tasks_) return;
  // As in the sync loop, the task keeps the object alive through this pointer, so Start needs a
  // shared_ptr owner; RunOnce alone does not.
  auto self = shared_from_this();
  (void)tasks_->Go("wl-version-loop", [self, ctx](const Context&) {
    self->logger_.Info("白标版本检查服务已启动",
                       {F("interval", self->interval_), F("env_interval", "TOVARIN_WL_VERSION_INTERVAL")});
    self->RunOnce(ctx);
    while (!self->clock_->Sleep(ctx, self->interval_)) self->RunOnce(ctx);
    self->logger_.Info("白标版本检查服务已停止（ctx 取消）");
  });
}

std::pair<std::shared_ptr<WLVersionLoop>, std::shared_ptr<WLSyncLoop>> StartWLLoops(
    TaskGroup& tasks, std::shared_ptr<const HubClient> hub, std::shared_ptr<const LocalStore> store,
    std::optional<logging::Logger> logger_in, WLSnapshotLoader loader, std::shared_ptr<Clock> clock) {
  const logging::Logger logger = logger_in.value_or(logging::Logger());
  // Returns two null pointers, as do the other refusals below, so callers must test them before
  // use.
  if (!hub || !store) {
    logger.Info("白标机器通道未启动（HubClient/LocalStore 未就绪）");
    return {};
  }
  auto cred = LoadWLCredential(store->Dir());
  if (!cred) {
    logger.Warn("白标凭证文件损坏，机器通道不工作（请重新代发凭证）", {logging::Err(cred.error())});
    return {};
  }
  if (!*cred) {
    logger.Info("未配置白标凭证，机器通道不工作（自营/未发凭证实例的正常状态）");
    return {};
  }
  // Zero stands for unset or unusable, so with "1.5" in the variable the check runs at the default
  // six hours.
  Duration version_every = wlIntervalFromEnv("TOVARIN_WL_VERSION_INTERVAL");
  if (version_every <= Duration::zero()) version_every = kWLVersionDefaultInterval;
  Duration sync_every = wlIntervalFromEnv("TOVARIN_WL_SYNC_INTERVAL");
  if (sync_every <= Duration::zero()) sync_every = kWLSyncDefaultInterval;

  // Both loops get their own copy of the credential read above, so a file changed later has no
  // effect on running loops.
  auto sync = std::make_shared<WLSyncLoop>(hub, **cred, logger, sync_every, std::move(loader), &tasks, clock);
  // The hook holds the sync loop weakly, so the version loop does not prolong its life. Once the
  // sync loop is gone, need_sync triggers nothing.
  std::weak_ptr<WLSyncLoop> weak_sync = sync;
  auto version = std::make_shared<WLVersionLoop>(
      hub, **cred, logger, version_every, store->Dir(),
      [weak_sync](const Context& ctx) {
        if (auto s = weak_sync.lock()) s->TriggerOnce(ctx);
      },
      &tasks, clock);
  // The loops wait on the context given to Start and ignore the one handed to their task. Passing
  // the group's own context makes cancelling the group end both.
  const Context ctx = tasks.context();
  version->Start(ctx);
  sync->Start(ctx);
  // Logs the credential's id only; the key must stay out of the log.
  logger.Info("白标机器通道已启动", {F("credential_id", (*cred)->credential_id)});
  return {version, sync};
}

}  // namespace tovarin::cloud::cloudaccount
