/*
 * Finds a media type in two independent ways: from a file extension through a fixed table, or from
 * the first 512 bytes of the content through signatures. The content check tries markup after
 * leading blanks, then byte patterns at fixed places, then whether the bytes could be text, and
 * falls back to application/octet-stream. The first match wins, so the order of the groups
 * matters.
 */
#include "common/mime.hpp"

#include <cstdint>
#include <map>

#include "common/text.hpp"

namespace tovarin {

std::string_view MimeTypeOfExt(std::string_view ext) {
  // The returned views point into this static table, so they stay valid after the call.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".md", "text/markdown"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".ts", "text/typescript"},
      {".py", "text/x-python"},
      {".go", "text/x-go"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".xml", "application/xml"},
      {".yml", "application/yaml"},
      {".yaml", "application/yaml"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".wasm", "application/wasm"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  // Keys are lower case with their dot: ".PNG" is folded and finds image/png, while "png" finds
  // nothing and gives an empty view.
  auto it = kTypes.find(ASCIILower(ext));
  return it == kTypes.end() ? std::string_view() : std::string_view(it->second);
}

std::string MimeTypeByExt(std::string_view ext) {
  const std::string_view type = MimeTypeOfExt(ext);
  return type.empty() ? std::string("application/octet-stream") : std::string(type);
}

}  // namespace tovarin

namespace tovarin {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// An HTML opening: the pattern (upper-case letters match either case)
// followed by a blank or ">".
bool HTMLSig(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    auto b = static_cast<unsigned char>(pattern[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing this bit turns a-z into A-Z: 'h' (0x68) becomes 'H' (0x48). It is done only under a
    // letter of the pattern, as '<' (0x3C) would become 0x1C and never match.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  const char tt = data[pattern.size()];
  return tt == ' ' || tt == '>';
}

// A mask byte of FF asks for exactly the pattern's byte; 00 accepts any byte, provided the pattern
// has 00 there too. The mask must be at least as long as the pattern.
bool MaskedSig(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand (the major
// brand's version ignored).
bool MP4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  const auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The box size comes high byte first: 00 00 00 18 gives 24. The whole box must lie within the
  // data, which also keeps the brand reads below in range.
  const uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < box; st += 4) {
    // Bytes 12 to 15 hold the version, not a brand. A box of 24 is checked at 8, 16 and 20.
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// No byte that never appears in text.
bool TextSig(std::string_view data) {
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as does everything from
    // 0x20 up, so UTF-8 text is accepted without being validated.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view sig;
  std::string_view type;
};

struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first = 0;
  while (first < data.size() && IsWS(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view trimmed = data.substr(first);

  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (std::string_view p : kHTML) {
    if (HTMLSig(trimmed, p)) return "text/html; charset=utf-8";
  }
  if (MaskedSig(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";

  static constexpr Exact kDocs[] = {{"%PDF-"sv, "application/pdf"sv}, {"%!PS-Adobe-"sv, "application/postscript"sv}};
  for (const auto& e : kDocs) {
    if (data.starts_with(e.sig)) return std::string(e.type);
  }

  // Bytes under a zero mask may be anything but must exist, so a byte order mark matches only in
  // input of four bytes or more. The sv suffix keeps the zero bytes inside the literals.
  static constexpr Masked kBOMs[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv},
  };
  for (const auto& m : kBOMs) {
    if (MaskedSig(data, m.mask, m.pattern)) return std::string(m.type);
  }

  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv}, {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},                  {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
  };
  for (const auto& e : kImages) {
    if (data.starts_with(e.sig)) return std::string(e.type);
  }
  // Bytes 4 to 7 hold the RIFF length, which differs from file to file, so they are masked out.
  // AVI and WAVE below share this container and differ in bytes 8 to 11.
  if (MaskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  // Two literals are split before "AIFF" and "AVI " because a hex escape takes in every hex digit
  // after it, and the A would become part of \x00.
  static constexpr Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"sv},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"sv},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"sv},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
  };
  for (const auto& m : kMedia) {
    if (MaskedSig(data, m.mask, m.pattern)) return std::string(m.type);
  }
  if (MP4Sig(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // An embedded OpenType font: "LP" after 34 bytes of anything.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  // Office documents such as .docx are zip archives and start with the same PK bytes, so they come
  // out as application/zip here; only the extension table tells them apart.
  static constexpr Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"sv},
      {"OTTO"sv, "font/otf"sv},
      {"ttcf"sv, "font/collection"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  for (const auto& e : kRest) {
    if (data.starts_with(e.sig)) return std::string(e.type);
  }
  // Reached when no signature fits. Empty or all-blank input holds no byte that rules out text, so
  // it counts as text/plain.
  if (TextSig(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tovarin
