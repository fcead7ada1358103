/*
 * Pins down who may call the desktop shell from a web page and what comes back. The first test
 * checks the grant rules on their own, from a table of command, window label, page address and
 * frame. The PageBridge tests then send calls through a FakeWebview, where a call has to pass
 * those grants before a registered handler or a built-in command sees it. They also follow events
 * from emit to the script run in a listening window, and check that the injected page script
 * quotes its token.
 */
#include "shell/grants.hpp"

#include <gtest/gtest.h>

#include "shell/testing_webview.hpp"

namespace tovarin::shell {
namespace {

TEST(Grants, WhichPagesWindowsAndCommandsAreAdmitted) {
  struct Case {
    std::string_view key;
    std::string_view window;
    std::string_view page;
    bool top;
    Grant want;
  };
  const Case cases[] = {
      {"pick_folder", "main", "http://127.0.0.1:19830/", true, Grant::kAllowed},
      {"ack_exit", "main", "http://127.0.0.1:1/a/b?q=1#f", true, Grant::kAllowed},
      {"check_shell_update", "main", "http://127.0.0.1:65535", true, Grant::kAllowed},
      {"apply_shell_update", "main", "http://127.0.0.1/", true, Grant::kAllowed},
      {"check_shell_update", "main", "https://updates.example/", true, Grant::kNotAllowed},
      {"apply_shell_update", "main", "http://localhost:19830/", true, Grant::kNotAllowed},
      {"pick_folder", "main", "http://localhost:19830/", true, Grant::kNotAllowed},
      {"pick_folder", "main", "http://[::1]:19830/", true, Grant::kNotAllowed},
      {"pick_folder", "main", "https://127.0.0.1:19830/", true, Grant::kNotAllowed},
      {"pick_folder", "main", "http://127.0.0.2:19830/", true, Grant::kNotAllowed},
      {"pick_folder", "main", "data:text/html,<p>x</p>", true, Grant::kNotAllowed},
      {"pick_folder", "main", "http://127.0.0.1.evil.example/", true, Grant::kNotAllowed},
      {"pick_folder", "other", "http://127.0.0.1:19830/", true, Grant::kNotAllowed},
      {"pick_folder", "main", "http://127.0.0.1:19830/", false, Grant::kNotAllowed},
      {"core:window/minimize", "main", "http://127.0.0.1:2/", true, Grant::kAllowed},
      {"core:window/set_title", "main", "http://127.0.0.1:2/", true, Grant::kAllowed},
      {"core:window/hide", "main", "http://127.0.0.1:2/", true, Grant::kNotAllowed},
      {"core:window/set_size", "main", "http://127.0.0.1:2/", true, Grant::kNotAllowed},
      {"dialog/message", "main", "http://127.0.0.1:2/", true, Grant::kAllowed},
      {"dialog/open", "main", "http://127.0.0.1:2/", true, Grant::kAllowed},
      {"dialog/save", "main", "http://127.0.0.1:2/", true, Grant::kAllowed},
      {"opener/open_url", "main", "http://127.0.0.1:2/", true, Grant::kAllowed},
      {"opener/open_path", "main", "http://127.0.0.1:2/", true, Grant::kNotAllowed},
      {"opener/reveal_item_in_dir", "main", "http://127.0.0.1:2/", true, Grant::kNotAllowed},
      {"shell/execute", "main", "http://127.0.0.1:2/", true, Grant::kNotAllowed},
      {"shell/spawn", "main", "http://127.0.0.1:2/", true, Grant::kNotAllowed},
      {"core:menu/new", "main", "http://127.0.0.1:2/", true, Grant::kNotFound},
      {"no_such_command", "main", "http://127.0.0.1:2/", true, Grant::kNotFound},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // fields tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(check_grant(c.key, CallSite{std::string(c.window), std::string(c.page), c.top}), c.want)
        << c.key << " " << c.window << " " << c.page << " top=" << c.top;
  }
  EXPECT_EQ(grant_refusal_text("shell/execute", Grant::kNotAllowed), "Command shell/execute not allowed by ACL");
  EXPECT_EQ(grant_refusal_text("x", Grant::kNotFound), "Command x not found");

  // The opener goes by scheme: web, mail and telephone addresses pass, while file, javascript and
  // ftp ones do not.
  for (std::string_view url : {"https://example.com/a", "http://x", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", ""}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

// Has a path and a query on purpose, since admission must depend on scheme and host, not on the
// rest of the address.
constexpr std::string_view kPage = "http://127.0.0.1:19830/chat?x=1";

TEST(PageBridge, CallsReachHandlersOnlyThroughTheGrants) {
  testing::FakeWebview app;
  ASSERT_TRUE(app.create_window({.label = "main", .title = "t", .url = "data:,x"}, {}, {}));
  // A second real window, so that the refusal below comes from its label and not from a window
  // that does not exist.
  ASSERT_TRUE(app.create_window({.label = "other", .title = "t", .url = "data:,x"}, {}, {}));
  std::vector<CommandCall> calls;
  app.register_command("pick_folder", [&](const CommandCall& c) -> Result<Json> {
    calls.push_back(c);
    return Json("/home/u/chosen");
  });

  auto ok = app.Invoke("main", kPage, "pick_folder", Json{{"title", "选择"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "/home/u/chosen");
  // Must be an ASSERT, because the next lines read calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["title"], "选择");
  EXPECT_EQ(calls[0].site.page_url, kPage);

  // Same scheme and port as kPage; only the host name differs, and that is enough for a refusal.
  auto refused = app.Invoke("main", "http://localhost:19830/", "pick_folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Command pick_folder not allowed by ACL");
  EXPECT_FALSE(app.Invoke("other", kPage, "pick_folder"));
  EXPECT_FALSE(app.Invoke("main", kPage, "pick_folder", {}, /*top_frame=*/false));
  // Still one after three refused calls, so a refusal happens before the handler and not after it
  // has run.
  EXPECT_EQ(calls.size(), 1u);

  // Offered but not registered yet, and not offered at all.
  EXPECT_EQ(app.Invoke("main", kPage, "ack_exit").error().message(), "Command ack_exit not found");
  // The two texts show the order of checks. ack_exit passes the grants and then fails for want of
  // a handler, while shell/execute is stopped by the grants before a handler is looked for.
  EXPECT_EQ(app.Invoke("main", kPage, "shell/execute").error().message(), "Command shell/execute not allowed by ACL");

  // The opener's scope.
  EXPECT_TRUE(app.Invoke("main", kPage, "opener/open_url", Json{{"url", "mailto:a@b.c"}}));
  EXPECT_EQ(app.Invoke("main", kPage, "opener/open_url", Json{{"url", "file:///etc/passwd"}}).error().message(),
            "Not allowed to open url file:///etc/passwd");
  // The refused file address must not show up here, which proves that the scope check comes before
  // the opener.
  EXPECT_EQ(app.opened_urls, std::vector<std::string>{"mailto:a@b.c"});
}

TEST(PageBridge, EventsReachTheirListenersOnly) {
  testing::FakeWebview app;
  ASSERT_TRUE(app.create_window({.label = "main", .url = "data:,x"}, {}, {}));
  auto id = app.Invoke("main", kPage, "core:event/listen", Json{{"event", "tovarin:exit-requested"}});
  ASSERT_TRUE(id);
  app.emit("shell:update-progress", Json{{"stage", "x"}});
  // The window listens for another event name, so this emit must not run a script in it.
  EXPECT_TRUE(app.Find("main")->scripts.empty());
  app.emit("tovarin:exit-requested", Json{{"reason", "tray"}});
  ASSERT_EQ(app.Find("main")->scripts.size(), 1u);
  // The listener ids go out as an array, followed by the event name and the payload as JSON. With
  // id 1 the call begins __dispatch([1], and continues with the quoted name.
  EXPECT_EQ(app.Find("main")->scripts[0],
            "window.tovarinShell && window.tovarinShell.__dispatch([" + id->dump() +
                "], \"tovarin:exit-requested\", {\"reason\":\"tray\"});");
  // A page's own emit goes round to the listeners too; after unlisten, nothing.
  EXPECT_TRUE(app.Invoke("main", kPage, "core:event/emit", Json{{"event", "tovarin:exit-requested"}}));
  EXPECT_EQ(app.Find("main")->scripts.size(), 2u);
  EXPECT_TRUE(app.Invoke("main", kPage, "core:event/unlisten", Json{{"event", "tovarin:exit-requested"}, {"id", *id}}));
  app.emit("tovarin:exit-requested", nullptr);
  // The count went from 1 to 2 with the page's own emit and stays at 2, as the listener was
  // removed before the last one.
  EXPECT_EQ(app.Find("main")->scripts.size(), 2u);
  // A refused page cannot listen.
  EXPECT_FALSE(app.Invoke("main", "https://127.0.0.1/", "core:event/listen", Json{{"event", "e"}}));
}

TEST(PageBridge, WindowControlsAndIdentity) {
  testing::FakeWebview app;
  bool keep_open = true;
  // The close handler returns true to keep the window, so the close command below succeeds as a
  // call and yet leaves the window open.
  ASSERT_TRUE(app.create_window({.label = "main", .url = "data:,x"}, {}, [&] { return keep_open; }));
  EXPECT_TRUE(app.Invoke("main", kPage, "core:window/maximize"));
  EXPECT_EQ(*app.Invoke("main", kPage, "core:window/is_maximized"), true);
  EXPECT_TRUE(app.Invoke("main", kPage, "core:window/set_title", Json{{"title", "新标题"}}));
  EXPECT_EQ(*app.Invoke("main", kPage, "core:window/title"), "新标题");
  EXPECT_TRUE(app.Invoke("main", kPage, "core:window/close"));
  EXPECT_FALSE(app.Find("main")->closed);
  EXPECT_EQ(*app.Invoke("main", kPage, "core:app/version"), "5.6.64");
  EXPECT_EQ(*app.Invoke("main", kPage, "core:app/name"), "Tovarin 个人版");
  EXPECT_EQ(*app.Invoke("main", kPage, "core:app/identifier"), "com.tovarin.personal");

  // A question through the dialog command answers when the user does.
  std::optional<Result<Json>> answer;
  // Goes to the bridge directly with a callback, because the answer arrives only once the dialog
  // is answered, after dispatch has returned.
  app.bridge.dispatch("dialog/message", Json{{"title", "t"}, {"message", "m"}, {"okLabel", "好"}},
                      CallSite{"main", std::string(kPage), true}, [&](Result<Json> r) { answer = std::move(r); });
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].dialog.ok_label, "好");
  EXPECT_FALSE(answer);
  app.dialogs[0].answer(true);
  // Checks two layers: that the callback ran at all, and that the Result it got is a success. Only
  // then may the value be read.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, true);
}

TEST(PageBridge, PageScriptCarriesTheTokenQuoted) {
  // The quote inside the token would end the script's string literal early if it were pasted in
  // unescaped.
  const std::string script = PageBridge::page_script("ab\"c");
  EXPECT_NE(script.find("var token = \"ab\\\"c\";"), std::string::npos);
  EXPECT_EQ(script.find("__TOKEN__"), std::string::npos);
}

}  // namespace
}  // namespace tovarin::shell
