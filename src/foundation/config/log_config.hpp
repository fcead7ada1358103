// The logging section of the configuration, apart so that the logger can
// take it without the whole configuration.
#pragma once

#include <string>
#include <string_view>

namespace tovarin::config {

struct LogConfig {
  static constexpr std::string_view kRecordName = "LogConfig";
  std::string level = "info";
  std::string format = "console";
  std::string output = "stdout";
  std::string file_path;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Level", "level", r.level);
    v("Format", "format", r.format);
    v("Output", "output", r.output);
    v("FilePath", "file_path", r.file_path);
  }
};

}  // namespace tovarin::config
