#include "foundation/persistence/sandbox_resolve.hpp"

#include <cerrno>
#include <cstddef>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "platform/files.hpp"

namespace tovarin::persistence {
namespace {

using detail::CleanPath;

// Folder prefixes the model tends to repeat in front of sandbox paths, tried
// in this order (the longer forms first, so one pass removes them whole).
constexpr std::string_view kRedundantPrefixes[] = {
    "tests/system/work_b0/data/files",
    "tests/system/work_b0",
    "data/files",
    "files",
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Steps 2 to 5 of the resolution: separators, a leading "./", one trailing
// "/", and the redundant prefixes, removed until none is left.
std::string Normalise(std::string_view rel) {
  std::string path = ReplaceAll(rel, "\\", "/");
  if (path.size() >= 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  if (!path.empty() && path.back() == '/') path.pop_back();
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view prefix : kRedundantPrefixes) {
      if (path == prefix) {
        path = ".";
        changed = true;
        break;
      }
      if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/') {
        path.erase(0, prefix.size() + 1);
        changed = true;
        break;
      }
    }
  }
  return path;
}

}  // namespace

namespace detail {

// Component by component, as the system's own link walk does: ".." backs up
// over the already resolved part, a link's text replaces the link (from the
// top for an absolute link, in place of the last element for a relative
// one), and the result is cleaned.
Result<std::string> EvalSymlinks(std::string_view input) {
  if (input.find('\0') != std::string_view::npos) return Fail("invalid argument");
  std::string path(input);
  ptrdiff_t vol_len = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string vol = path.substr(0, static_cast<size_t>(vol_len));
  std::string dest = vol;
  // Index of the last "/" of dest at or after the volume; below vol_len when none.
  auto last_slash = [&]() {
    ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
    while (r >= vol_len && dest[static_cast<size_t>(r)] != '/') --r;
    return r;
  };
  int links = 0;
  for (size_t start = static_cast<size_t>(vol_len), end = start; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    const std::string elem = path.substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      const ptrdiff_t r = last_slash();
      if (r < vol_len || dest.substr(static_cast<size_t>(r) + 1) == "..") {
        // Nothing left to back up over, or a ".." that had to stay: keep this one too.
        if (static_cast<ptrdiff_t>(dest.size()) > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += elem;
    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return Fail(Errorf("lstat {}: {}", dest, SysErrorText(errno)));
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Fail(Errorf("lstat {}: not a directory", dest));
      continue;
    }
    if (++links > 255) return Fail("EvalSymlinks: too many links");
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
    if (n < 0) return Fail(Errorf("readlink {}: {}", dest, SysErrorText(errno)));
    link.resize(static_cast<size_t>(n));
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      // An absolute link starts the walk again from the top.
      dest = vol = "/";
      vol_len = 1;
      end = 1;
    } else {
      // A relative link replaces the last element of dest.
      const ptrdiff_t r = last_slash();
      if (r < vol_len) {
        dest = vol;
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      end = 0;
    }
  }
  return CleanPath(dest);
}

}  // namespace detail

Result<std::string> resolveSandboxPath(std::string_view rel) {
  return ResolveSandboxPathUnder(Getenv(kFileRootEnv), rel);
}

Result<std::string> ResolveSandboxPathUnder(std::string_view root, std::string_view rel) {
  if (root.empty()) return Fail("file tools disabled: TOVARIN_MCP_FILE_ROOT not set");
  // A NUL byte would end the path the system opens before the path checked here.
  if (rel.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("路径非法：相对路径 {} 含 NUL 字节（请使用沙箱根目录下的相对路径）", GoQuote(rel)));
  }
  const std::string path = Normalise(rel);
  const std::string clean_root = CleanPath(root);
  // Joined, never absolute on its own: "/etc/x" and "C:/x" become folders under the root.
  const std::string target = CleanPath(clean_root + "/" + path);
  auto [resolved, resolved_root] = resolveExistingThenSymlink(target, clean_root);
  if (!isPathWithin(resolved, resolved_root)) {
    return Fail(
        fmt::format("路径越界：相对路径 {} 被解析为 \"{}\"，超出沙箱根目录 \"{}\"（请使用沙箱根目录下的相对路径）",
                    GoQuote(path), resolved, resolved_root));
  }
  return resolved;
}

std::pair<std::string, std::string> resolveExistingThenSymlink(std::string_view target, std::string_view root) {
  const std::string clean_root = CleanPath(root);
  std::string resolved_root = detail::EvalSymlinks(clean_root).value_or(clean_root);

  std::string cur = CleanPath(target);
  std::vector<std::string> missing;  // in path order
  while (!Exists(cur)) {
    // The parent of a cleaned path: "a" -> ".", "/a" -> "/", "/" -> "/", "." -> ".".
    std::string parent = CleanPath(platform::ParentDir(cur));
    if (parent == cur) break;
    missing.insert(missing.begin(), platform::BaseName(cur));
    cur = std::move(parent);
  }
  std::string out = detail::EvalSymlinks(cur).value_or(cur);
  for (const auto& elem : missing) out += "/" + elem;
  return {CleanPath(out), std::move(resolved_root)};
}

bool isPathWithin(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path);
  std::string r = CleanPath(root);
  if (p == r) return true;
  if (r.back() != '/') r += '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

bool isWindowsReservedName(std::string_view /*name*/) { return false; }

}  // namespace tovarin::persistence
