/*
 * Builds two self-contained HTML pages and packs each into a data: URL. Style and body text go
 * through Document, and the resulting string is Base64 encoded. Document inserts its arguments
 * unescaped, so text that is not a literal must be escaped before it gets there; error_text is the
 * one such input, and failure_page_html escapes it.
 */
#include "shell/pages.hpp"

#include "common/text.hpp"

namespace tovarin::shell {
namespace {

constexpr std::string_view kSharedStyle =
    "html,body{margin:0;height:100%;}"
    "body{display:flex;align-items:center;justify-content:center;background:#f5f7fa;color:#303133;"
    "font-family:\"Microsoft YaHei\",\"PingFang SC\",sans-serif;}"
    ".box{text-align:center;}"
    "h1{font-size:20px;font-weight:600;margin:0 0 8px;}"
    "p{font-size:13px;color:#909399;}";

// The animation is pure CSS, so the spinner turns without script. With border-box the 3px border
// counts within the 36px.
constexpr std::string_view kLoadingStyle =
    ".spinner{width:36px;height:36px;box-sizing:border-box;border:3px solid #dcdfe6;border-top-color:#378ADD;"
    "border-radius:50%;margin:0 auto 16px;animation:spin 1s linear infinite;}"
    "@keyframes spin{to{transform:rotate(360deg);}}"
    "p{margin:0;}";

// The break rules let a long unbroken path or URL in the error text wrap inside the 640px box.
constexpr std::string_view kFailureStyle =
    ".box{max-width:640px;padding:24px;}"
    "p{margin:4px 0;word-break:break-all;overflow-wrap:anywhere;}"
    ".retry-btn{display:inline-block;margin-top:20px;padding:8px 32px;background:#378ADD;color:#fff;"
    "font-size:14px;border-radius:4px;text-decoration:none;cursor:pointer;}"
    ".retry-btn:hover{background:#2f76c0;}";

std::string Document(std::string_view title, std::string_view style, std::string_view body) {
  std::string out = "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>";
  out += title;
  out += "</title><style>";
  out += kSharedStyle;
  // The page's own rules come after the shared ones, so they win where selectors are equally
  // specific.
  out += style;
  out += "</style></head><body><div class=\"box\">";
  out += body;
  out += "</div></body></html>";
  return out;
}

std::string EscapeHtml(std::string_view text) {
  // The ampersand goes first: done last, it would turn the "&lt;" made from "<" into "&amp;lt;".
  std::string out = ReplaceAll(text, "&", "&amp;");
  out = ReplaceAll(out, "<", "&lt;");
  out = ReplaceAll(out, ">", "&gt;");
  // Single quotes stay as they are, so the result fits element text and double-quoted attributes
  // only.
  return ReplaceAll(out, "\"", "&quot;");
}

}  // namespace

namespace detail {

std::string loading_page_html() {
  return Document("Tovarin 正在启动…", kLoadingStyle,
                  "<div class=\"spinner\"></div><h1>Tovarin 正在启动…</h1>"
                  "<p>正在准备本地服务，首次启动可能需要 1~2 分钟，请稍候</p>");
}

std::string failure_page_html(std::string_view error_text) {
  std::string body =
      "<h1>Tovarin 个人版启动失败</h1><p>本地服务未能正常启动，请点击下方按钮重试。</p><p>错误详情：";
  body += EscapeHtml(error_text);
  body += "</p><a class=\"retry-btn\" href=\"";
  // Goes in without escaping, as the constant holds none of the four escaped characters.
  body += kRetrySentinelUrl;
  body += "\">重试</a>";
  return Document("Tovarin 启动失败", kFailureStyle, body);
}

}  // namespace detail

std::string html_data_url(std::string_view html) {
  // Base64 leaves no "#", "%" or non-ASCII byte to percent-encode; the charset is what makes the
  // Chinese text decode correctly.
  return "data:text/html;charset=utf-8;base64," + Base64Encode(html);
}

std::string loading_page_url() { return html_data_url(detail::loading_page_html()); }

std::string failure_page_url(std::string_view error_text) {
  return html_data_url(detail::failure_page_html(error_text));
}

}  // namespace tovarin::shell
