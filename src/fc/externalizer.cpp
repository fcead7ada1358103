/*
 * Decides what the model sees of a tool output. ProcessResult counts the characters, has persist
 * write an overlong output to disk, and builds a preview from the head and tail positions Chars
 * computes; if storing fails or does not apply, a higher limit decides between leaving the text
 * whole and cutting its middle. Process applies this to fresh tool records, ProcessHistoryMessages
 * to messages already in the conversation. The sandbox root set at start-up is process-wide state
 * behind a mutex and is read only while a configuration is built, so it has to be set before the
 * externalizers that should use it are created.
 */
#include "fc/externalizer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/persistence/sandbox.hpp"

namespace tovarin::fc {
namespace {

namespace fs = std::filesystem;

// The arguments are the path, the total, the head length and the tail length. The opening words
// must keep containing kExternalizedMarker, because the history pass finds finished previews by
// that text and would otherwise store them a second time.
constexpr std::string_view kPreviewMarkerFormat =
    "\n\n... [已外部化到磁盘: {}，原始输出 {} 字符，预览保留前 {} + 尾 {} 字符]\n";
constexpr std::string_view kPreviewHint =
    "... [使用 file 工具读取：action=read 读取全文，action=search 按关键词定位]\n\n";
// It opens differently from the preview marker, so the history pass does not take a cut output for
// a stored one.
constexpr std::string_view kFallbackMarkerFormat =
    "\n\n... [磁盘外部化失败，已截断: 原始输出 {} 字符，保留前 {} + 尾 {} 字符]\n\n";

struct PackageDefaults {
  // Guards sandbox_root, which start-up writes and DefaultToolOutputConfig reads.
  std::mutex mu;
  std::string sandbox_root;  // "" until start-up sets it
};

// A function-local static is built on first use, with thread-safe initialisation, so it also works
// for callers that run during static initialisation.
PackageDefaults& Defaults() {
  static PackageDefaults d;
  return d;
}

// Character positions in an output (an invalid byte counts as one
// character). Nothing is allocated per character: a huge output costs a few
// passes, not a table of offsets.
struct Chars {
  std::string_view text;
  int64_t n = 0;

  explicit Chars(std::string_view t) : text(t), n(RuneCount(t)) {}
  int64_t size() const { return n; }

  // The byte offset of character pos (0 <= pos <= n).
  size_t ByteOffset(int64_t pos) const {
    // The end position needs no decoding pass.
    if (pos >= n) return text.size();
    size_t i = 0;
    for (int64_t k = 0; k < pos; ++k) DecodeRune(text, i);
    return i;
  }

  // Characters [from, to) as valid UTF-8.
  std::string Slice(int64_t from, int64_t to) const {
    if (from >= to) return "";
    const size_t b = ByteOffset(from);
    const size_t e = ByteOffset(to);
    return ToValidUTF8(text.substr(b, e - b));
  }

  // The position moved back to just after the nearest line feed before it
  // (no distance limit); unchanged when there is none.
  int64_t SnapToLineBoundary(int64_t pos) const {
    // Position 0 has nothing before it, and byte - 1 below would wrap around.
    if (pos <= 0) return pos;
    const size_t byte = ByteOffset(pos);
    // The search starts at the byte before pos, so a position already just after a line feed stays
    // put. In "ab\n" followed by 13000 x, position 2000 finds the feed at byte 2 and becomes 3.
    const size_t lf = text.rfind('\n', byte - 1);
    if (lf == std::string_view::npos) return pos;
    return RuneCount(text.substr(0, lf)) + 1;
  }

  // Head end and tail start for the given head and tail lengths, each
  // snapped to a line boundary and never overlapping.
  std::pair<int64_t, int64_t> HeadTail(int64_t head_chars, int64_t tail_chars) const {
    int64_t h = std::min(n, std::max<int64_t>(head_chars, 0));
    h = SnapToLineBoundary(h);
    int64_t t = n - tail_chars;
    t = t <= 0 ? 0 : SnapToLineBoundary(t);
    // Stops short outputs from repeating text: 2500 characters without line feeds, head 2000 and
    // tail 1000, give t = 1500, which is raised to 2000, leaving a tail of 500.
    t = std::max(t, h);
    return {h, t};
  }
};

std::string ErrnoText() { return std::strerror(errno); }

// Writes content to path with owner-only rights: a temporary file first,
// renamed into place once whole.
Status WriteOwnerOnly(const fs::path& path, std::string_view content) {
  const std::string tmp = path.string() + ".tmp";
  // O_EXCL makes the open fail if the temporary name already exists, so nothing already there is
  // overwritten; that early return leaves the existing file alone.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, ErrnoText()));
  // The umask can remove bits from the mode given to open; fchmod sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may accept only part of the data, so the loop continues from done; an interrupted call
  // is simply repeated.
  while (ok && done < content.size()) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The text is taken before close and unlink, which can overwrite errno.
  std::string why = ok ? "" : ErrnoText();
  // close can report a write error that write did not, so the rename waits for its result.
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = ErrnoText();
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = ErrnoText();
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}", path.string(), why));
  }
  return Ok();
}

}  // namespace

ToolOutputConfig DefaultToolOutputConfig() {
  ToolOutputConfig cfg;
  std::string root;
  {
    auto& d = Defaults();
    // The lock covers only the copy; resolving the root below runs without it.
    std::lock_guard lock(d.mu);
    root = d.sandbox_root;
  }
  if (root.empty()) root = persistence::ResolveSandboxRoot();
  cfg.storage_dir = (fs::path(root) / kToolOutputsDirName).string();
  cfg.display_root = root;
  cfg.exempt_tools = std::vector<std::string>{"read_file"};
  return cfg;
}

void SetToolOutputSandboxRoot(const std::string& sandbox_root) {
  auto& d = Defaults();
  std::lock_guard lock(d.mu);
  d.sandbox_root = sandbox_root;
}

ToolOutputExternalizer NewToolOutputExternalizer(ToolOutputConfig config) {
  // Holds just the member initialisers, so filling in the numbers does not resolve a sandbox root.
  const ToolOutputConfig defaults;
  auto fill = [](int64_t& v, int64_t d) {
    if (v <= 0) v = d;
  };
  fill(config.externalize_min_chars, defaults.externalize_min_chars);
  fill(config.preview_head_chars, defaults.preview_head_chars);
  fill(config.preview_tail_chars, defaults.preview_tail_chars);
  fill(config.fallback_max_chars, defaults.fallback_max_chars);
  fill(config.fallback_head_chars, defaults.fallback_head_chars);
  fill(config.fallback_tail_chars, defaults.fallback_tail_chars);
  if (config.storage_dir.empty() || !config.exempt_tools) {
    const ToolOutputConfig package = DefaultToolOutputConfig();
    if (config.storage_dir.empty()) {
      config.storage_dir = package.storage_dir;
      // Only taken together with the default folder. A caller who names a folder but no display
      // root gets previews with the full path.
      if (config.display_root.empty()) config.display_root = package.display_root;
    }
    // A list that is present but empty is kept and means no exemptions.
    if (!config.exempt_tools) config.exempt_tools = package.exempt_tools;
  }
  ToolOutputExternalizer ext;
  ext.config_ = std::move(config);
  return ext;
}

std::string sanitizeToolName(std::string_view name) {
  if (name.empty()) return "tool";
  std::string out(name);
  // Working byte by byte leaves multi-byte UTF-8 intact, since its bytes are never ASCII.
  for (char& c : out) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case ' ': c = '_'; break;
      default: break;
    }
  }
  return out;
}

Result<std::string> ToolOutputExternalizer::persist(const std::string& tool_name, const std::string& content) const {
  const fs::path dir(config_.storage_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  // Outputs may hold whatever a tool saw (keys in a fetched page, say):
  // the folder and its files are the owner's alone.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(fmt::format("chmod {}: {}", dir.string(), ErrnoText()));
  // The time separates repeated stores of the same content; the eight hash digits tie the name to
  // the content.
  const std::string name =
      fmt::format("{}_{}_{}.txt", sanitizeToolName(tool_name), Time::Now().UnixNano(), SHA256Hex(content).substr(0, 8));
  const fs::path path = dir / name;
  TOVARIN_TRY(WriteOwnerOnly(path, content));
  if (!config_.display_root.empty()) {
    const fs::path rel = path.lexically_relative(config_.display_root);
    // A path outside display_root would begin with "..", so the full path is returned instead.
    // With root /r, /r/.tool_outputs/a.txt becomes .tool_outputs/a.txt.
    if (!rel.empty() && *rel.begin() != "..") return rel.string();
  }
  return path.string();
}

ProcessedOutput ToolOutputExternalizer::ProcessResult(const std::string& tool_name, const std::string& content) const {
  ProcessedOutput unchanged{content, false, false};
  if (!config_.enabled) return unchanged;
  if (config_.exempt_tools &&
      std::find(config_.exempt_tools->begin(), config_.exempt_tools->end(), tool_name) != config_.exempt_tools->end()) {
    return unchanged;
  }
  const Chars chars(content);
  const int64_t n = chars.size();
  int64_t threshold = config_.externalize_min_chars;
  if (auto it = config_.tool_overrides.find(tool_name); it != config_.tool_overrides.end() && it->second >= 1) {
    threshold = it->second;
  }
  // Both limits must hold: with an override of 50000, an output of 40000 is below its threshold
  // but still goes on to the cut.
  if (n <= threshold && n <= config_.fallback_max_chars) return unchanged;
  if (n > threshold) {
    // A failed store falls through to the fallback limit below rather than failing the tool call.
    if (auto path = persist(tool_name, content)) {
      const auto [h, t] = chars.HeadTail(config_.preview_head_chars, config_.preview_tail_chars);
      std::string text = chars.Slice(0, h);
      // The marker reports the lengths after snapping: 15000 characters in lines of 150 give 1950
      // and 1050, not 2000 and 1000.
      text += fmt::format(kPreviewMarkerFormat, *path, n, h, n - t);
      text += kPreviewHint;
      text += chars.Slice(t, n);
      return {std::move(text), true, true};
    }
  }
  if (n <= config_.fallback_max_chars) return unchanged;
  const auto [h, t] = chars.HeadTail(config_.fallback_head_chars, config_.fallback_tail_chars);
  std::string text = chars.Slice(0, h);
  text += fmt::format(kFallbackMarkerFormat, n, h, n - t);
  text += chars.Slice(t, n);
  return {std::move(text), true, false};
}

bool ToolOutputExternalizer::Process(std::vector<ToolCallRec>& records) const {
  bool any = false;
  for (auto& rec : records) {
    ProcessedOutput p = ProcessResult(rec.name, rec.result);
    if (p.changed) {
      rec.result = std::move(p.text);
      any = true;
    }
  }
  return any;
}

void ToolOutputExternalizer::ProcessHistoryMessages(std::vector<FCMessage>& messages) const {
  if (!config_.enabled) return;
  for (auto& m : messages) {
    // Skipping marked messages makes the pass repeatable: a preview made earlier is not stored
    // again, however long it is.
    if (m.role != "tool" || Contains(m.content, kExternalizedMarker)) continue;
    ProcessedOutput p = ProcessResult("", m.content);
    if (p.changed) m.content = std::move(p.text);
  }
}

}  // namespace tovarin::fc
