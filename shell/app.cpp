#include "shell/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/env.hpp"

namespace tovarin::shell {
namespace {

// $HOME, else the user's entry in the password database.
Result<std::filesystem::path> HomeDir() {
  if (std::string home = Getenv("HOME"); !home.empty()) return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return Fail("无法确定用户主目录");
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  std::filesystem::path base(Getenv("XDG_DATA_HOME"));
  // Relative values are ignored, as the desktop base-directory rules say.
  if (base.empty() || !base.is_absolute()) {
    TOVARIN_ASSIGN_OR_RETURN(auto home, HomeDir());
    base = home / ".local" / "share";
  }
  return base / kAppIdentifier;
}

}  // namespace tovarin::shell
