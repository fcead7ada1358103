// Removes credentials and personal data from crash texts before they leave
// the machine, and bounds their length. Pure text passes over ASCII classes:
// never fails, never looks anything up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovarin::crashreport {

inline constexpr size_t kScrubMaxRunes = 8000;

// Every pass below in order, then the cut to kScrubMaxRunes code points plus
// "...<truncated>".
std::string ScrubText(std::string_view text);

// The passes, each answering the rewritten text.
std::string redactNamedField(std::string_view s, std::string_view key);
std::string redactBearer(std::string_view s);
std::string redactJWT(std::string_view s);
std::string redactEmail(std::string_view s);
std::string redactPhone(std::string_view s);
std::string redactPrefixSecret(std::string_view s, std::string_view prefix);
std::string redactAwsKey(std::string_view s);

// Past a scheme word ("bearer", "token", "basic", "digest") that starts at
// pos and ends the text or is followed by white space; pos when none does.
size_t skipSchemeKeyword(std::string_view s, size_t pos);
// The index of the first byte of s in set, or s.size().
size_t indexAny(std::string_view s, std::string_view set);
bool isEmailStart(std::string_view s, size_t i);
// The end of the address starting at i, or 0 when none starts there.
size_t scanEmail(std::string_view s, size_t i);

}  // namespace tovarin::crashreport
