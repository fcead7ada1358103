// The desktop's recycle bin on Linux: the user's home trash as the desktop
// Trash convention lays it out ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash, with files/ holding the items and info/ one
// <name>.trashinfo per item giving its original path and deletion time).
//
// An item only ever moves there by rename(2), so it is either still where it
// was or whole in the trash; nothing here unlinks an item or removes a tree.
// Items on another file system than the home trash are not taken (a copy
// across devices followed by a removal is exactly what this layer must never
// do), nor are items on volumes that are not fixed local disks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/disk.hpp"

namespace tovarin::platform::trash {

// The home trash folder: $XDG_DATA_HOME/Trash when the variable is set, else
// $HOME/.local/share/Trash. Fails when neither variable is set.
Result<std::string> HomeTrashDir();

// The volume kind of a path; DriveTypeOf unless replaced.
using DriveProbe = std::function<DriveType(const std::string& path)>;

// Whether the item at path (absolute) can go to the home trash: the folder
// holding it is on a fixed volume, and the item is on the same file system as
// the trash folder (or the nearest existing folder above it).
bool VolumeSupported(const std::string& path);

// Moves the item at path (absolute, file, folder or link; never followed)
// into the home trash under a free name, after writing its info file.
// Answers the item's new path. On failure the item stays where it was.
Result<std::string> MoveToTrash(const std::string& path);

// The Path= value of an info file: the path with every byte other than
// letters, digits, "-", "_", ".", "~" and "/" written as %XX.
std::string EscapeTrashPath(std::string_view path);

namespace testing {

// Replaces the volume probe for the life of the object (a test's temporary
// folders may sit on a RAM disk the real probe would refuse).
class ScopedDriveProbe {
 public:
  explicit ScopedDriveProbe(DriveProbe probe);
  ScopedDriveProbe(const ScopedDriveProbe&) = delete;
  ScopedDriveProbe& operator=(const ScopedDriveProbe&) = delete;
  ~ScopedDriveProbe();

 private:
  DriveProbe previous_;
};

}  // namespace testing

}  // namespace tovarin::platform::trash
