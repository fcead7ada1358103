/*
 * Builds the connector tools from one static table and registers them with the tool registry. For
 * each row the property list becomes a JSON schema, and a handler is made that holds its own
 * copies of the connector name and the allowed actions. A call passes through the action check
 * first, then goes to the connector registry under a time limit with the action taken out of its
 * parameters. The handlers share the connector registry but keep no state between calls.
 */
#include "tools/connector_tools.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {

struct Prop {
  const char* name;
  const char* type;
  const char* description;
};

// One row of the table. tool is the name callers see, connector the name given to Execute, and
// actions the list the handler enforces. The actions are also spelled out in description and in
// the "action" property; nothing derives one from the other, so a new action has to be added in
// all three places.
struct ConnectorTool {
  const char* tool;
  const char* connector;
  std::vector<std::string> actions;
  const char* description;
  std::vector<Prop> props;
};

// Built on the first call and kept until the program ends; C++ makes that first construction safe
// between threads.
const std::vector<ConnectorTool>& Tools() {
  static const std::vector<ConnectorTool> kTools = {
      {"github_connector",
       "github",
       {"list_repos", "create_issue", "get_pr"},
       "GitHub 连接器: 操作仓库与 Issue。action=list_repos|create_issue|get_pr",
       {{"action", "string", "list_repos | create_issue | get_pr"},
        {"owner", "string", "仓库所有者（create_issue/get_pr）"},
        {"repo", "string", "仓库名（create_issue/get_pr）"},
        {"title", "string", "Issue 标题（create_issue）"},
        {"body", "string", "Issue 正文（create_issue）"},
        {"labels", "string", "逗号分隔标签（create_issue）"},
        {"pr_number", "integer", "PR 编号（get_pr）"}}},
      {"slack_connector",
       "slack",
       {"send_message", "upload_file", "list_channels", "create_channel"},
       "Slack 连接器: 发送消息与管理频道。action=send_message|upload_file|list_channels|create_channel",
       {{"action", "string", "send_message | upload_file | list_channels | create_channel"},
        {"channel", "string", "频道名称或 ID（send_message/upload_file）"},
        {"text", "string", "消息文本（send_message）"},
        {"filename", "string", "文件名（upload_file）"},
        {"content", "string", "文件内容（upload_file）"},
        {"name", "string", "频道名称（create_channel）"}}},
      {"notion_connector",
       "notion",
       {"search", "get_page", "create_page"},
       "Notion 连接器: 搜索与编辑页面。action=search|get_page|create_page",
       {{"action", "string", "search | get_page | create_page"},
        {"query", "string", "搜索关键词（search）"},
        {"page_size", "integer", "最大结果数（search，默认 10）"},
        {"page_id", "string", "页面 ID（get_page）"},
        {"parent_database_id", "string", "父数据库 ID（create_page）"},
        {"properties", "object", "页面属性对象（create_page）"}}},
      {"jira_connector",
       "jira",
       {"create_issue", "get_issue", "search_issues", "add_comment"},
       "Jira 连接器: 创建与查询 Issue。action=create_issue|get_issue|search_issues|add_comment",
       {{"action", "string", "create_issue | get_issue | search_issues | add_comment"},
        {"project_key", "string", "项目 Key（create_issue）"},
        {"summary", "string", "Issue 标题（create_issue）"},
        {"description", "string", "Issue 描述（create_issue）"},
        {"issue_type", "string", "Issue 类型，默认 Task（create_issue）"},
        {"issue_key", "string", "Issue Key（get_issue/add_comment）"},
        {"jql", "string", "JQL 查询语句（search_issues）"},
        {"max_results", "integer", "最大结果数（search_issues，默认 50）"},
        {"comment", "string", "评论文本（add_comment）"}}},
  };
  return kTools;
}

}  // namespace

void RegisterConnectorTools(fc::mcp::ToolRegistry* registry, const ConnectorToolDeps& deps) {
  if (registry == nullptr || !deps.Registry) return;
  for (const auto& t : Tools()) {
    SortedJson props = SortedJson::object();
    for (const auto& p : t.props) props[p.name] = {{"type", p.type}, {"description", p.description}};
    // Only action is marked as required, since the other properties belong to particular actions.
    // Neither the schema nor the handler ties them together, so create_issue without a title still
    // reaches Execute.
    SortedJson schema = {{"type", "object"}, {"properties", std::move(props)}, {"required", {"action"}}};
    // The handler captures copies because it runs after this function has returned and deps may be
    // gone. The shared pointer keeps the connector registry alive as long as the handler exists.
    auto connectors = deps.Registry;
    std::string connector = t.connector;
    std::vector<std::string> actions = t.actions;
    registry->RegisterTool(
        t.tool, t.description,
        [connectors, connector, actions](const Context& ctx, const SortedJson& args) -> Result<Json> {
          std::string valid = Join(actions, ", ");
          // A missing action and an empty one end in the same error, which lists the valid names.
          std::string action = ArgText(args, "action").value_or("");
          if (action.empty()) return Fail(Errorf("action required (valid: {})", valid));
          // The match is exact, including case: "Get_PR" is refused where "get_pr" is accepted.
          if (std::find(actions.begin(), actions.end(), action) == actions.end())
            return Fail(Errorf("unsupported action: {} (valid: {})", action, valid));
          // Starting from an object means that a call with nothing but an action passes {} and not
          // null. For example, {"action": "get_pr", "repo": "r", "pr_number": 7} becomes {"repo":
          // "r", "pr_number": 7}.
          SortedJson params = SortedJson::object();
          if (args.is_object())
            for (const auto& [k, v] : args.items())
              if (k != "action") params[k] = v;
          // The limit is counted from this call, not from registration, and the steady clock keeps
          // it unaffected by changes to the system time.
          auto [call, cancel] = WithDeadline(ctx, std::chrono::steady_clock::now() + kConnectorCallLimit);
          auto r = connectors->Execute(call, connector, action, params);
          // Called before the result is looked at, so success and failure both pass through it.
          cancel();
          if (!r) return Fail(Wrap(r.error(), "connector {}.{} failed", connector, action));
          return r;
        },
        std::move(schema));
    (void)registry->SetToolset(t.tool, "connector");
  }
}

}  // namespace tovarin::tools
