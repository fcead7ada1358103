/*
 * Replaces credentials and personal data in a text with fixed placeholders. The passes run one
 * after another, each over the whole output of the one before: values with a known name first,
 * then secrets known by their shape alone. Each pass copies what it does not recognise byte by
 * byte or in runs, and a final cut limits the length. A placeholder must not be damaged by later
 * passes, which matters when adding one.
 */
#include "foundation/crashreport/scrub.hpp"

#include <array>

#include "common/text.hpp"

namespace tovarin::crashreport {

namespace {

// A key also matches after an underscore, so "password" already covers payment_password. It does
// not match after a letter or digit: "api_key" misses newapi_key, which therefore has its own
// entry.
constexpr std::array<std::string_view, 12> kNamedKeys = {
    "access_token", "refresh_token", "newapi_key", "api_key", "apikey", "password",
    "passwd",       "payment_password", "jwt_secret", "secret", "token", "authorization"};
// Words that may stand between the separator and the credential, as in "Authorization: Bearer
// abc"; without them the word would be redacted and the credential left.
constexpr std::array<std::string_view, 4> kSchemeKeywords = {"bearer", "token", "basic", "digest"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(char c) { return isUpper(c) || (c >= 'a' && c <= 'z'); }
bool isWord(char c) { return isLetter(c) || isDigit(c); }
bool isToken(char c) { return isWord(c) || c == '_' || c == '-'; }
bool isLocal(char c) {
  return isWord(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool isDomain(char c) { return isWord(c) || c == '-' || c == '.'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares ASCII letters without regard to case. i must not exceed s.size(), or the unsigned
// subtraction wraps round.
bool hasPrefixFold(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[i + k]) != lower(word[k])) return false;
  }
  return true;
}

size_t skipBlanksQuotes(std::string_view s, size_t j) {
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '"' || s[j] == '\'')) ++j;
  return j;
}

size_t tokenRunEnd(std::string_view s, size_t j) {
  while (j < s.size() && isToken(s[j])) ++j;
  return j;
}

// Shared shape of the passes that look for an exact-case marker anywhere:
// match answers the end of the replaced run at pos, or 0 for no match.
template <typename Match>
std::string replaceAtMarker(std::string_view s, std::string_view marker, std::string_view out_marker,
                            Match match) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    const size_t pos = s.find(marker, i);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(i, pos - i));
    if (const size_t end = match(pos); end != 0) {
      out.append(out_marker);
      i = end;
    } else {
      // Without a match the marker is copied and stepped over whole, so the search moves on and
      // cannot find the same place again.
      out.append(marker);
      i = pos + marker.size();
    }
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

// Gives s.size() when nothing is found, so callers can use the answer as an end position without a
// further test.
size_t indexAny(std::string_view s, std::string_view set) {
  const size_t i = s.find_first_of(set);
  return i == std::string_view::npos ? s.size() : i;
}

size_t skipSchemeKeyword(std::string_view s, size_t pos) {
  for (const auto word : kSchemeKeywords) {
    if (!hasPrefixFold(s, pos, word)) continue;
    const size_t end = pos + word.size();
    // The word must be followed by a blank, a line break or the end: in "tokenabc" the first
    // letters belong to the value.
    if (end == s.size() || s[end] == ' ' || s[end] == '\t' || s[end] == '\r' || s[end] == '\n') return end;
  }
  return pos;
}

// Keeps the name, separator, opening quotes and scheme word, and replaces only the value. Case is
// ignored, and blanks or quotes may surround the separator, so both JSON and KEY=value forms
// match.
std::string redactNamedField(std::string_view s, std::string_view key) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t value_start = 0, value_end = 0;
    bool matched = false;
    if (hasPrefixFold(s, i, key) && (i == 0 || !isWord(s[i - 1]))) {
      size_t j = skipBlanksQuotes(s, i + key.size());
      if (j < s.size() && (s[j] == '=' || s[j] == ':')) {
        j = skipBlanksQuotes(s, j + 1);
        j = skipBlanksQuotes(s, skipSchemeKeyword(s, j));
        // Nothing follows the separator or scheme word, as in "token=" at the end of the text, so
        // there is no value to replace.
        if (j < s.size()) {
          const size_t end = j + indexAny(s.substr(j), " \t\r\n,;}]");
          // An empty value, as in "token=,", is no match; the text is then copied one character at
          // a time.
          if (end > j) {
            matched = true;
            value_start = j;
            value_end = end;
          }
        }
      }
    }
    if (matched) {
      // In "Authorization: Bearer abc, x" value_start is at the a and value_end at the comma,
      // giving "Authorization: Bearer <redacted>, x". A second pass that matches the same field
      // replaces the placeholder with itself.
      out.append(s.substr(i, value_start - i));
      out.append("<redacted>");
      i = value_end;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

std::string redactBearer(std::string_view s) {
  constexpr std::string_view kWord = "bearer";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (hasPrefixFold(s, i, kWord) && (i == 0 || !isWord(s[i - 1]))) {
      size_t j = i + kWord.size();
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      // At least one blank must follow, so "bearers" and "bearer=" are left to the plain copy.
      if (j > i + kWord.size()) {
        out.append(s.substr(i, j - i));
        out.append("<redacted>");
        // The double quote is among the stops, so a header inside a quoted string keeps its
        // closing quote.
        i = j + indexAny(s.substr(j), " \t\r\n,;\"");
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string redactJWT(std::string_view s) {
  return replaceAtMarker(s, "eyJ", "<jwt-redacted>", [&](size_t pos) -> size_t {
    size_t j = tokenRunEnd(s, pos);
    // Two more non-empty parts must follow, each after a dot: "eyJa.b.c" is replaced whole, while
    // "eyJa.b" stays.
    for (int part = 0; part < 2; ++part) {
      if (j >= s.size() || s[j] != '.') return 0;
      const size_t end = tokenRunEnd(s, j + 1);
      if (end == j + 1) return 0;
      j = end;
    }
    return j;
  });
}

// True only at the first character of a run, so an address is tried from its beginning and never
// from the middle of its local part.
bool isEmailStart(std::string_view s, size_t i) {
  return i < s.size() && isLocal(s[i]) && (i == 0 || !isLocal(s[i - 1]));
}

// Returns the position after the address, or 0 for none; a real end is past the @ and so cannot be
// 0. The domain needs a dot, so "root@localhost" is left alone.
size_t scanEmail(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && isLocal(s[j])) ++j;
  if (j == i || j >= s.size() || s[j] != '@') return 0;
  const size_t domain = j + 1;
  size_t k = domain;
  bool dot = false;
  while (k < s.size() && isDomain(s[k])) {
    dot = dot || s[k] == '.';
    ++k;
  }
  if (k == domain || !dot || s[k - 1] == '.' || s[k - 1] == '-') return 0;
  return k;
}

std::string redactEmail(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (isEmailStart(s, i)) {
      if (const size_t end = scanEmail(s, i); end != 0) {
        out.append("<email-redacted>");
        i = end;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string redactPhone(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // The length test must come before s[i + 1] and s[i + 11] are read. Digits on either side rule
    // a match out, so a 12-digit number is not taken for a phone number with one digit extra.
    if (s[i] == '1' && s.size() - i >= 11 && (i == 0 || !isDigit(s[i - 1])) &&
        (i + 11 == s.size() || !isDigit(s[i + 11])) && s[i + 1] >= '3' && s[i + 1] <= '9') {
      bool digits = true;
      for (size_t k = i; k < i + 11; ++k) digits = digits && isDigit(s[k]);
      if (digits) {
        out.append("<phone-redacted>");
        i += 11;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string redactPrefixSecret(std::string_view s, std::string_view prefix) {
  return replaceAtMarker(s, prefix, "<key-redacted>", [&](size_t pos) -> size_t {
    size_t end = pos + prefix.size();
    while (end < s.size() && isToken(s[end])) ++end;
    // The count includes the prefix: with "sk-" at least seven more characters are needed, which
    // spares short words.
    return end - pos >= 10 ? end : 0;
  });
}

std::string redactAwsKey(std::string_view s) {
  return replaceAtMarker(s, "AKIA", "<key-redacted>", [&](size_t pos) -> size_t {
    // Four characters of marker and sixteen after it; checked first so that the loop stays inside
    // the text.
    if (s.size() - pos < 20) return 0;
    for (size_t k = pos + 4; k < pos + 20; ++k) {
      if (!isDigit(s[k]) && !isUpper(s[k])) return 0;
    }
    return pos + 20;
  });
}

std::string ScrubText(std::string_view text) {
  std::string s(text);
  for (const auto key : kNamedKeys) s = redactNamedField(s, key);
  s = redactBearer(s);
  s = redactJWT(s);
  s = redactEmail(s);
  s = redactPhone(s);
  s = redactPrefixSecret(s, "sk-");
  s = redactAwsKey(s);
  // The cut comes last: made earlier, it could take away the part by which a pass knows a secret,
  // such as the last section of a three-part token, and leave the rest readable.
  return TruncateRunes(s, kScrubMaxRunes, "...<truncated>");
}

}  // namespace tovarin::crashreport
