#include "common/mime.hpp"

#include <map>

#include "common/text.hpp"

namespace tovarin {

std::string_view MimeTypeOfExt(std::string_view ext) {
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
  auto it = kTypes.find(ASCIILower(ext));
  return it == kTypes.end() ? std::string_view() : std::string_view(it->second);
}

std::string MimeTypeByExt(std::string_view ext) {
  const std::string_view type = MimeTypeOfExt(ext);
  return type.empty() ? std::string("application/octet-stream") : std::string(type);
}

}  // namespace tovarin
