/*
 * Keeps each file directly in the root under a fresh UUID plus the extension of its original name,
 * so the folder itself is the index: a look-up lists names that start with the id and a dot, then
 * tries the bare id. Get reads what Locate finds, and Delete removes every candidate. Save,
 * SaveStream, Locate and Delete copy the root once at their start, so a SetRoot running meanwhile
 * cannot split one operation over two folders.
 */
#include "foundation/persistence/filestore.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/mime.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "platform/files.hpp"

namespace tovarin::persistence {
namespace {

using detail::JoinPath;

using platform::OsError;

// The extension from the last "." of the last path component, dot included.
std::string ExtOf(std::string_view name) {
  // Cutting at the last separator keeps dots in folder names out: "a.b/c" has no extension,
  // "x/r.tar.gz" gives ".gz". The result holds no separator, so adding it to an id cannot lead out
  // of the root.
  const size_t slash = name.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Ids are plain file names: anything that could leave the root or act as a
// pattern names no stored file.
bool PlainID(std::string_view id) {
  // An empty id would give Matches the prefix ".", which fits every hidden name in the root.
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:*?[") == std::string_view::npos;
}

// Names in root that start with id + ".", in name order.
Result<std::vector<std::string>> Matches(const std::string& root, const std::string& id) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    // A root that is missing or no folder holds no files, so it counts as no match, not as a
    // failure.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Fail(OsError("open", root, errno));
  }
  // The dot is part of the prefix, so id "ab" finds "ab.txt" but not "abc.txt".
  const std::string prefix = id + ".";
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (HasPrefix(n, prefix)) out.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes Locate's choice of the first match repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The system would stop reading a path at a NUL byte and act on a shorter
// name ("a\0b" would reach the file "a"); such a path names no file at all.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

Result<std::string> ReadWhole(const std::string& path) {
  if (HasNul(path)) return Fail(OsError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteWhole(const std::string& path, std::string_view data) {
  if (HasNul(path)) return Fail(OsError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  // write may take fewer bytes than asked, so off marks where the next round goes on.
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(OsError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Fail(OsError("close", path, errno));
  return Ok();
}

}  // namespace

const Error& ErrFileTooLarge() {
  static const Error e = Error::Sentinel("file too large");
  return e;
}

std::string mimeTypeByExt(std::string_view ext) { return MimeTypeByExt(ext); }

std::string DiskFileStore::Root() const {
  std::shared_lock lk(mu_);
  return root_;
}

Result<ports::Attachment> DiskFileStore::Save(const Context&, const std::string& filename, const std::string& mime_type,
                                              std::string_view data) {
  const std::string root = Root();
  const std::string id = NewUUID();
  const std::string path = JoinPath({root, id + ExtOf(filename)});
  if (auto st = WriteWhole(path, data); !st) return Fail(Wrap(st.error(), "写入文件失败"));
  ports::Attachment a;
  a.id = id;
  a.name = filename;
  a.mime_type = mime_type;
  a.size = static_cast<int64_t>(data.size());
  a.url = "/api/v1/files/" + id;
  a.path = path;
  return a;
}

Result<ports::Attachment> DiskFileStore::SaveStream(const Context&, const std::string& filename,
                                                    const std::string& mime_type, const ByteSource& source,
                                                    int64_t limit) {
  const std::string root = Root();
  const std::string id = NewUUID();
  const std::string path = JoinPath({root, id + ExtOf(filename)});
  // The temporary file lies beside its target because rename cannot cross file systems. Its name
  // does not begin with the id, so a look-up by that id cannot find a half-written upload.
  const std::string tmp = JoinPath({root, ".tovarin-upload-" + id});
  if (HasNul(path)) return Fail(Wrap(OsError("open", path, EINVAL), "写入文件失败"));
  // O_EXCL refuses a name that already exists, so the bytes go into a newly made file. Errors from
  // here on name the final path, not the temporary one.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrap(OsError("open", path, errno), "写入文件失败"));
  std::vector<char> buf(256 * 1024);
  int64_t size = 0;
  Status st = Ok();
  for (;;) {
    auto got = source(buf.data(), buf.size());
    if (!got) {
      st = Fail(got.error());
      break;
    }
    if (*got == 0) break;
    // Tested before the write, so nothing past the limit reaches the disk. With limit 10 and size
    // 8, a piece of 2 passes (10 > 10 is false) and a piece of 3 stops the copy. A negative limit
    // switches the test off.
    if (limit >= 0 && size + static_cast<int64_t>(*got) > limit) {
      st = Fail(ErrFileTooLarge());
      break;
    }
    if (auto w = platform::WriteAll(fd, std::string_view(buf.data(), *got), path); !w) {
      st = Fail(Wrap(w.error(), "写入文件失败"));
      break;
    }
    size += static_cast<int64_t>(*got);
  }
  // The file is closed whatever happened, but a close error counts only when nothing failed
  // before, so the first error is the one reported.
  if (::close(fd) != 0 && st) st = Fail(Wrap(OsError("close", path, errno), "写入文件失败"));
  // Renaming comes after a successful close, so the id becomes findable only with its whole
  // content. A failed rename also ends in the unlink below.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(Wrap(OsError("rename", path, errno), "写入文件失败"));
  if (!st) {
    ::unlink(tmp.c_str());
    return Fail(st.error());
  }
  ports::Attachment a;
  a.id = id;
  a.name = filename;
  a.mime_type = mime_type;
  a.size = size;
  a.url = "/api/v1/files/" + id;
  a.path = path;
  return a;
}

Result<StoredFilePath> DiskFileStore::Locate(const Context&, const std::string& id) {
  const std::string root = Root();
  if (!PlainID(id)) return Fail(Errorf("文件不存在: {}", id));
  auto matches = Matches(root, id);
  if (!matches) return Fail(Wrap(matches.error(), "查找文件失败"));
  if (!matches->empty()) {
    const std::string& name = matches->front();
    return StoredFilePath{JoinPath({root, name}), mimeTypeByExt(ExtOf(name))};
  }
  // Save adds nothing to the id when the original name has no dot, so such files lie under the
  // bare id and have no extension to take a type from.
  const std::string path = JoinPath({root, id});
  if (HasNul(path) || ::access(path.c_str(), F_OK) != 0) return Fail(Errorf("文件不存在: {}", id));
  return StoredFilePath{path, "application/octet-stream"};
}

Result<ports::StoredFile> DiskFileStore::Get(const Context& ctx, const std::string& id) {
  TOVARIN_ASSIGN_OR_RETURN(auto found, Locate(ctx, id));
  auto data = ReadWhole(found.path);
  if (!data) {
    // The file named by the bare id reads as missing, as the look-up would.
    if (platform::BaseName(found.path) == id) return Fail(Errorf("文件不存在: {}", id));
    return Fail(Wrap(data.error(), "读取文件失败"));
  }
  return ports::StoredFile{std::move(*data), std::move(found.mime_type)};
}

Status DiskFileStore::Delete(const Context&, const std::string& id) {
  const std::string root = Root();
  // An id that can name no stored file counts as already deleted.
  if (!PlainID(id)) return Ok();
  auto matches = Matches(root, id);
  if (!matches) return Fail(Wrap(matches.error(), "查找文件失败"));
  // Added without checking that it exists: unlink then answers ENOENT, which the loop lets pass.
  matches->push_back(id);
  for (const auto& name : *matches) {
    const std::string path = JoinPath({root, name});
    if (HasNul(path)) return Fail(Wrap(OsError("remove", path, EINVAL), "删除文件失败"));
    // Any other error ends the loop and leaves the later names in place; a repeated call passes
    // over those already gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(OsError("remove", path, errno), "删除文件失败"));
    }
  }
  return Ok();
}

Status DiskFileStore::SetRoot(const std::string& new_root) {
  // Held for the whole change, so two calls cannot mix their steps or restore each other's old
  // values. mu_ is taken only for the swap, so readers do not wait for the file write.
  std::lock_guard set_lk(set_mu_);
  std::string old_root;
  {
    std::unique_lock lk(mu_);
    old_root = root_;
    root_ = new_root;
  }
  // The optional tells an unset variable from an empty one, so the rollback can restore either
  // state.
  const std::optional<std::string> old_env = LookupEnv(kFileRootEnv);
  Setenv(kFileRootEnv, new_root);
  // Comes last because it can fail: then only the root in memory and the variable have to be put
  // back.
  if (auto st = persistRootToHomeFile(new_root); !st) {
    {
      std::unique_lock lk(mu_);
      root_ = old_root;
    }
    if (old_env) {
      Setenv(kFileRootEnv, *old_env);
    } else {
      Unsetenv(kFileRootEnv);
    }
    return Fail(Wrap(st.error(), "持久化沙箱根路径失败"));
  }
  return Ok();
}

std::shared_ptr<DiskFileStore> NewDiskFileStore(std::string root) {
  return std::make_shared<DiskFileStore>(std::move(root));
}

}  // namespace tovarin::persistence
