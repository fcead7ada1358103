// The one table from file-name extension to MIME type that every part of
// the backend answers with: stored uploads, sandbox downloads, artifacts
// and the embedded page's files; and the type of content by its bytes.
#pragma once

#include <string>
#include <string_view>

namespace tovarin {

// The type of an extension such as ".pdf" (dot included, any letter case);
// "" when the table has none.
std::string_view MimeTypeOfExt(std::string_view ext);

// The same, "application/octet-stream" when the table has none.
std::string MimeTypeByExt(std::string_view ext);

// The type of content judged by its first 512 bytes, by the WHATWG
// MIME-sniffing table (HTML and XML openings, PDF, PostScript, byte-order
// marks, images, audio and video, fonts, archives, WebAssembly, then plain
// text when no binary control byte occurs); "application/octet-stream"
// when nothing fits. Text types carry "; charset=utf-8" (or the UTF-16
// order of their byte-order mark).
std::string DetectContentType(std::string_view data);

}  // namespace tovarin
