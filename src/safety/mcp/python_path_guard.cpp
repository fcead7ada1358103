/*
 * Produces the Python prologue that checks a script's path arguments at run time. The fixed
 * template has one slot for the root folder: the builders clean the folder, turn it into a Python
 * literal and substitute it. In the script, the prologue first works out the allowed folders, then
 * replaces the file functions with wrappers that check their paths before calling the originals.
 * It therefore has to run before any of the script's own code.
 */
#include "safety/mcp/python_path_guard.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/text.hpp"
#include "safety/mcp/safety_bridge.hpp"

namespace tovarin::safety::mcp {
namespace {

// The placeholder is replaced by the root literal wherever it occurs.
constexpr std::string_view kRootPlaceholder = "__TOVARIN_SANDBOX_ROOT__";

// lstat and readlink are saved before os is patched; through the wrapped versions _tv_norm would
// call _tv_check and recurse without end. Relative paths are joined to the current folder at call
// time, and up to 40 links at the full path are followed. A path that cannot be normalised becomes
// "" and is refused, while None and integers (file descriptors) pass. The prefix test adds a
// separator, so root "/srv/a" admits "/srv/a/x" but not "/srv/ab".
constexpr std::string_view kGuardTemplate =
    R"PY(# === Tovarin runtime sandbox path guard (R11-FIX-04, auto-injected) ===
import os as _tv_os, io as _tv_io, builtins as _tv_bi, sys as _tv_sys, stat as _tv_statmod, tempfile as _tv_tf
_tv_lstat = _tv_os.lstat
_tv_readlink = _tv_os.readlink

def _tv_norm(p):
    try:
        s = p if isinstance(p, str) else _tv_os.fsdecode(_tv_os.fspath(p))
    except Exception:
        return ""
    if not s:
        return ""
    try:
        s = _tv_os.path.normpath(_tv_os.path.join(_tv_os.getcwd(), s))
    except Exception:
        return ""
    for _tv_hop in range(40):
        try:
            if not _tv_statmod.S_ISLNK(_tv_lstat(s).st_mode):
                break
            t = _tv_readlink(s)
        except Exception:
            break
        if _tv_os.path.isabs(t):
            s = _tv_os.path.normpath(t)
        else:
            s = _tv_os.path.normpath(_tv_os.path.join(_tv_os.path.dirname(s), t))
    if _tv_os.name == "nt":
        s = s.lower()
    return s

def _tv_forms(p):
    # A folder counts both as written and with a link at its full path
    # followed, so that a working folder reached through a link still holds
    # its own files.
    out = []
    if p:
        plain = _tv_os.path.normpath(p)
        out.append(plain.lower() if _tv_os.name == "nt" else plain)
        n = _tv_norm(p)
        if n:
            out.append(n)
    return out

_tv_root = __TOVARIN_SANDBOX_ROOT__
try:
    _tv_tmp = _tv_tf.gettempdir()
except Exception:
    _tv_tmp = ""
_tv_allowed_dirs = _tv_forms(_tv_root)
for _tv_extra in (_tv_sys.prefix, _tv_sys.base_prefix, _tv_tmp):
    _tv_allowed_dirs.extend(_tv_forms(_tv_extra))
_tv_allowed_dirs = tuple(d for d in _tv_allowed_dirs if d)

def _tv_allowed(n):
    for d in _tv_allowed_dirs:
        if n == d or n.startswith(d.rstrip(_tv_os.sep) + _tv_os.sep):
            return True
    return False

def _tv_check(p):
    if p is None or isinstance(p, int):
        return
    n = _tv_norm(p)
    if not n or not _tv_allowed(n):
        raise PermissionError("TOVARIN_SANDBOX_VIOLATION: path outside sandbox root: %r" % (p,))

def _tv_wrap(fn, count):
    def _tv_guarded(*args, **kwargs):
        for a in args[:count]:
            _tv_check(a)
        return fn(*args, **kwargs)
    _tv_guarded.__name__ = getattr(fn, "__name__", "_tv_guarded")
    _tv_guarded.__doc__ = getattr(fn, "__doc__", None)
    return _tv_guarded

for _tv_name, _tv_n in (
        ("open", 1), ("stat", 1), ("lstat", 1), ("listdir", 1), ("scandir", 1), ("readlink", 1),
        ("mkdir", 1), ("makedirs", 1), ("rmdir", 1), ("removedirs", 1), ("unlink", 1), ("remove", 1),
        ("rename", 2), ("replace", 2), ("link", 2), ("symlink", 2),
        ("truncate", 1), ("utime", 1), ("chmod", 1), ("chown", 1), ("chdir", 1)):
    if hasattr(_tv_os, _tv_name):
        setattr(_tv_os, _tv_name, _tv_wrap(getattr(_tv_os, _tv_name), _tv_n))

_tv_orig_open = _tv_bi.open
def _tv_open(file, *args, **kwargs):
    _tv_check(file)
    return _tv_orig_open(file, *args, **kwargs)
_tv_bi.open = _tv_open
_tv_io.open = _tv_open

_tv_orig_walk = _tv_os.walk
def _tv_walk(top, *args, **kwargs):
    _tv_check(top)
    return _tv_orig_walk(top, *args, **kwargs)
_tv_os.walk = _tv_walk

try:
    import importlib as _tv_importlib
    _tv_orig_reload = _tv_importlib.reload
    _tv_critical = frozenset(("os", "io", "builtins", "sys", "stat", "tempfile", "importlib"))
    def _tv_reload(module):
        if getattr(module, "__name__", None) in _tv_critical:
            raise PermissionError("TOVARIN_SANDBOX_VIOLATION: reload of sandbox-critical module: %r" % (module,))
        return _tv_orig_reload(module)
    _tv_importlib.reload = _tv_reload
except Exception:
    pass

del _tv_name, _tv_n, _tv_extra, _tv_tmp
# === end sandbox path guard ===
)PY";

bool IsPrintable(char32_t r) {
  // The plain space must be accepted before the category test, which rejects all space separators,
  // such as U+3000.
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  // Unassigned characters depend on the Unicode tables of the linked utf8proc. A different answer
  // changes only the spelling, since Python reads the escape and the character itself as the same
  // string.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN: return false;
    default: return true;
  }
}

}  // namespace

std::string PythonPathLiteral(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size();) {
    const size_t start = i;
    // DecodeRune moves i past the character, so the loop has no increment and each continue below
    // is enough to go on.
    const char32_t r = DecodeRune(path, i);
    if (r == 0xFFFD && i - start == 1 && static_cast<unsigned char>(path[start]) >= 0x80) {
      // A byte that is not UTF-8: the surrogate that stands for it in a
      // Python path string.
      out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(path[start]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      // A bare backslash would join the next letter into an escape: a folder named "a\new" would
      // reach Python with a line break in it.
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (IsPrintable(r)) {
      out.append(path.substr(start, i - start));
    } else if (r < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    }
  }
  out += '"';
  return out;
}

std::string BuildPythonSandboxGuard(std::string_view root) {
  // The literal brings its own quotes, so the template has none around the placeholder. An empty
  // root skips the cleaning and becomes "", for which _tv_forms adds no folder; the interpreter's
  // folders remain allowed.
  return ReplaceAll(kGuardTemplate, kRootPlaceholder,
                    PythonPathLiteral(root.empty() ? std::string() : detail::CleanPosix(root)));
}

std::string BuildPythonSandboxGuardForCWD(std::string_view working_folder) {
  // No working folder means no prologue at all, unlike BuildPythonSandboxGuard, which still
  // returns one for an empty root.
  if (working_folder.empty()) return std::string();
  return BuildPythonSandboxGuard(working_folder);
}

}  // namespace tovarin::safety::mcp
