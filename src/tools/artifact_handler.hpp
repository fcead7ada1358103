// The conversation's artifacts on the page: the list of files the tools
// produced in a conversation, and their download.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "storage/side_records.hpp"

namespace tovarin::tools {

// One entry of the list.
struct artifactDTO {
  static constexpr std::string_view kRecordName = "artifactDTO";
  std::string id;
  std::string tenant_id;
  std::string conversation_id;
  std::string file_name;
  std::string file_path;
  std::string ext;
  int64_t size = 0;
  std::string mime_type;
  std::string source_agent;
  std::string source_task;
  std::string created_at;  // UTC, whole seconds, "Z"

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("ConversationID", "conversation_id", r.conversation_id);
    v("FileName", "file_name", r.file_name);
    v("FilePath", "file_path", r.file_path);
    v("Ext", "ext", r.ext);
    v("Size", "size", r.size);
    v("MimeType", "mime_type", r.mime_type);
    v("SourceAgent", "source_agent,omitempty", r.source_agent);
    v("SourceTask", "source_task,omitempty", r.source_task);
    v("CreatedAt", "created_at", r.created_at);
  }
};

artifactDTO toArtifactDTO(const storage::ArtifactRow* row);

// The file name for a Content-Disposition header: the last path element
// without line breaks, quotes or control characters; "artifact" when
// nothing usable is left.
std::string sanitizeFileName(std::string_view name);

class ArtifactHandler {
 public:
  ArtifactHandler(std::shared_ptr<storage::ArtifactRepository> repo, logging::Logger log)
      : repo_(std::move(repo)), log_(std::move(log)) {}

  // GET /api/v1/chat/conversations/:id/artifacts
  void ListArtifacts(net::Request& c);
  // GET /api/v1/chat/conversations/:id/artifacts/:artifactID/download
  void DownloadArtifact(net::Request& c);

 private:
  std::shared_ptr<storage::ArtifactRepository> repo_;
  logging::Logger log_;
};

std::shared_ptr<ArtifactHandler> NewArtifactHandler(std::shared_ptr<storage::ArtifactRepository> repo,
                                                    logging::Logger log);

}  // namespace tovarin::tools
