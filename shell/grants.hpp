// What a page may ask of the shell. The shell's window shows pages of the
// local backend; a page from anywhere else must not reach a single command.
// One table of the commands offered to the page and one check, run before
// any handler, by the GTK bridge and the headless one alike.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell {

// Command keys: the shell's own commands by name ("pick_folder"), framework
// and plugin commands as "<area>/<command>" ("core:event/listen",
// "dialog/message", "opener/open_url").
enum class Grant {
  kAllowed,     // offered and the call site matches
  kNotAllowed,  // a known command the page may not call, or a call site that does not match
  kNotFound,    // no such command
};

// Whether the calling page matches "http://127.0.0.1:*": http, the address
// 127.0.0.1, any port, path, query and fragment.
bool page_matches_grant(std::string_view page_url);
// The only window whose pages are granted anything.
inline constexpr std::string_view kGrantedWindow = "main";

Grant check_grant(std::string_view key, const CallSite& site);
// "Command <key> not allowed by ACL" / "Command <key> not found".
std::string grant_refusal_text(std::string_view key, Grant grant);

// Whether every command key is one offered to the page.
bool is_offered_command(std::string_view key);

// The opener's scope: mail, telephone and web links.
bool opener_url_allowed(std::string_view url);
// "Not allowed to open url <url>".
std::string opener_refusal_text(std::string_view url);

}  // namespace tovarin::shell
