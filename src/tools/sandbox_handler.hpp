// The sandbox folder from the page: where it is and moving it, a tree of its
// contents, and downloading, deleting and uploading files and making
// folders in it. Every path a request names is relative to the sandbox root
// and resolved by the sandbox resolver, which refuses paths that leave it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "foundation/persistence/filestore.hpp"
#include "net/request.hpp"
#include "tools/file_lite_handler.hpp"

namespace tovarin::tools {

struct SandboxConfigResp {
  static constexpr std::string_view kRecordName = "SandboxConfigResp";
  std::string root;
  bool exists = false;
  int64_t file_count = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Root", "root", r.root);
    v("Exists", "exists", r.exists);
    v("FileCount", "file_count", r.file_count);
  }
};

struct SandboxUpdateReq {
  static constexpr std::string_view kRecordName = "SandboxUpdateReq";
  std::string root;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Root", "root", r.root);
  }
};

struct SandboxUpdateResp {
  static constexpr std::string_view kRecordName = "SandboxUpdateResp";
  std::string root;
  std::string previous_root;
  bool migrated = false;
  std::string warning;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Root", "root", r.root);
    v("PreviousRoot", "previous_root", r.previous_root);
    v("Migrated", "migrated", r.migrated);
    v("Warning", "warning,omitempty", r.warning);
  }
};

struct TreeNode {
  static constexpr std::string_view kRecordName = "TreeNode";
  std::string name;
  std::string path;
  std::string type;  // "dir" or "file"
  int64_t size = 0;
  std::vector<TreeNode> children;
  int64_t modified_at = 0;  // Unix seconds
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Path", "path", r.path);
    v("Type", "type", r.type);
    v("Size", "size,omitempty", r.size);
    v("Children", "children,omitempty", r.children);
    v("ModifiedAt", "modified_at,omitempty", r.modified_at);
  }
};

struct TreeResp {
  static constexpr std::string_view kRecordName = "TreeResp";
  std::string root;
  TreeNode tree;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Root", "root", r.root);
    v("Tree", "tree", r.tree);
  }
};

struct DeleteFileReq {
  static constexpr std::string_view kRecordName = "DeleteFileReq";
  std::string path;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Path", "path", r.path);
  }
};

struct CreateDirReq {
  static constexpr std::string_view kRecordName = "CreateDirReq";
  std::string path;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Path", "path", r.path);
  }
};

struct uploadResp {
  static constexpr std::string_view kRecordName = "uploadResp";
  std::string name;
  std::string path;
  int64_t size = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Path", "path", r.path);
    v("Size", "size", r.size);
  }
};

// Folders that may never become the sandbox root, in test order.
const std::vector<std::string>& systemDirBlacklist();
// Whether abs is blocked or lies below it (letter case ignored).
bool isSystemDir(std::string_view abs, std::string_view blocked);
// Whether abs is root or lies below it (lexically, both cleaned).
bool isPathInside(std::string_view abs, std::string_view root);

// Folders holding the backend's own secrets (the data folder with the
// database, the master key and the token secret; the instance home), which
// a sandbox root may neither be nor contain, and the program's own folder
// for the install-folder warning.
struct SandboxGuards {
  std::vector<std::string> protected_dirs;
  std::optional<std::string> exe_dir;  // nullopt: unknown, no warning
};
// The running backend's: "data" under the working directory, the instance
// home, and the folder of /proc/self/exe.
SandboxGuards DefaultSandboxGuards();

class SandboxHandler {
 public:
  SandboxHandler(std::shared_ptr<persistence::DiskFileStore> store, std::shared_ptr<FileTickerController> file_ctl,
                 int64_t max_upload_mb, logging::Logger log, SandboxGuards guards);

  void GetConfig(net::Request& c);
  void UpdateConfig(net::Request& c);
  void GetTree(net::Request& c);
  void DownloadFile(net::Request& c);
  void DeleteFile(net::Request& c);
  void CreateDir(net::Request& c);
  void UploadFile(net::Request& c);

  int64_t maxUploadBytes() const { return maxUpload_; }

 private:
  bool NoStore(net::Request& c) const;
  Result<std::string> resolveSandboxPath(std::string_view rel) const;
  // The resolved path in the form "/docs/a.txt" ("/" for the root).
  std::string relativeForm(const std::string& abs) const;
  TreeNode buildTreeNode(const std::string& abs, int64_t depth) const;

  std::shared_ptr<persistence::DiskFileStore> fileStore_;
  std::shared_ptr<FileTickerController> fileCtl_;
  logging::Logger log_;
  int64_t maxUpload_;
  SandboxGuards guards_;
};

std::shared_ptr<SandboxHandler> NewSandboxHandler(std::shared_ptr<persistence::DiskFileStore> store,
                                                  std::shared_ptr<FileTickerController> file_ctl, int64_t max_upload_mb,
                                                  logging::Logger log, SandboxGuards guards = DefaultSandboxGuards());

}  // namespace tovarin::tools
