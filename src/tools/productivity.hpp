// The productivity tools: e-mail over SMTP, CalDAV calendar events, reads
// from the code host's REST API, an in-memory to-do list with parent lineage
// and translation by a model. Outside services are configured by environment
// variables read once at registration; a tool whose settings are missing
// stays registered and answers its "disabled" error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/ports/llm.hpp"
#include "net/client.hpp"

namespace tovarin::tools {

// The settings of the outside services. The passwords and the token stay in
// memory and go only to their own service.
struct ProductivityConfig {
  std::string BrowserAPIBase;
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string SMTPFrom;
  std::string CalDAVURL;
  std::string CalDAVUser;
  std::string CalDAVPass;
  std::string GitHubToken;
  // The code host's REST API base ("TOVARIN_GITHUB_API_BASE").
  std::string GitHubAPIBase = std::string(kDefaultGitHubAPIBase);

  static constexpr std::string_view kDefaultGitHubAPIBase = "https://api.github.com";
};

// Reads the variables as they are; only the API base has a default.
ProductivityConfig LoadProductivityConfig();

using TranslateModelFunc = std::function<std::string(const Context& ctx)>;

struct ProductivityToolDeps {
  std::shared_ptr<ports::LLMClient> LLMClient;  // may be null: translate is disabled
  std::shared_ptr<net::Client> HTTPClient;      // null: one with a 30 s limit is made
  std::string TranslateModel;
  TranslateModelFunc TranslateModelFn;  // may be empty
  // Settings given here instead of the environment (tests).
  std::optional<ProductivityConfig> Config;
  // The whole SMTP exchange's limit.
  std::chrono::milliseconds SMTPTimeout{std::chrono::seconds(30)};
  // Extra trust anchors (PEM) for the SMTP server's certificate; the system
  // store otherwise.
  std::string SMTPCAFile;
};

inline constexpr int64_t kProductivityMaxBody = 1048576;
inline constexpr std::chrono::seconds kProductivityHTTPTimeout{30};

// email, calendar, todo, translate ("productivity") and github ("github").
void RegisterProductivityTools(fc::mcp::ToolRegistry* registry, ProductivityToolDeps deps);

// ---- to-do -------------------------------------------------------------------

struct TodoItem {
  static constexpr std::string_view kRecordName = "TodoItem";
  std::string id;
  std::string title;
  std::string status;
  std::string parent_id;
  std::string due_date;
  int64_t priority = 0;
  std::string created_at;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Title", "title", r.title);
    v("ParentID", "parent_id,omitempty", r.parent_id);
    v("Status", "status", r.status);
    v("Priority", "priority", r.priority);
    v("DueDate", "due_date,omitempty", r.due_date);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// Entries the to-do list keeps; creating one more drops the oldest created.
inline constexpr size_t kMaxTodoItems = 1000;

// A to-do list, shared by every call of the tool.
class TodoStore {
 public:
  explicit TodoStore(size_t max_items = kMaxTodoItems) : max_items_(max_items == 0 ? 1 : max_items) {}
  Result<Json> Handle(const Context& ctx, const SortedJson& args);

 private:
  void PutLocked(TodoItem item);

  const size_t max_items_;
  mutable std::shared_mutex mu_;
  std::map<std::string, TodoItem> items_;
  // Creation order, to drop the oldest entry first.
  uint64_t next_seq_ = 0;
  std::map<std::string, uint64_t> seq_of_;
  std::map<uint64_t, std::string> by_age_;
};

// The one to-do list of the process: every registration hands out this one.
std::shared_ptr<TodoStore> ProcessTodoStore();

// ---- translate ---------------------------------------------------------------

Result<Json> toolTranslate(const Context& ctx, const SortedJson& args, ports::LLMClient* client,
                           const std::string& model, const TranslateModelFunc& model_fn);

// ---- conversions used by other tools -----------------------------------------

// A whole number as it is, a fraction cut toward zero, a trimmed decimal
// text; 0 for anything else.
int64_t browserToInt(const SortedJson& v);
std::string base64StdEncode(std::string_view bytes);
// False for system folders ("/etc", "/proc", "/sys", "/dev", "/boot",
// "/root" as plain prefixes of the absolute form) and for any ".." in the
// path as given.
bool isPathSafe(const std::string& path);

// ---- calendar and code host --------------------------------------------------

// The VEVENT blocks of a body, each a table from the lower-cased property
// name (parameters dropped) to its value.
std::vector<std::map<std::string, std::string>> parseICalEvents(std::string_view body);
// The code host's address of a file: owner and repository escaped as one
// path segment each, the file path segment by segment with its "/" kept,
// and a non-empty ref as a query value.
std::string githubContentsPath(const std::string& owner, const std::string& repo, const std::string& file,
                               const std::string& ref);
// Backslash, ";" and "," escaped, line breaks as "\n".
std::string escapeICalText(std::string_view text);

}  // namespace tovarin::tools
