#pragma once

#include <string>

namespace tovarin {

// A random version-4 UUID, lower case, 36 characters.
std::string NewUUID();
// n random bytes from the operating system's secure source.
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);

}  // namespace tovarin
