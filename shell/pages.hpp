// The shell's own pages while the backend is not there: a loading page and a
// failure page with a retry link. Both are data: URLs and run no script.
#pragma once

#include <string>
#include <string_view>

namespace tovarin::shell {

// The retry link of the failure page. The navigation guard compares every
// navigation with it as a whole text; the host lies under ".invalid", which
// never resolves, so the link cannot leave the shell.
inline constexpr std::string_view kRetrySentinelUrl = "http://tovarin-retry.invalid/retry";

// "data:text/html;charset=utf-8;base64," and the standard Base64 of html,
// without line breaks.
std::string html_data_url(std::string_view html);
std::string loading_page_url();
// The failure page showing error_text ("&", "<", ">" and '"' escaped).
std::string failure_page_url(std::string_view error_text);

namespace detail {
std::string loading_page_html();
std::string failure_page_html(std::string_view error_text);
}  // namespace detail

}  // namespace tovarin::shell
