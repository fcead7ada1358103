/*
 * Dispatches the file tool's actions and carries out reading, listing, writing, editing and
 * deleting inside the sandbox. makeFileTool puts write actions through two safety checks and then
 * calls one handler by name; search and create_directory go to the handlers supplied in deps. The
 * handlers resolve their path argument before touching the disk and return a text or an error.
 * Overwrites and edits share ReplaceFile, which swaps in a finished new file by rename, while
 * appends write in place. Outside the trash, overwriting and deleting ask for a backup first, and
 * a failed backup stops them.
 */
#include "tools/file_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "platform/files.hpp"
#include "safety/backup.hpp"
#include "safety/write_boundary.hpp"

namespace tovarin::tools {
namespace {

using persistence::resolveSandboxPath;
using platform::OsError;

constexpr size_t kIoBuffer = 64 * 1024;

// ---- arguments ----

const SortedJson* Arg(const SortedJson& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}


// Only a JSON true counts. The string "true", the number 1 and a missing key all give false, so
// append and recursive need a real boolean.
bool BoolArg(const SortedJson& args, std::string_view key) {
  const SortedJson* v = Arg(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A JSON number as a whole number (fractions cut toward zero, out-of-range
// values held at the ends of the range); anything else converts to nothing.
std::optional<int64_t> IntArg(const SortedJson& args, std::string_view key) {
  const SortedJson* v = Arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    // 2.9 becomes 2 and -2.9 becomes -2.
    const double d = std::trunc(v->get<double>());
    // NaN would pass both range tests below, because its comparisons are false, and reach the
    // cast.
    if (std::isnan(d)) return std::nullopt;
    // Casting a double outside the range of int64_t is undefined, so both ends are settled before
    // the cast.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The printed form of a non-text content value: numbers as written, true or
// false, lists and objects as JSON.
std::string PrintedValue(const SortedJson& v) {
  if (v.is_number_float()) return FormatJsonNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return Dump(v);
}

// ---- files ----

// Up to limit bytes from the start of the file (all of it for a negative
// limit). A pipe with no writer reads as empty instead of blocking.
Result<std::string> ReadUpTo(const std::string& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string out;
  std::vector<char> buf(kIoBuffer);
  Status status = Ok();
  // The loop is needed because read may return less than asked. With a limit of 100 and 60 bytes
  // held, the next call asks for at most 40, so the result never exceeds the limit.
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = buf.size();
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - out.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read at the moment ends the read with what has been gathered; waiting here could
    // block the tool.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      status = Fail(OsError("read", path, errno));
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  TOVARIN_TRY(status);
  return out;
}

// Where replacing a file's content failed: opening the new content's file,
// or writing and moving it into place.
struct ReplaceError {
  // Lets toolFileWrite say "failed to open file" or "failed to write file" although both come from
  // one call.
  bool at_open = false;
  Error error;
};

// Replaces the file at path with data through a new file in the same folder
// and a rename, so a failure leaves the old content whole. The new file gets
// exactly mode.
std::optional<ReplaceError> ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // Short and hidden: a long file name must not make the temporary name too long.
  const std::string tmp = platform::ParentDir(path) + "/.tovarin-tmp-" + RandomHex(8);
  // O_EXCL refuses a name already in use, so no other file is overwritten. Mode 0600 keeps the
  // unfinished content private to the owner until fchmod sets the final bits.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ReplaceError{true, OsError("open", path, errno)};
  // Removes the temporary file on every failure after the open. Callers build the error from errno
  // in the argument, before close and unlink can change it.
  auto failed = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ReplaceError{false, std::move(err)};
  };
  // The mode given to open is reduced by the umask; fchmod is not, which is how the file gets
  // exactly the mode asked for.
  if (::fchmod(fd, mode) != 0) return failed(OsError("chmod", path, errno));
  if (auto written = platform::WriteAll(fd, data, path); !written) return failed(written.error());
  // The data has to reach the disk before the rename, or a crash could leave the name pointing at
  // incomplete content.
  if (::fsync(fd) != 0) return failed(OsError("sync", path, errno));
  const int rc = ::close(fd);
  // Marks the descriptor as closed so that failed does not close it again, even when close itself
  // reported an error.
  fd = -1;
  if (rc != 0) return failed(OsError("close", path, errno));
  // Within one folder, rename replaces the name in a single step: a reader sees the old file or
  // the new one. A link at the name is itself replaced and its target stays untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(OsError("rename", path, errno));
  return std::nullopt;
}

// Rewrites an existing file for an edit, keeping its permission bits.
Status RewriteFile(const std::string& path, std::string_view data) {
  struct stat st {};
  // Masking with 0777 keeps the ordinary permission bits and drops set-user-ID, set-group-ID and
  // sticky. If the file has vanished since it was read, 0644 applies.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  if (auto failed = ReplaceFile(path, data, mode)) return Fail(Wrap(failed->error, "failed to write file"));
  return Ok();
}

// ---- list ----

struct ListEntry {
  std::string name;
  bool is_dir = false;
  bool has_info = false;
  struct stat st {};
};

// Adds a folder ahead of its contents, so the flat list reads top down. Entries keep only their
// own name, without the folder they came from. Unreadable folders and entries that vanish
// meanwhile are left out without an error.
void WalkEntries(const std::string& dir, std::vector<ListEntry>& out) {
  auto names = platform::FolderNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string child = dir + "/" + name;
    ListEntry e;
    e.name = name;
    if (::lstat(child.c_str(), &e.st) != 0) continue;
    e.has_info = true;
    // Based on lstat, so a link to a folder is listed as a file and not entered; links cannot send
    // the recursion in circles.
    e.is_dir = S_ISDIR(e.st.st_mode);
    out.push_back(e);
    if (e.is_dir) WalkEntries(child, out);
  }
}

std::string LocalTimeText(const struct timespec& ts) {
  const auto f = Time::FromUnix(ts.tv_sec, ts.tv_nsec).Local().Civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Counts code points instead of bytes, so a name of three Chinese characters, nine bytes in UTF-8,
// gets 27 spaces at width 30. Longer names are kept whole.
std::string PadRunes(const std::string& name, int64_t width) {
  const int64_t runes = RuneCount(name);
  return runes >= width ? name : name + std::string(static_cast<size_t>(width - runes), ' ');
}

// ---- edit ----

std::vector<std::string> SplitLines(const std::string& text) { return Split(text, "\n"); }

// Matches do not overlap: "aa" occurs once in "aaa", because the next search starts at offset 2.
// The needle must not be empty, or the position would never advance; find_replace rejects that
// case beforehand.
size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

const std::set<std::string>& fileWriteActions() {
  // Built on the first call and shared from then on. at() throws when the tool has no entry in the
  // table.
  static const std::set<std::string> set = safety::ToolWriteActions().at(std::string(kFileToolName));
  return set;
}

FileToolHandler makeFileTool(FileToolDeps deps) {
  return [deps = std::move(deps)](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = StringArg(args, "action");
    // A call without an action is a read, the choice that changes nothing.
    if (action.empty()) action = "read";
    // Runs ahead of the dispatch because the handlers do not repeat these checks. A new action
    // that changes files must also be in the write set, or it passes by this block.
    if (fileWriteActions().contains(action)) {
      TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, kFileToolName, action));
      TOVARIN_TRY(safety::rejectWriteActionForExpert(ctx, kFileToolName, action, args));
    }
    // Turns a handler's text into a JSON string and passes an error on unchanged.
    auto text = [](Result<std::string> r) -> Result<Json> {
      if (!r) return Fail(r.error());
      return Json(std::move(*r));
    };
    if (action == "read") return text(toolFileReader(ctx, args));
    if (action == "list") return text(toolFileList(ctx, args));
    if (action == "write") return text(toolFileWrite(ctx, args));
    if (action == "edit") return text(toolEditFile(ctx, args));
    if (action == "delete") return text(toolFileDelete(ctx, args));
    if (action == "search") {
      // An empty handler is a supported setup and gives a plain error; calling an empty
      // std::function would throw.
      if (!deps.search) return Fail("file action search is not available: no search handler is installed");
      return deps.search(ctx, args);
    }
    if (action == "create_directory") {
      if (!deps.create_directory) {
        return Fail("file action create_directory is not available: no create_directory handler is installed");
      }
      // Works on a copy, since args is const and the folder handler reads "mode" where the file
      // tool takes "mode_perm". Without a positive mode_perm, a "mode" already present goes
      // through as it is.
      SortedJson forwarded = args.is_object() ? args : SortedJson::object();
      if (auto perm = IntArg(args, "mode_perm"); perm && *perm > 0) forwarded["mode"] = *perm;
      return deps.create_directory(ctx, forwarded);
    }
    return Fail(Errorf("unknown action: {} (supported: read|list|search|write|edit|delete|create_directory)", action));
  };
}

Result<std::string> toolFileReader(const Context& /*ctx*/, const SortedJson& args) {
  const std::string path = StringArg(args, "path");
  if (path.empty()) return Fail("path required");
  TOVARIN_ASSIGN_OR_RETURN(const std::string resolved, resolveSandboxPath(path));
  // Missing, zero and negative limits all become the default, and larger ones are cut to the
  // maximum. ReadUpTo reads a negative limit as "no limit", so none may get through.
  int64_t limit = IntArg(args, "max_bytes").value_or(0);
  if (limit <= 0) limit = kReadDefaultBytes;
  if (limit > kReadMaxBytes) limit = kReadMaxBytes;
  return ReadUpTo(resolved, limit);
}

Result<std::string> toolFileList(const Context& /*ctx*/, const SortedJson& args) {
  std::string path = StringArg(args, "path");
  if (path.empty()) path = ".";
  const bool recursive = BoolArg(args, "recursive");
  TOVARIN_ASSIGN_OR_RETURN(const std::string resolved, resolveSandboxPath(path));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return Fail(Wrap(OsError("stat", resolved, errno), "path not accessible"));
  }
  // stat follows links, so a path that leads to a folder through a link can be listed.
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("path is not a directory: {}", path));

  std::vector<ListEntry> entries;
  if (recursive) {
    WalkEntries(resolved, entries);
  } else {
    // Unlike the recursive walk, a single-level listing reports an unreadable folder as an error
    // and keeps entries whose lstat failed, showing them with size 0 and no time.
    auto names = platform::FolderNames(resolved);
    if (!names) return Fail(Wrap(names.error(), "failed to read directory"));
    for (const auto& name : *names) {
      ListEntry e;
      e.name = name;
      e.has_info = ::lstat((resolved + "/" + name).c_str(), &e.st) == 0;
      e.is_dir = e.has_info && S_ISDIR(e.st.st_mode);
      entries.push_back(e);
    }
  }
  // Done before the header is written, so the item count agrees with the lines below it.
  std::erase_if(entries, [](const ListEntry& e) { return persistence::isWindowsReservedName(e.name); });

  std::string out = fmt::format("Directory: {}\nItems: {}\n---\n", path, entries.size());
  for (const auto& e : entries) {
    const int64_t size = e.has_info ? static_cast<int64_t>(e.st.st_size) : 0;
    const std::string when = e.has_info ? LocalTimeText(e.st.st_mtim) : "";
    out += fmt::format("{} {} {:>8}  {}\n", e.is_dir ? "[DIR ]" : "[FILE]", PadRunes(e.name, 30), size, when);
  }
  return out;
}

Result<std::string> toolFileWrite(const Context& ctx, const SortedJson& args) {
  const std::string path = StringArg(args, "path");
  if (path.empty()) return Fail("path required");
  std::string content = StringArg(args, "content");
  // A number, boolean, list or object given as content is written in printed form: true becomes
  // the four letters "true". Null and missing content write an empty file.
  if (const SortedJson* v = Arg(args, "content"); content.empty() && v && !v->is_null() && !v->is_string()) {
    content = PrintedValue(*v);
  }
  const bool append = BoolArg(args, "append");
  TOVARIN_ASSIGN_OR_RETURN(const std::string resolved, resolveSandboxPath(path));

  struct stat st {};
  const bool exists = ::stat(resolved.c_str(), &st) == 0;
  // Only an overwrite of an existing non-folder loses content, so appends and new files need no
  // backup. Items already in the trash are exempt. This must come before any change to disk, so
  // that a refusal leaves the original as it was.
  if (!append && exists && !S_ISDIR(st.st_mode) && !safety::isInsideTrash(resolved)) {
    if (auto backup = safety::backupToTrashOnce(ctx, resolved, safety::kBackupOverwrite, *SystemClock()); !backup) {
      return Fail(Error::WithCauses(fmt::format("写入被拒绝（{}）——原文件原地保留", backup.error().message()),
                                    {backup.error()}));
    }
  }
  // Needed by both branches: neither the append open nor the temporary file can be created in a
  // missing folder.
  if (auto made = platform::MkdirAll(platform::ParentDir(resolved), 0755); !made) {
    return Fail(Wrap(made.error(), "failed to create directory"));
  }

  if (append) {
    // Appends stay in place; a link at the name is never followed out of the sandbox.
    const int fd = ::open(resolved.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Wrap(OsError("open", resolved, errno), "failed to open file"));
    auto written = platform::WriteAll(fd, content, resolved);
    ::close(fd);
    if (!written) return Fail(Wrap(written.error(), "failed to write file"));
  } else {
    // Caught here with the error an ordinary open would give, before a temporary file is made next
    // to the folder.
    if (exists && S_ISDIR(st.st_mode)) {
      return Fail(Wrap(OsError("open", resolved, EISDIR), "failed to open file"));
    }
    // An overwrite keeps the existing permission bits; without this the replacement file would
    // reset them.
    const mode_t mode = exists ? (st.st_mode & 0777) : 0644;
    if (auto failed = ReplaceFile(resolved, content, mode)) {
      return Fail(Wrap(failed->error, failed->at_open ? "failed to open file" : "failed to write file"));
    }
  }
  return fmt::format("file {}: {} bytes written (mode={}) | resolved_path: {}", path, content.size(),
                     append ? "appended" : "overwritten", resolved);
}

Result<std::string> toolEditFile(const Context& /*ctx*/, const SortedJson& args) {
  const std::string path = StringArg(args, "path");
  if (path.empty()) return Fail("path required");
  const std::string edit_action = StringArg(args, "edit_action");
  if (edit_action.empty()) return Fail("edit_action required (find_replace|insert_lines|delete_lines)");
  TOVARIN_ASSIGN_OR_RETURN(const std::string resolved, resolveSandboxPath(path));
  struct stat st {};
  // Pipes and devices are refused because an edit rewrites what it has read. A missing path passes
  // this test and gets its error from the read below.
  if (::stat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Fail(Wrap(OsError("read", resolved, err), "failed to read file"));
  }
  // An edit reads the whole file: it takes no more than a read may show.
  // One byte past the limit tells a file that grew after the check.
  auto read = ReadUpTo(resolved, kReadMaxBytes + 1);
  if (!read) return Fail(Wrap(read.error(), "failed to read file"));
  if (static_cast<int64_t>(read->size()) > kReadMaxBytes) {
    return Fail(Errorf("file too large to edit: {} is over the {} byte limit of the file tool", path, kReadMaxBytes));
  }
  std::string text = std::move(*read);

  if (edit_action == "find_replace") {
    const std::string old_text = StringArg(args, "old_text");
    if (old_text.empty()) return Fail("old_text required for find_replace");
    const size_t count = CountOccurrences(text, old_text);
    if (count == 0) return Fail("old_text not found in file");
    // Only the first occurrence changes. The count was taken on the original text, so the message
    // can warn that further matches remain.
    text.replace(text.find(old_text), old_text.size(), StringArg(args, "new_text"));
    TOVARIN_TRY(RewriteFile(resolved, text));
    return fmt::format("find_replace: replaced first occurrence (found {} matches total)", count);
  }
  if (edit_action == "insert_lines") {
    const auto line_num = IntArg(args, "line_num");
    if (!line_num) return Fail("line_num required for insert_lines");
    std::string new_text = StringArg(args, "new_text");
    if (new_text.empty()) return Fail("new_text required for insert_lines");
    // Joining the lines puts a break after the new text, so one trailing break is removed here to
    // avoid an extra blank line. A new_text of just "\n" becomes an empty piece and inserts one
    // blank line.
    if (new_text.back() == '\n') new_text.pop_back();
    if (!new_text.empty() && new_text.back() == '\r') new_text.pop_back();
    std::vector<std::string> pieces = SplitLines(text);
    // The new text goes after this many pieces: 0 puts it at the top, and numbers beyond the end
    // append it. The clamp also keeps the iterator below in range.
    const int64_t pos = std::clamp<int64_t>(*line_num, 0, static_cast<int64_t>(pieces.size()));
    // A new_text of several lines goes in as one piece; its inner breaks are written as they
    // stand.
    pieces.insert(pieces.begin() + pos, new_text);
    TOVARIN_TRY(RewriteFile(resolved, Join(pieces, "\n")));
    return fmt::format("insert_lines: inserted after line {}", pos);
  }
  if (edit_action == "delete_lines") {
    auto line_num = IntArg(args, "line_num");
    if (!line_num) return Fail("line_num required for delete_lines");
    // Line numbers start at 1, so zero and negative values mean the first line.
    const int64_t first = std::max<int64_t>(*line_num, 1);
    int64_t count = IntArg(args, "line_count").value_or(0);
    if (count <= 0) count = 1;
    std::vector<std::string> pieces = SplitLines(text);
    const auto total = static_cast<int64_t>(pieces.size());
    if (first > total) return Fail(Errorf("line_num {} exceeds file length ({} lines)", first, total));
    // Comparing with the lines that remain avoids adding two large numbers. With 4 lines, first 3
    // and count 5, 5 > 2 makes last 4, and the erase takes indexes 2 and 3.
    const int64_t last = count > total - first + 1 ? total : first + count - 1;  // within the file
    pieces.erase(pieces.begin() + (first - 1), pieces.begin() + last);
    TOVARIN_TRY(RewriteFile(resolved, Join(pieces, "\n")));
    const int64_t named_last =
        count > std::numeric_limits<int64_t>::max() - first ? std::numeric_limits<int64_t>::max() : first + count - 1;
    return fmt::format("delete_lines: deleted lines {}-{} ({} lines)", first, named_last, last - first + 1);
  }
  return Fail(Errorf("unknown action: {} (use find_replace|insert_lines|delete_lines)", edit_action));
}

Result<std::string> toolFileDelete(const Context& /*ctx*/, const SortedJson& args) {
  const std::string path = StringArg(args, "path");
  if (path.empty()) return Fail("path required");
  const bool recursive = BoolArg(args, "recursive");
  TOVARIN_ASSIGN_OR_RETURN(const std::string resolved, resolveSandboxPath(path));
  // Reports success without touching the disk. It comes before lstat, so the answer is the same
  // whether or not such an item exists.
  if (persistence::isWindowsReservedName(platform::BaseName(resolved))) {
    return fmt::format("file skipped (Windows reserved device name, treated as deleted): {}", path);
  }
  // The item itself, never what a link at its name points to.
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return Fail(Wrap(OsError("lstat", resolved, errno), "path not found"));
  // A link to a folder counts as a file here, so it needs no recursive flag and its target's files
  // are not counted.
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir) {
    if (!recursive) return Fail(Errorf("cannot delete directory without recursive=true: {}", path));
    // Counted before the backup, so an oversized folder is refused without first being copied.
    // Exactly kDeleteBatchLimit files are still accepted.
    if (const int64_t files = safety::countFilesUnder(resolved); files > kDeleteBatchLimit) {
      return Fail(
          Errorf("删除被拒绝：该目录含 {} 个文件，超过单批上限 {}（P4 安全护栏）。请分批删除（每次 ≤{} "
                 "个文件），或逐个文件删除",
                 files, kDeleteBatchLimit, kDeleteBatchLimit));
    }
  }
  std::string backup;
  // An item already in the trash gets no second copy, and backup stays empty for it.
  if (!safety::isInsideTrash(resolved)) {
    auto made = safety::backupToTrash(resolved, is_dir ? safety::kBackupDeleteDir : safety::kBackupDelete);
    if (!made) {
      return Fail(
          Error::WithCauses(fmt::format("删除被拒绝（{}）——原文件原地保留", made.error().message()), {made.error()}));
    }
    backup = *made;
  }
  if (auto delivered = safety::sendToRecycleBin(resolved); !delivered) {
    // A failed delivery may still have moved something, so the error states what is on disk now
    // and, when a backup was made, where it lies.
    std::string text = fmt::format("删除被拒绝：{}。{}", delivered.error().message(), observedDeleteResult(resolved));
    if (!backup.empty()) text += fmt::format("已留有备份副本 {}（可人工恢复）。", backup);
    return Fail(Error::WithCauses(std::move(text), {delivered.error()}));
  }
  return fmt::format("{} deleted (moved to recycle bin, recoverable; backup at {}): {}", is_dir ? "directory" : "file",
                     backup, path);
}

// Tells three cases apart: the item is still there, it is gone, or its state cannot be determined.
// Only the first says that nothing was deleted. lstat makes a dangling link count as present.
std::string observedDeleteResult(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return "原文件仍在原位置（未删除）。";
  // Saved at once, because later calls may overwrite errno before the message is built.
  const int err = errno;
  if (err == ENOENT) {
    return "\u26A0\uFE0F 原文件已不在原位置：回收站投递可能已部分生效，或文件已被永久删除 —— "
           "请到回收站确认是否可恢复。";
  }
  return fmt::format("原文件状态无法确认（stat 失败：{}），请手工核对路径 {}。", OsError("lstat", path, err).message(),
                     path);
}

}  // namespace tovarin::tools
