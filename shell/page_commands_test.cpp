/*
 * Drives the shell's commands against a fake webview, mostly through Invoke, which returns the
 * finished answer for a window label, page URL and command name. The fixture registers the entry
 * state, installs the dispatcher and creates the main window that the calls name. Picker answers
 * are set on the fake before each call, and its recorded dialogs and exit code are checked
 * afterwards.
 */
#include "shell/page_commands.hpp"

#include <gtest/gtest.h>

#include "shell/entry.hpp"
#include "shell/exit.hpp"
#include "shell/testing_webview.hpp"

namespace tovarin::shell {
namespace {

constexpr std::string_view kPage = "http://127.0.0.1:19825/";

class PageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_entry_state(*app);
    install_page_commands(app);
    // A fatal failure in SetUp skips the test body, so the tests can count on the main window.
    ASSERT_TRUE(create_main_window(*app));
  }
  std::shared_ptr<testing::FakeWebview> app = std::make_shared<testing::FakeWebview>();
};

TEST_F(PageCommands, NamesAreExact) {
  // The names differ from real ones only in letter case or by a trailing space.
  for (const char* name : {"Pick_Folder", "ACK_EXIT", "confirm_Exit", "pick_folder "}) {
    auto r = app->Invoke("main", kPage, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), fmt::format("Command {} not found", name));
    // Past the grants too, the dispatch takes none of them.
    CommandCall call{name, Json::object(), {}};
    // A refused call must leave reply uncalled, so running this one fails the test.
    CommandReply reply = [](Result<Json>) { ADD_FAILURE() << "answered"; };
    EXPECT_FALSE(dispatch_page_command(app, call, reply)) << name;
  }
  // Shows that the near miss "confirm_Exit" ended nothing.
  EXPECT_FALSE(app->exit_code);
}

TEST_F(PageCommands, AckWithoutARequestOnlySetsItsFlag) {
  // The flag is global and outlives a test; clearing it means that true can only come from this
  // call.
  EXIT_ACKED.store(false);
  auto r = app->Invoke("main", kPage, "ack_exit");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(EXIT_ACKED.load());
  EXPECT_FALSE(app->exit_code);
}

TEST_F(PageCommands, FolderPicker) {
  // The space and the non-ASCII characters must come back unchanged.
  app->next_open_paths = {"/home/u/项目 一"};
  auto picked = app->Invoke("main", kPage, "pick_folder");
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(*picked, Json("/home/u/项目 一"));
  ASSERT_EQ(app->file_dialogs.size(), 1u);
  EXPECT_TRUE(app->file_dialogs[0].directory);
  EXPECT_FALSE(app->file_dialogs[0].multiple);
  EXPECT_TRUE(app->file_dialogs[0].title.empty());

  // An empty path list stands for a cancelled dialog: a successful null, not an error.
  app->next_open_paths.clear();
  auto cancelled = app->Invoke("main", kPage, "pick_folder");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Json(nullptr));

  // The callback is destroyed without being run, so its sender closes the channel and the waiting
  // picker fails instead of hanging.
  app->drop_file_dialog_callback = true;
  auto lost = app->Invoke("main", kPage, "pick_folder");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "文件夹选择回调丢失: receiving on a closed channel");
}

TEST_F(PageCommands, UpdateCommandsOnlyOnceTheirBodiesExist) {
  EXPECT_EQ(app->Invoke("main", kPage, "check_shell_update").error().message(),
            "Command check_shell_update not found");
  // Only one body is set. The other stays an empty function, so its command must remain not found
  // although the struct is registered.
  register_update_commands(*app, {.check_shell_update =
                                      [](const std::shared_ptr<Webview>&, const CommandCall& call, CommandReply reply) {
                                        reply(Json{{"called", call.command}});
                                      }});
  auto checked = app->Invoke("main", kPage, "check_shell_update");
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["called"], "check_shell_update");
  EXPECT_EQ(app->Invoke("main", kPage, "apply_shell_update").error().message(),
            "Command apply_shell_update not found");
}

}  // namespace
}  // namespace tovarin::shell
