#include "tools/sandbox_handler.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "foundation/response/response.hpp"
#include "net/http.hpp"
#include "net/multipart.hpp"
#include "platform/files.hpp"
#include "tools/file_transfer.hpp"

namespace tovarin::tools {
namespace {

using logging::F;
using persistence::detail::CleanPath;

constexpr int64_t kMiB = 1 << 20;
constexpr const char* kProbeFile = ".tovarin_write_test";
const std::string kParseFailure = "multipart 解析失败（可能超过大小限制）: ";

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  const std::string cwd = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
  return CleanPath(cwd + "/" + path);
}

// The path with its links resolved as far as it exists.
std::string RealForm(const std::string& abs) { return persistence::resolveExistingThenSymlink(abs, "/").first; }

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a JSON body into a record; answers 400 and false on failure.
template <class T>
bool ReadBody(net::Request& c, T& out) {
  auto json = c.ShouldBindJSON(1 << 20);
  Result<T> parsed = json ? FromJson<T>(*json) : Result<T>(Fail(json.error()));
  if (!parsed) {
    response::ErrorResponse(c, 400, 40001, "请求体解析失败: " + parsed.error().message());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace

const std::vector<std::string>& systemDirBlacklist() {
  static const std::vector<std::string> list = {
      "C:\\Windows", "C:\\Windows\\System32", "C:\\Program Files", "C:\\Program Files (x86)",
      "/etc",        "/usr",                  "/bin",             "/sbin",
      "/boot"};
  return list;
}

bool isSystemDir(std::string_view abs, std::string_view blocked) {
  const std::string a = ToLower(CleanPath(abs));
  const std::string b = ToLower(CleanPath(blocked));
  if (a == b) return true;
  return a.size() > b.size() && HasPrefix(a, b) && (a[b.size()] == '/' || a[b.size()] == '\\');
}

bool isPathInside(std::string_view abs, std::string_view root) {
  return persistence::isPathWithin(abs, root);
}

SandboxGuards DefaultSandboxGuards() {
  SandboxGuards g;
  g.protected_dirs = {Absolute("data"), Absolute(persistence::sandboxHomeDir())};
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) g.exe_dir = platform::ParentDir(std::string(buf, static_cast<size_t>(n)));
  return g;
}

SandboxHandler::SandboxHandler(std::shared_ptr<persistence::DiskFileStore> store,
                               std::shared_ptr<FileTickerController> file_ctl, int64_t max_upload_mb,
                               logging::Logger log, SandboxGuards guards)
    : fileStore_(std::move(store)),
      fileCtl_(std::move(file_ctl)),
      log_(std::move(log)),
      maxUpload_(max_upload_mb > 0 ? max_upload_mb * kMiB : 20 * kMiB),
      guards_(std::move(guards)) {}

bool SandboxHandler::NoStore(net::Request& c) const {
  if (fileStore_) return false;
  response::ErrorResponse(c, 503, 50001, "文件存储未配置");
  return true;
}

Result<std::string> SandboxHandler::resolveSandboxPath(std::string_view rel) const {
  return persistence::ResolveSandboxPathUnder(fileStore_->Root(), rel);
}

std::string SandboxHandler::relativeForm(const std::string& abs) const {
  const std::string root = fileStore_->Root();
  std::string rest = abs;
  // Resolved paths begin with the root's real form; the root as configured
  // may still hold a link.
  for (const std::string& prefix : {persistence::resolveExistingThenSymlink(root, root).second, root}) {
    if (!prefix.empty() && HasPrefix(abs, prefix)) {
      rest = abs.substr(prefix.size());
      break;
    }
  }
  rest = ReplaceAll(rest, "\\", "/");
  return rest.empty() ? "/" : rest;
}

void SandboxHandler::GetConfig(net::Request& c) {
  if (NoStore(c)) return;
  SandboxConfigResp resp;
  resp.root = fileStore_->Root();
  resp.exists = IsDir(resp.root);
  if (resp.exists) {
    if (auto names = platform::FolderNames(resp.root)) {
      for (const auto& name : *names) {
        struct stat st {};
        if (::lstat((resp.root + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ++resp.file_count;
      }
    }
  }
  response::SuccessResponse(c, ToJson(resp));
}

void SandboxHandler::UpdateConfig(net::Request& c) {
  if (NoStore(c)) return;
  SandboxUpdateReq req;
  if (!ReadBody(c, req)) return;
  const std::string raw = TrimSpace(req.root);
  if (raw.empty()) {
    response::ErrorResponse(c, 400, 40001, "root 路径不能为空");
    return;
  }
  if (raw[0] != '/') {
    response::ErrorResponse(c, 400, 40001, fmt::format("请输入绝对路径（含盘符，如 D:\\Tovarin），收到: {}", GoQuote(raw)));
    return;
  }
  const std::string abs = CleanPath(raw);
  for (const auto& blocked : systemDirBlacklist()) {
    if (isSystemDir(abs, blocked)) {
      response::ErrorResponse(c, 403, 40300, fmt::format("禁止使用系统目录作为沙箱根: {}", blocked));
      return;
    }
  }
  // The tools may run anything inside the root: a root that is "/" or holds
  // the backend's own data would hand them its keys and database.
  const std::string real = RealForm(abs);
  if (abs == "/" || real == "/") {
    response::ErrorResponse(c, 403, 40300, "禁止使用系统目录作为沙箱根: /");
    return;
  }
  for (const auto& dir : guards_.protected_dirs) {
    if (dir.empty()) continue;
    if (isPathInside(dir, abs) || isPathInside(RealForm(dir), real)) {
      response::ErrorResponse(c, 403, 40300, fmt::format("禁止使用系统目录作为沙箱根: {}", dir));
      return;
    }
  }
  if (auto made = platform::MkdirAll(abs, 0755); !made) {
    response::ErrorResponse(c, 500, 50001, "创建目录失败: " + made.error().message());
    return;
  }
  const std::string probe = abs + "/" + kProbeFile;
  {
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    Status wrote = fd < 0 ? Status(Fail(platform::OsError("open", probe, errno)))
                          : platform::WriteAll(fd, "test", probe);
    if (fd >= 0) ::close(fd);
    if (!wrote) {
      response::ErrorResponse(c, 403, 40300, "目录不可写: " + wrote.error().message());
      return;
    }
    ::unlink(probe.c_str());
  }
  const std::string previous = fileStore_->Root();
  if (fileCtl_) fileCtl_->StopFileCleanupTicker();
  if (auto st = fileStore_->SetRoot(abs); !st) {
    if (fileCtl_) fileCtl_->StartFileCleanupTicker();
    log_.Error("沙箱根路径切换失败（已回滚）", {F("root", abs), logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50001, "切换失败（未生效，已回滚）: " + st.error().message());
    return;
  }
  if (fileCtl_) fileCtl_->StartFileCleanupTicker();

  SandboxUpdateResp resp;
  resp.root = abs;
  resp.previous_root = previous;
  if (guards_.exe_dir && isPathInside(abs, *guards_.exe_dir)) {
    resp.warning = "新沙箱目录位于程序安装目录内（" + *guards_.exe_dir +
                   "），程序更新或卸载时可能被清理，建议选择安装目录以外的位置（如 D:\\Tovarin）";
  }
  log_.Info("沙箱根路径已切换", {F("previous", previous), F("new", abs)});
  if (!resp.warning.empty()) log_.Warn("沙箱根路径位于安装目录内", {F("new", abs)});
  response::SuccessResponse(c, ToJson(resp));
}

TreeNode SandboxHandler::buildTreeNode(const std::string& abs, int64_t depth) const {
  TreeNode node;
  const std::string root = fileStore_->Root();
  node.name = platform::BaseName(abs);
  if (node.name.empty() || node.name == root) node.name = platform::BaseName(root);
  node.path = relativeForm(abs);
  node.type = "dir";
  auto names = platform::FolderNames(abs, platform::FolderLink::kRefuse);
  if (!names) return node;
  struct Entry {
    std::string name;
    bool dir = false;
    bool has_info = false;
    struct stat st {};
  };
  std::vector<Entry> entries;
  for (const auto& name : *names) {
    if (HasPrefix(name, ".")) continue;
    Entry e;
    e.name = name;
    e.has_info = ::lstat((abs + "/" + name).c_str(), &e.st) == 0;
    e.dir = e.has_info && S_ISDIR(e.st.st_mode);
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  for (const auto& e : entries) {
    const std::string child = abs + "/" + e.name;
    if (e.dir) {
      TreeNode sub;
      if (depth > 0) {
        sub = buildTreeNode(child, depth - 1);
      } else {
        sub.path = relativeForm(child);
        sub.type = "dir";
      }
      sub.name = e.name;
      node.children.push_back(std::move(sub));
      continue;
    }
    TreeNode f;
    f.name = e.name;
    f.path = relativeForm(child);
    f.type = "file";
    if (e.has_info) {
      f.size = static_cast<int64_t>(e.st.st_size);
      f.modified_at = static_cast<int64_t>(e.st.st_mtim.tv_sec);
    }
    node.children.push_back(std::move(f));
  }
  return node;
}

void SandboxHandler::GetTree(net::Request& c) {
  if (NoStore(c)) return;
  const std::string path = c.DefaultQuery("path", "/");
  int64_t depth = 2;
  {
    // Digits at the start of the text, as a decimal number.
    const std::string text = c.Query("depth");
    size_t end = 0;
    if (end < text.size() && (text[0] == '-' || text[0] == '+')) ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (auto n = ParseInt(std::string_view(text).substr(0, end)); n && *n >= 0) depth = *n;
  }
  auto abs = resolveSandboxPath(path);
  if (!abs) {
    response::ErrorResponse(c, 400, 40001, "路径逃逸或非法: " + abs.error().message());
    return;
  }
  if (!IsDir(*abs)) {
    response::ErrorResponse(c, 404, 40400, "目录不存在");
    return;
  }
  TreeResp resp;
  resp.root = fileStore_->Root();
  resp.tree = buildTreeNode(*abs, depth);
  response::SuccessResponse(c, ToJson(resp));
}

void SandboxHandler::DownloadFile(net::Request& c) {
  if (NoStore(c)) return;
  const std::string path = c.Query("path");
  if (path.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少 path 参数");
    return;
  }
  auto abs = resolveSandboxPath(path);
  if (!abs) {
    response::ErrorResponse(c, 400, 40001, "路径逃逸或非法: " + abs.error().message());
    return;
  }
  int err = 0;
  auto file = OpenedFile::Open(*abs, &err);
  if (!file) {
    if (err == ENOENT) {
      response::ErrorResponse(c, 404, 40400, "文件不存在");
    } else {
      response::ErrorResponse(c, 500, 50001, "读取文件失败: " + file.error().message());
    }
    return;
  }
  const size_t sep = abs->find_last_of("/\\");
  const std::string base = sep == std::string::npos ? *abs : abs->substr(sep + 1);
  const size_t dot = base.rfind('.');
  StreamFileBody(c, *file, persistence::mimeTypeByExt(dot == std::string::npos ? "" : base.substr(dot)));
}

void SandboxHandler::DeleteFile(net::Request& c) {
  if (NoStore(c)) return;
  DeleteFileReq req;
  if (!ReadBody(c, req)) return;
  if (req.path.empty()) {
    response::ErrorResponse(c, 400, 40001, "path 不能为空");
    return;
  }
  auto abs = resolveSandboxPath(req.path);
  if (!abs) {
    response::ErrorResponse(c, 400, 40001, "路径逃逸或非法: " + abs.error().message());
    return;
  }
  if (c.Query("recursive") == "true") {
    std::error_code ec;
    std::filesystem::remove_all(*abs, ec);  // links are removed, never followed
    if (ec) {
      response::ErrorResponse(c, 500, 50001, "递归删除失败: " + platform::OsError("unlinkat", *abs, ec.value()).message());
      return;
    }
  } else {
    struct stat st {};
    if (::lstat(abs->c_str(), &st) == 0) {
      const int rc = S_ISDIR(st.st_mode) ? ::rmdir(abs->c_str()) : ::unlink(abs->c_str());
      if (rc != 0 && errno != ENOENT) {
        response::ErrorResponse(c, 500, 50001, "删除失败: " + platform::OsError("remove", *abs, errno).message());
        return;
      }
    }
  }
  response::SuccessResponse(c, Json{{"deleted", true}, {"path", req.path}});
}

void SandboxHandler::CreateDir(net::Request& c) {
  if (NoStore(c)) return;
  CreateDirReq req;
  if (!ReadBody(c, req)) return;
  if (req.path.empty()) {
    response::ErrorResponse(c, 400, 40001, "path 不能为空");
    return;
  }
  auto abs = resolveSandboxPath(req.path);
  if (!abs) {
    response::ErrorResponse(c, 400, 40001, "路径逃逸或非法: " + abs.error().message());
    return;
  }
  if (auto made = platform::MkdirAll(*abs, 0755); !made) {
    response::ErrorResponse(c, 500, 50001, "创建目录失败: " + made.error().message());
    return;
  }
  response::SuccessResponse(c, Json{{"created", true}, {"path", req.path}});
}

void SandboxHandler::UploadFile(net::Request& c) {
  if (NoStore(c)) return;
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
  // The target folder may be named after the files in the body: the files
  // stream first into a staging folder inside the sandbox (the clean-up
  // task ages out what a crash leaves there) and move into place once the
  // whole body is read.
  const std::string root = persistence::resolveExistingThenSymlink(fileStore_->Root(), fileStore_->Root()).second;
  const std::string staging = root + "/.tovarin_tmp/upload-" + RandomHex(8);
  struct Staged {
    std::string name;
    std::string tmp;
    int64_t size = 0;
  };
  std::vector<Staged> staged;
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{staging};

  net::MultipartReader reader([&c](char* buf, size_t n) { return c.ReadBodySome(buf, n); }, boundary);
  std::string target_field;
  bool staging_made = false;
  for (;;) {
    auto part = reader.NextPart();
    if (!part) {
      response::ErrorResponse(c, 413, 40001, kParseFailure + part.error().message());
      return;
    }
    if (!*part) break;
    if ((*part)->filename.empty()) {
      if ((*part)->name == "path" && target_field.empty()) {
        auto value = reader.ReadPartAll(1 << 20);
        if (!value) {
          response::ErrorResponse(c, 413, 40001, kParseFailure + value.error().message());
          return;
        }
        target_field = *value;
      }
      continue;
    }
    if ((*part)->name != "file") continue;
    const std::string name = uploadFileName((*part)->filename);
    if (!staging_made) {
      if (auto made = platform::MkdirAll(staging, 0700); !made) {
        log_.Error("创建文件失败", {F("name", name), logging::Err(made.error())});
        response::ErrorResponse(c, 500, 50001, "创建文件失败: " + made.error().message());
        return;
      }
      staging_made = true;
    }
    Staged s;
    s.name = name;
    auto streamed = StreamPartToTemp(reader, staging, maxUpload_, &s.tmp);
    switch (streamed.failure) {
      case PartFailure::kNone: break;
      case PartFailure::kTooLarge:
        response::ErrorResponse(c, 413, 40001, fmt::format("文件 {} 超过单文件上限 {} 字节", name, maxUpload_));
        return;
      case PartFailure::kRead:
        response::ErrorResponse(c, 500, 50001, "读取上传文件失败: " + streamed.error.message());
        return;
      case PartFailure::kCreate:
        log_.Error("创建文件失败", {F("name", name), logging::Err(streamed.error)});
        response::ErrorResponse(c, 500, 50001, "创建文件失败: " + streamed.error.message());
        return;
      case PartFailure::kWrite:
        response::ErrorResponse(c, 500, 50001, "写入文件失败: " + streamed.error.message());
        return;
    }
    s.size = streamed.size;
    staged.push_back(std::move(s));
  }
  if (staged.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少 file 字段（multipart/form-data）");
    return;
  }
  const std::string target_rel = TrimSpace(target_field);
  auto target = resolveSandboxPath(target_rel);
  if (!target) {
    response::ErrorResponse(c, 400, 40001, "path 参数非法: " + target.error().message());
    return;
  }
  if (!target_rel.empty()) {
    if (auto made = platform::MkdirAll(*target, 0755); !made) {
      response::ErrorResponse(c, 500, 50001, "创建子目录失败: " + made.error().message());
      return;
    }
  }
  Json files = Json::array();
  for (const auto& s : staged) {
    const std::string dest = *target + "/" + s.name;
    // The rename replaces whatever the name held, a link included, so a
    // link planted at the name never redirects the write.
    const bool bad_name = s.name.empty() || s.name == "." || s.name == "..";
    if (bad_name || ::chmod(s.tmp.c_str(), 0644) != 0 || ::rename(s.tmp.c_str(), dest.c_str()) != 0) {
      const Error err = platform::OsError("open", dest, bad_name ? EISDIR : errno);
      log_.Error("创建文件失败", {F("name", s.name), logging::Err(err)});
      response::ErrorResponse(c, 500, 50001, "创建文件失败: " + err.message());
      return;
    }
    files.push_back(ToJson(uploadResp{s.name, relativeForm(dest), s.size}));
  }
  response::SuccessResponse(c, Json{{"files", std::move(files)}});
}

std::shared_ptr<SandboxHandler> NewSandboxHandler(std::shared_ptr<persistence::DiskFileStore> store,
                                                  std::shared_ptr<FileTickerController> file_ctl, int64_t max_upload_mb,
                                                  logging::Logger log, SandboxGuards guards) {
  return std::make_shared<SandboxHandler>(std::move(store), std::move(file_ctl), max_upload_mb, std::move(log),
                                          std::move(guards));
}

}  // namespace tovarin::tools
