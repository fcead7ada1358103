// The file store port: uploaded and generated files saved and read back by
// id. The chat requests carry stored files in the Attachment form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::ports {

// A stored file.
struct Attachment {
  static constexpr std::string_view kRecordName = "Attachment";
  std::string id;
  std::string name;
  std::string mime_type;
  int64_t size = 0;
  std::string url;
  std::string path;  // the full local path

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("MimeType", "mime_type", r.mime_type);
    v("Size", "size", r.size);
    v("URL", "url", r.url);
    v("Path", "-", r.path);  // never serialised
  }
};

struct StoredFile {
  std::string data;
  std::string mime_type;
};

// The store behind uploads and downloads.
class FileStore {
 public:
  virtual ~FileStore() = default;
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<StoredFile> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<Attachment> Save(const Context& ctx, const std::string& filename, const std::string& mime_type,
                                  std::string_view data) = 0;
};

}  // namespace tovarin::ports
