// System error texts in the form the rest of the system expects
// ("no such file or directory": lower case, as classifiers search for them).
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace tovarin {

inline std::string SysErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(err, buf, sizeof(buf));
  if (!text.empty() && text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace tovarin
