// The shell's own commands for the page in its window. The exit commands
// run at once on the main thread; the folder picker and the update commands
// run as tasks and answer when they are done. Any other name is not the
// shell's: the bridge answers "not found".
#pragma once

#include <functional>
#include <memory>

#include "shell/webview.hpp"

namespace tovarin::shell {

// The body of an update command: answers reply itself, once.
using UpdateCommandBody = std::function<void(const std::shared_ptr<Webview>& app, const CommandCall& call,
                                             CommandReply reply)>;
// The updater's two command bodies; until they are registered the two
// commands are not handled.
struct UpdateCommands {
  UpdateCommandBody check_shell_update;
  UpdateCommandBody apply_shell_update;
};
void register_update_commands(Webview& app, UpdateCommands bodies);

// Takes the call when its name is one of the shell's six (exactly, letter
// case included) and its body exists; false leaves call and reply alone.
bool dispatch_page_command(const std::shared_ptr<Webview>& app, CommandCall& call, CommandReply& reply);
// Makes dispatch_page_command the application's command dispatch. The
// application handle is looked up per call; a call arriving while the
// application is going away is refused.
void install_page_commands(const std::shared_ptr<Webview>& app);

// The platform's folder picker: the chosen path as a JSON string, null
// when cancelled, an error when the picker's callback was lost.
Result<Json> pick_folder(Webview& app);

}  // namespace tovarin::shell
