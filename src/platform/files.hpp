// Small file primitives with the error texts the rest of the program shows
// ("open data/x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovarin::platform {

// "<op> <path>: <reason>".
Error OsError(std::string_view op, const std::string& path, int err);

enum class IfExists {
  kReplace,  // rename over an existing file
  kKeep,     // leave an existing file alone (another writer won the race)
};

// Writes data as path through a temporary file in the same folder, with
// exactly `mode` (the umask does not apply, an old file's mode does not
// survive), synced before it takes the name, so a crash never leaves a
// half-written file. Returns false when kKeep found the file already there.
Result<bool> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             IfExists if_exists = IfExists::kReplace);

// mkdir -p: creates path and its missing parents with mode (the umask
// applies, as to any mkdir); folders already there are left alone. A part
// of the path that exists but is not a folder fails with ENOTDIR.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace tovarin::platform
