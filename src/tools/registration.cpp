/*
 * Fills a tool registry with tool definitions and holds the tables and the counter that other
 * tools consult. A registration function lists a tool's parameters as Prop entries, Schema() turns
 * them into a JSON schema, and Put() registers the result with its handler and toolset.
 * AsToolHandler() adapts tools that answer plain text to the handler type Put() takes. The tables
 * and the default gate are function-local statics, built on first use and shared by the whole
 * process.
 */
#include "tools/registration.hpp"

#include <utility>

#include <fmt/format.h>
#include <vector>

#include "common/text.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/exec_support.hpp"
#include "tools/exec_tools.hpp"
#include "tools/file_search.hpp"
#include "tools/request_tools.hpp"
#include "tools/task_control.hpp"

namespace tovarin::tools {

namespace {

struct Prop {
  const char* name;
  const char* type;
  const char* description;  // nullptr: the property has none
};

// Builds an object schema from the property list. Properties are filled by key, so a name given
// twice keeps only its last entry.
SortedJson Schema(std::initializer_list<Prop> props, std::vector<std::string> required) {
  SortedJson properties = SortedJson::object();
  for (const auto& p : props) {
    SortedJson one = {{"type", p.type}};
    // A null description has to be skipped, because a string cannot be built from a null pointer.
    if (p.description != nullptr) one["description"] = p.description;
    properties[p.name] = std::move(one);
  }
  SortedJson schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is left out altogether, not written as an empty array;
  // time_calc, random_gen and evolved_skill take this path.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

void Put(fc::mcp::ToolRegistry* r, const std::string& name, const std::string& description,
         fc::mcp::ToolHandler handler, SortedJson schema, const std::string& toolset) {
  // An empty handler means the tool is not offered. The return comes before the registry is
  // touched, so an entry already registered under that name stays as it is.
  if (!handler) return;
  r->RegisterTool(name, description, std::move(handler), std::move(schema));
  (void)r->SetToolset(name, toolset);
}

}  // namespace

fc::mcp::ToolHandler AsToolHandler(ToolFn fn) {
  return [fn = std::move(fn)](const Context& ctx, const SortedJson& args) -> Result<Json> {
    // A failed tool leaves here with its error. A successful text is wrapped as a JSON string, so
    // the calculator answers (1+2)*3 with "9", not with the number 9.
    TOVARIN_ASSIGN_OR_RETURN(auto text, fn(ctx, args));
    return Json(std::move(text));
  };
}

// One flat schema serves seven actions, so which parameters belong to which action is told only in
// the description texts. edit_action and mode_perm have names of their own because action and mode
// already select the operation and the kind of search.
SortedJson fileUnifiedSchema() {
  SortedJson s = Schema(
      {
          {"action", "string",
           "read(默认,读文件) | list(列目录) | search(搜内容) | write(写文件) | edit(精准编辑) | delete(删除) | "
           "create_directory(建目录)"},
          {"path", "string", "沙箱内相对路径（read/list/write/edit/delete/create_directory/search 根目录）"},
          {"max_bytes", "integer", "read：最大读取字节，默认 1MB"},
          {"recursive", "boolean", "list：是否递归；delete：删除目录需 true"},
          {"content", "string", "write：要写入的内容"},
          {"append", "boolean", "write：是否追加模式，默认覆盖"},
          {"edit_action", "string", "edit 子操作: find_replace | insert_lines | delete_lines"},
          {"old_text", "string", "edit=find_replace：查找文本"},
          {"new_text", "string", "edit=find_replace/insert_lines：替换/插入文本"},
          {"line_num", "integer", "edit=insert_lines（行后插入）/delete_lines（起始行号）"},
          {"line_count", "integer", "edit=delete_lines：删除行数，默认 1"},
          {"pattern", "string", "search：搜索模式（literal 或 regex）"},
          {"mode", "string", "search：literal（默认）或 regex"},
          {"include", "string", "search：Glob 包含模式（如 *.go）"},
          {"exclude", "string", "search：Glob 排除模式"},
          {"max_results", "integer", "search：最大返回条数，默认 50"},
          {"context_lines", "integer", "search：匹配行前后上下文行数"},
          {"max_file_size", "integer", "search：单文件最大字节数，默认 1MB"},
          {"mode_perm", "integer", "create_directory：权限位（默认 0755）"},
      },
      {"action"});
  // Schema() knows nothing of enums, so the list is added afterwards. It has to name the same
  // actions as the description of action above.
  s["properties"]["action"]["enum"] = {"read", "list", "search", "write", "edit", "delete", "create_directory"};
  return s;
}

void RegisterBuiltinTools(fc::mcp::ToolRegistry* r) {
  if (r == nullptr) return;
  Put(r, "calculator", "四则运算: 支持 + - * / ^ % 和括号", AsToolHandler(toolCalculator),
      Schema({{"expression", "string", "算术表达式，如 (1+2)*3"}}, {"expression"}), "core");
  // The two modes use different parameters, base_time with offsets or start_date with end_date, so
  // none is marked required.
  Put(r, "time_calc",
      // The layout notation is named by its reference moment, which is what
      // the model has to write.
      "时间计算: 加减天数/小时/分钟/日期差/格式化。加减用base_time+add_days/add_hours/add_minutes；"
      "日期差用start_date+end_date+operation=difference。format 支持 Python strftime 占位符(如 "
      "%Y-%m-%d %H:%M:%S) 或 参考时刻布局(2006-01-02 15:04:05)参考时间格式",
      AsToolHandler(toolTimeCalc),
      Schema({{"base_time", "string", "基准时间 RFC3339或YYYY-MM-DD，空则用当前"},
              {"add_days", "number", "加减天数（可为负）"},
              {"add_hours", "number", "加减小时"},
              {"add_minutes", "number", "加减分钟（可为负）"},
              {"start_date", "string", "起始日期 YYYY-MM-DD（日期差模式）"},
              {"end_date", "string", "结束日期 YYYY-MM-DD（日期差模式）"},
              {"operation", "string", "difference=计算日期差; add=加减时间(默认)"},
              {"unit", "string", "日期差单位: days(默认)/hours/minutes"},
              {"format", "string",
               "输出格式，支持 Python strftime(如 %Y-%m-%d %H:%M:%S) 或 参考时刻布局(2006-01-02 "
               "15:04:05)参考时间格式，默认 RFC3339"}},
             {}),
      "core");
  Put(r, "json", "JSON 处理：operation=parse(默认,解析+美化)|validate(仅校验)|flatten(扁平化)", AsToolHandler(toolJSON),
      Schema({{"text", "string", "JSON 字符串"},
              {"operation", "string", "parse(默认) | validate | flatten"},
              {"indent", "integer", "缩进空格数（parse，默认 2）"}},
             {"text"}),
      "core");
  Put(r, "regex_match", "正则表达式匹配", AsToolHandler(toolRegexMatch),
      Schema({{"pattern", "string", "RE2 正则语法"},
              {"text", "string", nullptr},
              {"find_all", "boolean", "true 返回所有匹配，false 返回首个"}},
             {"pattern", "text"}),
      "core");
  // Two parameter styles are offered side by side: operation alone, or encoding together with
  // action. Neither can be required, so only text is.
  Put(r, "encode_decode",
      "Base64/URL/Hex 编解码。支持两种参数风格：1) "
      "operation='base64_decode'/'base64_encode'/'url_decode'（推荐，组合形式）; 2) "
      "encoding='base64'+action='decode'（分离形式）",
      AsToolHandler(toolEncodeDecode),
      Schema({{"text", "string", "待编解码的文本（也可用 input/data/content 别名）"},
              {"operation", "string",
               "组合操作：base64_decode | base64_encode | url_decode | url_encode | hex_decode | hex_encode（推荐）"},
              {"encoding", "string", "编码类型：base64 | url | hex（与 action 配合使用）"},
              {"action", "string", "操作：encode | decode（与 encoding 配合使用）"}},
             {"text"}),
      "core");
  Put(r, "random_gen", "随机数/UUID生成。type=int(默认,min/max范围)|uuid|string(随机字符串)",
      AsToolHandler(toolRandomGen),
      Schema({{"type", "string", "int(默认) | uuid | string"},
              {"min", "integer", "int 类型最小值（默认 0）"},
              {"max", "integer", "int 类型最大值（默认 100）"},
              {"length", "integer", "string 类型长度（默认 16）"}},
             {}),
      "core");
}

// The handlers go from deps straight to Put(), so each of the three tools appears only when its
// own handler is set; with empty deps nothing is registered.
void RegisterEnhancedTools(fc::mcp::ToolRegistry* r, const EnhancedToolDeps& deps) {
  if (r == nullptr) return;
  Put(r, "web_search",
      "网络搜索: 联网检索网页，返回标题/URL/摘要；需配置 DeepSeek 密钥（个人版直连 DeepSeek Search API）",
      deps.web_search,
      Schema({{"query", "string", "搜索关键词"}, {"max_results", "integer", "最大返回条数，默认 5"}}, {"query"}),
      "search");
  Put(r, "evolved_skill", "执行进化技能: 查询→宪法验证→执行→计数自增", deps.evolved_skill,
      Schema({{"skill_id", "string", "技能 ID"},
              {"skill_name", "string", "技能名称"},
              {"args", "string", "执行参数（可选）"}},
             {}),
      "skill");
  Put(r, "web_fetch",
      "获取指定 URL 的网页正文内容，返回清洗后的可读 Markdown 文本。适用于阅读新闻文章、技术文档、博客等网页内容。"
      "注意：不能用于需要登录的页面、需 JavaScript 渲染的 SPA 页面、或非 HTML 内容（图片、PDF、视频等直接 URL）。",
      deps.web_fetch,
      Schema({{"url", "string", "完整的 HTTP/HTTPS URL"}, {"max_chars", "integer", "返回正文的最大字符数，默认 5000"}},
             {"url"}),
      "search");
}

void RegisterLiteTools(fc::mcp::ToolRegistry* r, const EnhancedToolDeps& deps) {
  if (r == nullptr) return;
  std::shared_ptr<safety::mcp::ToolSafetyChecker> checker = deps.safety_checker;
  if (!checker) {
    // Used only when the caller gave no checker. The local pointer takes the fallback, since deps
    // is const and keeps its null.
    checker = std::make_shared<safety::mcp::DefaultToolSafetyChecker>(safety::mcp::DefaultBlockedCommandPatterns(),
                                                                      std::vector<Regex>{});
  }
  // The limits in this text are plain literals that nothing here ties to the handler, so a changed
  // time-out or output cap has to be written here as well.
  Put(r, "bash_exec",
      "执行 Shell 命令。\n"
      "⚠️ 本机执行限制：命令在本机直接执行（host Linux 进程组（setsid）），工作目录锁定在根目录下（见 system prompt "
      "[EXEC]），外部绝对路径被安全检查（checker）直接拒绝；超时 30s（最大 300s），输出上限 512KB。\n"
      "禁止 8 条高危操作：rm -rf /、rm -rf ~、mkfs、dd if=/dev/zero、(fork bomb)、| sh、| bash、nc -l。\n"
      "如果命令被安全检查拦截，返回 [安全拦截] 错误。\n"
      "被拦截后，你必须向用户解释原因并建议替代方案。禁止静默跳过。",
      makeBashExec({.checker = checker, .auditor = deps.shell_auditor, .provider = deps.sandbox_provider}),
      Schema({{"command", "string", "Shell 命令"},
              {"working_dir", "string", "相对工作目录（基于 FILE_ROOT，不能越界）"},
              {"timeout", "integer", "超时秒数，默认 30，最大 300"}},
             {"command"}),
      "exec");
  // deps.safety_checker plays no part here: this tool takes its own code checker, created anew at
  // each registration, and shares only the sandbox provider with bash_exec.
  Put(r, "python_exec",
      "执行 Python 代码。\n"
      "⚠️ Lite 模式：无模块白名单限制，可 import 任意模块；超时 120s（最大 300s），内存上限 256MB。\n"
      "⚠️ 仅有代码级检查，无进程级沙箱隔离：脚本以宿主机进程直接执行。\n"
      "仅禁止以下操作：① 6 个可绕过检查的模块（import/from "
      "subprocess、socket、threading、multiprocessing、ctypes、pickle）；② 删除类调用 "
      "os.remove/os.unlink/os.rmdir/os.removedirs；③ open() 的盘符绝对路径（如 C:/Windows/System32/drivers/etc/hosts）。\n"
      "工作目录即沙箱根（FILE_ROOT），脚本内直接写相对路径（如 open('report.md','w')）；不要加 data/files/ "
      "前缀——沙箱根下不存在 data/files/ 这一级，加了会落到嵌套子目录。\n"
      "如果代码被安全检查拦截，返回 [安全拦截] 错误。\n"
      "被拦截后，你必须向用户解释哪些模块/操作被限制，并建议替代方案。禁止静默跳过。",
      makePythonExec({.checker = safety::mcp::NewLitePythonCodeChecker(), .provider = deps.sandbox_provider}),
      Schema({{"code", "string", "Python 代码"},
              {"args", "string", "参数（可选）"},
              {"timeout", "integer", "超时秒数，默认 120，最大 300"}},
             {"code"}),
      "exec");
  Put(r, kTaskControlToolName, taskControlDescription(), handleTaskControl, taskControlSchema(), "govern");
}

void RegisterBaseTools(fc::mcp::ToolRegistry* r, const BaseToolDeps& deps) {
  if (r == nullptr) return;
  // A copy, so that missing actions can be filled in without changing deps. The two defaults are
  // independent: a caller may replace search and still get the standard create_directory. Both
  // must be set before makeFileTool() receives the struct.
  FileToolDeps file = deps.file;
  if (!file.search) file.search = makeSearchFiles();
  if (!file.create_directory) file.create_directory = makeCreateDirectory();
  Put(r, std::string(kFileToolName),
      "沙箱文件统一操作（限制在 TOVARIN_MCP_FILE_ROOT）: "
      "action=read(默认,读文件)|list(列目录)|search(搜内容,literal/regex)|write(写文件,覆盖/追加)|edit(精准编辑:find_"
      "replace/insert_lines/delete_lines,子操作用 edit_action)|delete(删文件/目录,目录需 "
      "recursive=true)|create_directory(建目录,权限位 mode_perm)",
      makeFileTool(file), fileUnifiedSchema(), "file");
  Put(r, "api_request", "HTTP API 请求：GET/POST/PUT/DELETE/PATCH，支持自定义头和体", AsToolHandler(toolAPIRequest),
      Schema({{"url", "string", "请求 URL"},
              {"method", "string", "GET(默认)/POST/PUT/DELETE/PATCH"},
              {"headers", "object", "自定义请求头"},
              {"body", "string", "请求体（JSON 字符串或纯文本）"},
              {"timeout", "integer", "超时秒数，默认 30"}},
             {"url"}),
      "core");
  Put(r, "code_review", "审查代码质量：检查 Bug/安全漏洞/性能问题", AsToolHandler(toolCodeReview),
      Schema({{"code", "string", "源代码文本"}, {"language", "string", "语言: go/python/js/ts/java 等"}}, {"code"}),
      "productivity");
}

// ---- tables ------------------------------------------------------------------

const std::set<std::string>& allowedCommands() {
  // The set is sorted, so the refusal text lists the words alphabetically, from awk to xargs.
  // Entries are compared as whole words, which is why python3 stands beside python.
  static const std::set<std::string> kSet = {"python", "python3", "node", "cat",    "ls",   "grep",  "wc",  "head",
                                             "tail",   "find",    "echo", "printf", "sort", "uniq",  "awk", "sed",
                                             "tr",     "cut",     "tee",  "xargs",  "file", "sleep", "exit"};
  return kSet;
}

bool isAllowedCommand(std::string_view command) {
  // Blanks around words are dropped, so "  ls -la  " gives ls. A blank command yields no words and
  // is refused before words[0] is read.
  const std::vector<std::string> words = Fields(command);
  return !words.empty() && allowedCommands().count(words[0]) > 0;
}

Status checkCommandWhitelist(std::string_view command) {
  // Has to come before the table lookup: python and node are allowed first words, so python -c
  // with inline code would otherwise be accepted below.
  if (hasInlineScriptFlag(command)) {
    return Fail(
        "[沙箱安全拦截] 检测到解释器内联脚本执行开关（-e/-c）。原因: 命令白名单不允许内联脚本载荷。建议: "
        "把脚本写入沙箱内文件后以 `python script.py` 方式执行，或改用 python_exec / file 工具。");
  }
  if (isAllowedCommand(command)) return Status();
  std::string names;
  for (const auto& n : allowedCommands()) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  // The cut backs off to a character boundary so that the refusal stays
  // valid UTF-8.
  return Fail(fmt::format(
      "[沙箱安全拦截] 命令不在允许列表中。允许的命令: {}。被拒绝的命令: {}。替代路径: 文件读写用 file "
      "工具（沙箱根内的相对路径，如 report.md，不要加 data/files/ 前缀）；确需完整命令执行的操作，请交回主代理重新派发 "
      "Pro Worker 处理。",
      names, CutBytes(command, 50)));
}

const std::set<std::string>& inlineScriptInterpreters() {
  static const std::set<std::string> kSet = {"python", "python3", "node"};
  return kSet;
}

bool CountGate::TryAcquire() {
  int cur = in_use_.load();
  while (cur < capacity_) {
    // A failed exchange loads the current count into cur, and the loop tests the capacity again
    // before it retries. With capacity 2 and one holder, two racing callers both read 1; one
    // stores 2, the other then sees 2 and gets false.
    if (in_use_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

// Call it once for each TryAcquire() that returned true; the gate only counts and does not know
// its holders.
void CountGate::Release() {
  int cur = in_use_.load();
  // Stops at zero, so a surplus call cannot make the count negative and let in more holders than
  // the capacity. The body is empty because a failed exchange already refreshes cur.
  while (cur > 0 && !in_use_.compare_exchange_weak(cur, cur - 1)) {
  }
}

CountGate& defaultDagGate() {
  static CountGate gate(2);
  return gate;
}

const Regex& captchaTitleRe() {
  // Matches anywhere in a title. Each .? allows one optional character, so rate limit, rate-limit
  // and ratelimit all hit, and the singular "too many request" covers the plural too.
  static const Regex kRe(
      "(?i)(captcha|验证码|人机验证|安全验证|访问过于频繁|访问频繁|异常流量|流量异常|点击验证|拖动验证|滑块验证|robot "
      "check|verify you are|unusual traffic|rate.?limit|too many request|ip.?blocked|被拦截|拦截页)");
  return kRe;
}

const Regex& tagRe() {
  // A match ends at the first closing bracket, so the text between two tags survives a replace. An
  // empty pair of brackets does not match.
  static const Regex kRe("<[^>]+>");
  return kRe;
}

}  // namespace tovarin::tools
