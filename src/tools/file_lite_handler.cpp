/*
 * Takes multipart uploads into a disk store, serves stored files by id, and removes stale files
 * from temporary folders below the store's root. Upload checks workspace size, declared length and
 * content type in that order before it reads any body, then streams each file part straight into
 * the store. The clean-up runs as a task in a group and shares only stop_ with Start and Stop,
 * guarded by mu_. Both the size check and the clean-up go through Walk, so they see the same tree.
 */
#include "tools/file_lite_handler.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/response/response.hpp"
#include "net/http.hpp"
#include "net/multipart.hpp"
#include "platform/files.hpp"
#include "tools/file_transfer.hpp"

namespace tovarin::tools {
namespace {

using logging::F;

// int64_t keeps the products with edition limits in 64 bits: 2048 * 1048576 is 2147483648, one
// more than a signed 32-bit int holds.
constexpr int64_t kMiB = 1 << 20;

const std::string kParseFailure = "multipart 解析失败（可能超过大小限制）: ";

// Every entry below dir, not entering linked folders, in name order.
void Walk(const std::string& dir, const std::function<void(const std::string& path, const struct stat& st)>& fn) {
  // A folder that can't be listed is passed over in silence, so totals and clean-ups cover only
  // what could be read.
  auto names = platform::FolderNames(dir, platform::FolderLink::kRefuse);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes a link itself, not its target, so a link to a folder fails S_ISDIR below and
    // is not entered. An entry that vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    fn(path, st);
    if (S_ISDIR(st.st_mode)) Walk(path, fn);
  }
}

// Returns true once it has answered 503 itself; the caller must then return without writing
// another response.
bool NoStore(net::Request& c, const std::shared_ptr<persistence::DiskFileStore>& store) {
  if (store) return false;
  response::ErrorResponse(c, 503, 50001, "文件存储未配置");
  return true;
}

}  // namespace

// Cuts after the last separator of either kind: "dir/a.md" gives "a.md", and a name ending in a
// separator gives an empty string.
std::string uploadFileName(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

bool isTempFilePath(std::string_view root, std::string_view path) {
  std::string rel(path);
  if (HasPrefix(path, root)) rel = std::string(path.substr(root.size()));
  // The leading "/" lets a first folder match even when rel lacks one. The slash after the name in
  // the patterns makes the match exact: "/tmpx/a.txt" doesn't contain "/tmp/", and neither does a
  // plain file called "tmp".
  std::string p = "/" + ReplaceAll(rel, "\\", "/");
  return Contains(p, "/tmp/") || Contains(p, "/.tovarin_tmp/");
}

void cleanupOldFiles(const std::string& root, Time now, const logging::Logger& log) {
  const Time cutoff = now.Add(-fileMaxAge);
  Walk(root, [&](const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode) || !isTempFilePath(root, path)) return;
    const Time mod = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Strictly older than the cutoff: a file aged exactly fileMaxAge stays until a later pass.
    if (!mod.Before(cutoff)) return;
    if (::unlink(path.c_str()) != 0) {
      log.Warn("清理旧文件失败", {F("path", path), logging::Err(platform::OsError("remove", path, errno))});
      return;
    }
    log.Info("已清理旧文件", {F("path", path), F("mod_time", FormatRFC3339(mod))});
  });
}

FileLiteHandler::FileLiteHandler(std::shared_ptr<persistence::DiskFileStore> store, int64_t max_size, int64_t max_ws,
                                 logging::Logger log, FileCleanupRuntime runtime)
    : store_(std::move(store)), maxSize_(max_size), maxWS_(max_ws), log_(std::move(log)), runtime_(runtime) {
  // Both defaults are filled in here so that the ticker methods can use clock and tasks without
  // null checks.
  if (!runtime_.clock) runtime_.clock = SystemClock();
  if (runtime_.tasks == nullptr) runtime_.tasks = &ProcessTasks();
}

FileLiteHandler::~FileLiteHandler() = default;

bool FileLiteHandler::exceedsWorkspaceLimit() const {
  if (!store_) return false;
  int64_t total = 0;
  Walk(store_->Root(), [&](const std::string&, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) total += static_cast<int64_t>(st.st_size);
  });
  return total > maxWS_;
}

void FileLiteHandler::Upload(net::Request& c) {
  if (NoStore(c, store_)) return;
  // A cap of 0 means no cap, and testing it first saves walking the whole tree.
  if (maxWS_ > 0 && exceedsWorkspaceLimit()) {
    response::ErrorResponse(c, 507, 50001, fmt::format("文件存储总容量超过工作区上限 {} MB", maxWS_ / kMiB));
    return;
  }
  // The declared length covers the multipart framing too, so a file just under maxSize_ can be
  // refused here. A body without a declared length passes on to the limit per part.
  if (c.ContentLength() > maxSize_) {
    response::ErrorResponse(c, 413, 40001, fmt::format("请求体超过单次上传上限 {} 字节", maxSize_));
    return;
  }
  const std::string content_type = c.GetHeader("Content-Type");
  const std::string media = net::MediaType(content_type);
  if (media != "multipart/form-data" && !HasPrefix(media, "multipart/")) {
    response::ErrorResponse(c, 413, 40001, kParseFailure + "request Content-Type isn't multipart/form-data");
    return;
  }
  const std::string boundary = net::MediaTypeParam(content_type, "boundary");
  if (boundary.empty()) {
    response::ErrorResponse(c, 413, 40001, kParseFailure + "no multipart boundary param in Content-Type");
    return;
  }
  // The reader pulls from the request on demand, so parts must be consumed in order and c must
  // outlive it.
  net::MultipartReader reader([&c](char* buf, size_t n) { return c.ReadBodySome(buf, n); }, boundary);
  Json files = Json::array();
  for (;;) {
    auto part = reader.NextPart();
    if (!part) {
      response::ErrorResponse(c, 413, 40001, kParseFailure + part.error().message());
      return;
    }
    // A null part without an error marks the regular end of the body.
    if (!*part) break;
    // Fields other than files are passed over.
    if ((*part)->name != "file" || (*part)->filename.empty()) continue;
    const std::string name = uploadFileName((*part)->filename);
    const std::string mime =
        (*part)->content_type.empty() ? std::string("application/octet-stream") : (*part)->content_type;
    // Set when reading the request body fails, since SaveStream's error alone doesn't tell a
    // broken upload (413) from a storage failure (500).
    bool source_failed = false;
    auto saved = store_->SaveStream(
        c.Context(), name, mime,
        [&](char* buf, size_t n) -> Result<size_t> {
          auto got = reader.ReadPart(buf, n);
          if (!got) source_failed = true;
          return got;
        },
        maxSize_);
    if (!saved) {
      if (IsError(saved.error(), persistence::ErrFileTooLarge())) {
        response::ErrorResponse(c, 413, 40001, fmt::format("文件 {} 超过单文件上限 {} 字节", name, maxSize_));
      } else if (source_failed) {
        response::ErrorResponse(c, 413, 40001, kParseFailure + saved.error().message());
      } else {
        log_.Error("保存文件失败", {F("name", name), logging::Err(saved.error())});
        response::ErrorResponse(c, 500, 50001, "保存文件失败: " + saved.error().message());
      }
      // Parts saved earlier in this request stay in the store.
      return;
    }
    files.push_back(ToJson(*saved));
  }
  if (files.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少 file 字段（multipart/form-data）");
    return;
  }
  response::SuccessResponse(c, Json{{"files", std::move(files)}});
}

void FileLiteHandler::Serve(net::Request& c) {
  if (NoStore(c, store_)) return;
  const std::string id = c.Param("id");
  if (id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少文件 id");
    return;
  }
  // Refuses separators and dot names before the store sees the id; the doubled text matches the
  // message for an id the store doesn't find.
  if (id.find_first_of("/\\") != std::string::npos || id == "." || id == "..") {
    response::ErrorResponse(c, 404, 40001, "文件不存在: 文件不存在: " + id);
    return;
  }
  auto found = store_->Locate(c.Context(), id);
  if (!found) {
    response::ErrorResponse(c, 404, 40001, "文件不存在: " + found.error().message());
    return;
  }
  auto file = OpenedFile::Open(found->path);
  if (!file) {
    response::ErrorResponse(c, 404, 40001, "文件不存在: 读取文件失败: " + file.error().message());
    return;
  }
  StreamFileBody(c, *file, found->mime_type);
}

void FileLiteHandler::StartFileCleanupTicker() {
  if (!store_) return;
  std::lock_guard lk(mu_);
  // A set stop_ means a task was started and not yet stopped, so a second call does nothing.
  if (stop_) return;
  auto [ctx, cancel] = WithCancel(runtime_.tasks->context());
  stop_ = cancel;
  log_.Info("文件清理 ticker 已启动", {logging::Field::Dur("interval", fileCleanupInterval),
                                       logging::Field::Dur("max_age", fileMaxAge), F("root", store_->Root())});
  auto started = runtime_.tasks->Go(
      "file-cleanup", [store = store_, clock = runtime_.clock, log = log_, ctx = ctx](const Context&) {
        for (;;) {
          // The root is asked afresh each time: a moved sandbox is followed.
          cleanupOldFiles(store->Root(), clock->Now(), log);
          // A true result means ctx was cancelled, which ends the loop without waiting out the
          // interval.
          if (clock->Sleep(ctx, fileCleanupInterval)) break;
        }
        log.Info("文件清理 ticker 已停止");
      });
  if (!started) {
    log_.Warn("文件清理 ticker 启动失败", {logging::Err(started.error())});
    // Cleared so that a later call can try again instead of taking the task as running.
    stop_ = nullptr;
    cancel();
  }
}

void FileLiteHandler::StopFileCleanupTicker() {
  std::lock_guard lk(mu_);
  if (!stop_) return;
  stop_();
  // Clearing it at once allows a new start even before the old task has returned.
  stop_ = nullptr;
}

std::shared_ptr<FileLiteHandler> NewFileLiteHandler(std::shared_ptr<persistence::DiskFileStore> store,
                                                    int64_t maxSize, const edition::Features& features,
                                                    logging::Logger log, FileCleanupRuntime runtime) {
  int64_t limit = defaultMaxUploadSize;
  if (maxSize > 0) {
    limit = maxSize;
  } else if (features.MaxUploadMB > 0) {
    limit = features.MaxUploadMB * kMiB;
  }
  const int64_t ws = features.MaxWorkspaceMB > 0 ? features.MaxWorkspaceMB * kMiB : 0;
  return std::make_shared<FileLiteHandler>(std::move(store), limit, ws, std::move(log), runtime);
}

}  // namespace tovarin::tools
