// Text helpers with Go's semantics: byte and code-point cuts that never split
// a character, Unicode-aware trimming, case mapping and quoting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovarin {

// Code points, each invalid byte counting as one (as Go's rune count does).
int64_t RuneCount(std::string_view s);
// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Replaces each invalid sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Each invalid byte becomes a U+FFFD of its own (as ranging over a Go string
// reads it), so that a pattern sees one character per stray byte.
std::string ReplaceInvalidBytes(std::string_view s);

// Whether s holds a carriage return or a line feed (header and command
// injection checks).
inline bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// At most max_bytes bytes, backed off to a character boundary.
std::string CutBytes(std::string_view s, size_t max_bytes);
// At most max_runes code points.
std::string CutRunes(std::string_view s, size_t max_runes);
// Cuts at max_runes code points and appends suffix when anything was cut.
std::string TruncateRunes(std::string_view s, size_t max_runes, std::string_view suffix = "...");

// Go's unicode.IsSpace set (ASCII space and \t\n\v\f\r, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t r);
// Go's unicode.IsLetter || unicode.IsDigit: the letter classes Lu, Ll, Lt,
// Lm, Lo and the decimal digits Nd.
bool IsLetterOrDigitRune(char32_t r);
std::string TrimSpace(std::string_view s);
// Go's strings.Fields: split around runs of Unicode white space.
std::vector<std::string> Fields(std::string_view s);

// Simple per-code-point case mapping (invalid bytes become U+FFFD).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string ASCIILower(std::string_view s);
std::string ASCIIUpper(std::string_view s);
// Simple case folding comparison (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

// strings.Split (keeps empty items; an empty separator splits into characters),
// SplitN, Join, Contains/HasPrefix/HasSuffix, ReplaceAll.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& items, std::string_view sep);
bool Contains(std::string_view s, std::string_view sub);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string TrimPrefix(std::string_view s, std::string_view p);
std::string TrimSuffix(std::string_view s, std::string_view p);
// s without the "/" characters at its end ("http://h/v1//" -> "http://h/v1").
std::string TrimTrailingSlashes(std::string_view s);

// Decodes one code point at s[i]; advances i. Invalid bytes give U+FFFD and
// advance one byte.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);

// strconv.Quote: "\"", "\\", \n-style escapes, \xNN for bad bytes, \u for
// non-printables, printable Unicode kept.
std::string GoQuote(std::string_view s);

// %v of a float64 (%g shortest: "3", "1e+06", "1.234567e+06", "1e-05", "+Inf").
std::string GoFloat(double v);
// %v of a map[string]string: "map[a:1 b:2]" with sorted keys.
std::string GoMap(const std::map<std::string, std::string>& m);
// %v of a []string: "[a b]".
std::string GoSlice(const std::vector<std::string>& v);
// strconv.FormatFloat(f, 'f', -1, 64).
std::string FormatFloatF(double v);

// strconv.Atoi / ParseInt(s, 10, 64): optional sign, digits only, no blanks,
// range checked. Errors read like Go's ("strconv.Atoi: parsing \"x\": invalid syntax").
Result<int64_t> ParseInt(std::string_view s);
Result<double> ParseFloat(std::string_view s);
// strconv.ParseBool: 1,t,T,TRUE,true,True,0,f,F,FALSE,false,False.
Result<bool> ParseBool(std::string_view s);

// Hex SHA-256 of s; the first 8 hex digits (logging of prompts).
std::string SHA256Hex(std::string_view s);
std::string SHA8(std::string_view s);
// Standard base64 with padding; decoding skips CR/LF, falls back to raw.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tovarin
