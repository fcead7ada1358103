// The file store port: uploaded and generated files saved and read back by
// id. The chat requests carry stored files in the Attachment form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::ports {

// A stored file. JSON: id, name, mime_type, size, url; path is never serialised.
struct Attachment {
  std::string id;
  std::string name;
  std::string mime_type;
  int64_t size = 0;
  std::string url;
  std::string path;  // the full local path
};
void to_json(Json& j, const Attachment& a);
void from_json(const Json& j, Attachment& a);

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
