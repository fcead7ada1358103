// The one table from file-name extension to MIME type that every part of
// the backend answers with: stored uploads, sandbox downloads, artifacts
// and the embedded page's files.
#pragma once

#include <string>
#include <string_view>

namespace tovarin {

// The type of an extension such as ".pdf" (dot included, any letter case);
// "" when the table has none.
std::string_view MimeTypeOfExt(std::string_view ext);

// The same, "application/octet-stream" when the table has none.
std::string MimeTypeByExt(std::string_view ext);

}  // namespace tovarin
