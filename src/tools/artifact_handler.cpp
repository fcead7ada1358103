/*
 * Serves two requests on stored artifacts: a page of a conversation's records as JSON, and the
 * content of one file. Both handlers check the repository and the URL parameters first, then
 * query, and each failed step writes its own error reply and returns, so a request gets one
 * answer. A download goes from the record to the conversation check, the sandbox path, the opened
 * file and last the stream.
 */
#include "tools/artifact_handler.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "foundation/response/response.hpp"
#include "tools/file_transfer.hpp"

namespace tovarin::tools {
namespace {

using logging::F;

constexpr int64_t kDefaultListLimit = 100;

// Returns true after it has already written the 503 reply, so the caller must return at once and
// write nothing more.
bool Unavailable(net::Request& c, const std::shared_ptr<storage::ArtifactRepository>& repo) {
  if (repo) return false;
  response::ErrorResponse(c, 503, 50300, "产物服务未配置");
  return true;
}

}  // namespace

// A null row gives a DTO with default fields instead of a crash.
artifactDTO toArtifactDTO(const storage::ArtifactRow* row) {
  artifactDTO d;
  if (row == nullptr) return d;
  d.id = row->id;
  d.tenant_id = row->tenant_id;
  d.conversation_id = row->conversation_id;
  d.file_name = row->file_name;
  d.file_path = row->file_path;
  d.ext = row->ext;
  d.size = row->size;
  d.mime_type = row->mime_type;
  d.source_agent = row->source_agent;
  d.source_task = row->source_task;
  d.created_at = FormatRFC3339(row->created_at.UTC());
  return d;
}

std::string sanitizeFileName(std::string_view name) {
  // Trailing separators go first, so "out/report.pdf/" gives "report.pdf" and not an empty last
  // element. A name of slashes alone ends up empty and becomes "artifact" below.
  if (name.empty()) return "artifact";
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  std::string out;
  for (const char ch : name) {
    // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would count
    // as below 32; the cast keeps such names whole.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 32 || ch == '"') continue;  // line breaks are below 32 too
    out += ch;
  }
  // Tested after the filtering, because removing quotes can itself leave nothing or a bare "..".
  if (out.empty() || out == "." || out == "..") return "artifact";
  return out;
}

void ArtifactHandler::ListArtifacts(net::Request& c) {
  if (Unavailable(c, repo_)) return;
  const std::string conv = c.Param("id");
  if (conv.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少会话 ID");
    return;
  }
  int64_t limit = kDefaultListLimit;
  // A missing, unreadable or non-positive limit falls back to 100 rather than failing the request.
  // The offset works alike, except that zero is valid.
  if (auto n = ParseInt(c.Query("limit")); n && *n > 0) limit = *n;
  int64_t offset = 0;
  if (auto n = ParseInt(c.Query("offset")); n && *n >= 0) offset = *n;
  auto rows = repo_->ListByConversation(c.Context(), conv, limit, offset);
  if (!rows) {
    log_.Warn("TP-SIDEBAR-2: ListArtifacts 查询失败", {F("conversation_id", conv), logging::Err(rows.error())});
    response::ErrorResponse(c, 500, 50001, "查询产物列表失败");
    return;
  }
  // Starts as an array so that a conversation without artifacts is answered with [] and not null.
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(ToJson(toArtifactDTO(&row)));
  response::SuccessResponse(c, std::move(list));
}

void ArtifactHandler::DownloadArtifact(net::Request& c) {
  if (Unavailable(c, repo_)) return;
  const std::string conv = c.Param("id");
  const std::string artifact_id = c.Param("artifactID");
  if (conv.empty() || artifact_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少会话 ID 或产物 ID");
    return;
  }
  // The result has two levels: a failed query gives 500, a successful query without a row gives
  // 404.
  auto found = repo_->GetByID(c.Context(), artifact_id);
  if (!found) {
    log_.Warn("TP-SIDEBAR-2: DownloadArtifact 查询失败", {F("artifact_id", artifact_id), logging::Err(found.error())});
    response::ErrorResponse(c, 500, 50001, "查询产物记录失败");
    return;
  }
  if (!*found) {
    response::ErrorResponse(c, 404, 40400, "产物不存在");
    return;
  }
  const storage::ArtifactRow& row = **found;
  // The lookup used the artifact ID alone, so this comparison is what ties the record to the
  // conversation in the URL. Without it, an ID from another conversation would be served.
  if (row.conversation_id != conv) {
    log_.Warn("TP-SIDEBAR-2: DownloadArtifact conversation_id 不匹配（疑似越权访问）",
              {F("url_conv_id", conv), F("record_conv_id", row.conversation_id), F("artifact_id", artifact_id)});
    response::ErrorResponse(c, 400, 40001, "产物不属于该会话");
    return;
  }
  // The stored path is resolved against the sandbox before anything is opened, and a path that
  // fails this is refused with 400.
  auto abs = persistence::resolveSandboxPath(row.file_path);
  if (!abs) {
    log_.Warn("TP-SIDEBAR-2: DownloadArtifact 路径穿越校验失败",
              {F("file_path", row.file_path), logging::Err(abs.error())});
    response::ErrorResponse(c, 400, 40001, "产物路径不合法");
    return;
  }
  // Receives the errno of a failed open, which separates a file that no longer exists (404) from
  // other read errors (500).
  int err = 0;
  auto file = OpenedFile::Open(*abs, &err);
  if (!file) {
    if (err == ENOENT) {
      log_.Warn("TP-SIDEBAR-2: DownloadArtifact 文件不存在（可能已被清理）",
                {F("abs_path", *abs), F("artifact_id", artifact_id)});
      response::ErrorResponse(c, 404, 40400, "产物文件不存在");
      return;
    }
    log_.Warn("TP-SIDEBAR-2: DownloadArtifact 读取文件失败", {F("abs_path", *abs), logging::Err(file.error())});
    response::ErrorResponse(c, 500, 50001, "读取产物文件失败");
    return;
  }
  // Set before streaming starts, since headers must go out ahead of the body. The name is
  // sanitized because a quote or line break in it would break out of the quoted value.
  c.Writer().Header().Set("Content-Disposition",
                          fmt::format("attachment; filename=\"{}\"", sanitizeFileName(row.file_name)));
  StreamFileBody(c, *file, row.mime_type.empty() ? "application/octet-stream" : row.mime_type);
}

std::shared_ptr<ArtifactHandler> NewArtifactHandler(std::shared_ptr<storage::ArtifactRepository> repo,
                                                    logging::Logger log) {
  return std::make_shared<ArtifactHandler>(std::move(repo), std::move(log));
}

}  // namespace tovarin::tools
