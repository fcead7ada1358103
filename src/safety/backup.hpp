// Nothing the assistant overwrites or deletes in the sandbox is lost for good.
// Before an existing file is overwritten, and before a file or folder is
// deleted, a full copy goes into the sandbox's ".trash" folder; a deletion
// then hands the item to the desktop's recycle bin, and when the bin cannot
// take it the item stays where it is. Nothing here removes anything.
//
// Backups never follow links: a link is copied as a link, so a link planted
// in the sandbox cannot pull an outside file into the trash.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::safety {

// The bin could not take the item; it was left in place.
const Error& ErrRecycleUnavailable();

// Operation words of the backup names.
inline constexpr std::string_view kBackupOverwrite = "overwrite";
inline constexpr std::string_view kBackupDelete = "delete";
inline constexpr std::string_view kBackupDeleteDir = "delete_dir";

inline constexpr std::string_view kTrashFolder = ".trash";

// Whether path is the sandbox's trash folder or lies below it (bytes
// compared, as paths are on this platform). False while no root is set.
bool isInsideTrash(std::string_view path);

// Entries below dir at any depth that are not folders (links are not
// followed). Unreadable entries are skipped; the count never fails.
int64_t countFilesUnder(const std::string& dir);

// Copies the item at path (file, folder tree or link) into the sandbox's
// trash as "._<yyyymmdd_hhmmss_mmm>_<op>_<base name>" (local time), with
// "-2", "-3", ... appended while that name is taken. The free name is taken
// by creating the copy's first entry exclusively, so two backups never share
// a name. Answers the copy's path relative to the root ("/" separators).
Result<std::string> backupToTrash(const std::string& path, std::string_view op, Clock& clock);
Result<std::string> backupToTrash(const std::string& path, std::string_view op);
// backupToTrash once per tool call: when the call (its ledger in ctx) has
// already backed up this path, that backup's name is answered and nothing
// is copied. Outside a tool call every request copies.
Result<std::string> backupToTrashOnce(const Context& ctx, const std::string& path, std::string_view op, Clock& clock);

// Copies src to dst without following links: a file with its nine permission
// bits, synced; a folder tree (folders keep their bits, unreadable folders and
// special files are skipped, the first failure to copy a file or make a
// folder ends the copy); a link as a link. A copy never enters its own
// destination.
Status copyPath(const std::string& src, const std::string& dst);
// Streams a regular file to dst (created or truncated) with info's nine
// permission bits, synced to stable storage.
Status copyFile(const std::string& src, const std::string& dst, const struct stat& info);

// Hands the item to the recycle bin through the current delivery function,
// sendToRecycleBinOS unless a test replaced it.
Status sendToRecycleBin(const std::string& path);
// The real delivery: moves the item (made absolute) into the desktop's trash
// by a rename. ErrRecycleUnavailable, bare or wrapped, whenever the bin
// cannot take it; the item is then untouched.
Status sendToRecycleBinOS(const std::string& path);
// Whether the item at an absolute path can go to the bin: a fixed local
// volume and the file system of the bin.
bool recycleVolumeSupported(const std::string& path);

namespace testing {

// Replaces sendToRecycleBin's delivery for the life of the object.
class ScopedRecycleBin {
 public:
  explicit ScopedRecycleBin(std::function<Status(const std::string&)> deliver);
  ScopedRecycleBin(const ScopedRecycleBin&) = delete;
  ScopedRecycleBin& operator=(const ScopedRecycleBin&) = delete;
  ~ScopedRecycleBin();

 private:
  std::function<Status(const std::string&)> previous_;
};

}  // namespace testing

}  // namespace tovarin::safety
