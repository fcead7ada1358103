// The logging section of the configuration, apart so that the logger can
// take it without the whole configuration.
#pragma once

#include <string>

namespace tovarin::config {

struct LogConfig {
  std::string level = "info";
  std::string format = "console";
  std::string output = "stdout";
  std::string file_path;
};

}  // namespace tovarin::config
