#include "shell/grants.hpp"

#include <fmt/format.h>

#include <array>

#include "net/url.hpp"

namespace tovarin::shell {
namespace {

// Offered to the backend's page in window "main".
constexpr std::array kOffered = {
    // The shell's own commands.
    "pick_folder", "ack_exit", "confirm_exit", "decline_exit", "check_shell_update", "apply_shell_update",
    // Events between the page and the shell.
    "core:event/listen", "core:event/unlisten", "core:event/emit", "core:event/emit_to",
    // Identity of the program.
    "core:app/version", "core:app/name", "core:app/framework_version", "core:app/identifier", "core:app/bundle_type",
    // The window's controls the page draws itself, and its size and state.
    "core:window/minimize", "core:window/maximize", "core:window/unmaximize", "core:window/close",
    "core:window/start_dragging", "core:window/set_title", "core:window/scale_factor", "core:window/inner_size",
    "core:window/outer_size", "core:window/inner_position", "core:window/outer_position", "core:window/is_fullscreen",
    "core:window/is_minimized", "core:window/is_maximized", "core:window/is_focused", "core:window/is_visible",
    "core:window/title",
    // Dialogs and the system's URL opener.
    "dialog/message", "dialog/open", "dialog/save", "opener/open_url"};

// Known to the page's script API but never granted: asking for them is
// refused as a breach of the grants, not as a typo.
constexpr std::array kRefused = {
    "shell/execute", "shell/kill", "shell/open", "shell/spawn", "shell/stdin_write", "opener/open_path",
    "opener/reveal_item_in_dir", "core:window/show", "core:window/hide", "core:window/set_focus",
    "core:window/set_size", "core:window/set_position", "core:window/set_fullscreen", "core:window/center",
    "core:window/set_always_on_top", "core:window/set_resizable", "core:window/set_decorations",
    "core:app/app_show", "core:app/app_hide", "core:app/default_window_icon", "core:app/set_app_theme",
    "core:app/set_dock_visibility", "core:app/fetch_data_store_identifiers", "core:app/remove_data_store"};

template <size_t N>
bool Contains(const std::array<const char*, N>& table, std::string_view key) {
  for (const char* k : table)
    if (key == k) return true;
  return false;
}

}  // namespace

bool is_offered_command(std::string_view key) { return Contains(kOffered, key); }

bool page_matches_grant(std::string_view page_url) {
  // Blanks are never part of an address the window reports.
  if (page_url.empty() || page_url.front() == ' ' || page_url.back() == ' ') return false;
  auto parts = net::ParseURL(page_url);
  return parts && parts->scheme == "http" && parts->host == "127.0.0.1";
}

Grant check_grant(std::string_view key, const CallSite& site) {
  const bool offered = Contains(kOffered, key);
  if (!offered && !Contains(kRefused, key)) return Grant::kNotFound;
  if (!offered) return Grant::kNotAllowed;
  if (site.window_label != kGrantedWindow || !site.top_frame || !page_matches_grant(site.page_url)) {
    return Grant::kNotAllowed;
  }
  return Grant::kAllowed;
}

std::string grant_refusal_text(std::string_view key, Grant grant) {
  if (grant == Grant::kNotFound) return fmt::format("Command {} not found", key);
  return fmt::format("Command {} not allowed by ACL", key);
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

std::string opener_refusal_text(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }

}  // namespace tovarin::shell
