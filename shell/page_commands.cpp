/*
 * Answers the page's six command names, with the name alone deciding how a call runs. The exit
 * commands act and reply inside the dispatcher; the picker and the update bodies are spawned, and
 * their results go through run_on_main before reply is called. Once a call is taken, call and
 * reply may have been moved from, so a caller may use them again only after false. The picker's
 * worker sleeps on a one-shot channel until the dialog's callback sends a value or is destroyed.
 */
#include "shell/page_commands.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "shell/exit.hpp"

namespace tovarin::shell {
namespace {

// Refusal for the commands that need the application when its weak handle can no longer be locked.
constexpr std::string_view kAppGone = "application handle unavailable: the application is shutting down";

// A one-shot channel: the sender answers once; a sender dropped without an
// answer closes the channel, and the receiver hears that.
template <class T>
class OneShot {
 public:
  // Move-only, because each destroyed owner closes the channel: a copy going away would end the
  // wait while the other could still send.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<OneShot> ch) : ch_(std::move(ch)) {}
    Sender(Sender&&) = default;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (ch_) ch_->Close();
    }
    void Send(T value) {
      // Emptying ch_ first makes a second Send do nothing and keeps the destructor from closing a
      // channel that was already answered.
      if (auto ch = std::exchange(ch_, nullptr)) ch->Put(std::move(value));
    }

   private:
    std::shared_ptr<OneShot> ch_;
  };

  // Blocks until Put or Close has run. It moves the value out, so call it once per channel.
  Result<T> Receive() {
    std::unique_lock lk(mu_);
    // The predicate covers an answer that came before the wait began, and spurious wakeups.
    cv_.wait(lk, [&] { return done_; });
    if (!value_) return Fail("receiving on a closed channel");
    return std::move(*value_);
  }

 private:
  void Put(T value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
    done_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<T> value_;
};

// Runs body on a worker and answers on the main thread.
void AsTask(const std::shared_ptr<Webview>& app, CommandReply reply, std::function<Result<Json>()> body) {
  app->spawn([app, reply = std::move(reply), body = std::move(body)] {
    // The result is held by pointer so that the inner lambda, whose captures are const, can still
    // move it into reply.
    auto result = std::make_shared<Result<Json>>(body());
    app->run_on_main([reply, result] { reply(std::move(*result)); });
  });
}

}  // namespace

void register_update_commands(Webview& app, UpdateCommands bodies) {
  // Kept in the application state and looked up on each call, so bodies registered after the
  // dispatcher was installed still take effect.
  app.state().manage(std::make_shared<UpdateCommands>(std::move(bodies)));
}

bool dispatch_page_command(const std::shared_ptr<Webview>& app, CommandCall& call, CommandReply& reply) {
  const std::string& name = call.command;
  if (name == "pick_folder") {
    // pick_folder blocks until the dialog answers, so it must not run on the dispatching thread.
    AsTask(app, std::move(reply), [app] { return pick_folder(*app); });
    return true;
  }
  if (name == "ack_exit") {
    ack_exit();
    reply(Json(nullptr));
    return true;
  }
  if (name == "confirm_exit") {
    confirm_exit(*app);
    reply(Json(nullptr));
    return true;
  }
  if (name == "decline_exit") {
    decline_exit();
    reply(Json(nullptr));
    return true;
  }
  if (name == "apply_shell_update" || name == "check_shell_update") {
    auto bodies = app->state().try_state<UpdateCommands>();
    const UpdateCommandBody* body = nullptr;
    if (bodies) body = name == "apply_shell_update" ? &bodies->apply_shell_update : &bodies->check_shell_update;
    // Covers both no registration and a registered struct with this one body left empty. It
    // returns before anything is moved, so the caller can still answer.
    if (body == nullptr || !*body) return false;
    // The body answers from its task; the answer goes back on the main thread.
    CommandReply on_main = [app, reply = std::move(reply)](Result<Json> r) {
      app->run_on_main([reply, r = std::make_shared<Result<Json>>(std::move(r))] { reply(std::move(*r)); });
    };
    // body is copied, so the task does not rely on the looked-up pointer. name refers into call
    // and must not be read after this move.
    app->spawn([app, body = *body, call = std::move(call), on_main = std::move(on_main)] { body(app, call, on_main); });
    return true;
  }
  return false;
}

void install_page_commands(const std::shared_ptr<Webview>& app) {
  // A strong capture would make the application own a dispatcher that owns the application, and
  // neither would be freed.
  std::weak_ptr<Webview> weak = app;
  app->set_command_dispatcher([weak](CommandCall& call, CommandReply& reply) {
    if (auto a = weak.lock()) return dispatch_page_command(a, call, reply);
    const std::string& name = call.command;
    // These two need no application handle, so they still do their work here.
    if (name == "ack_exit" || name == "decline_exit") {
      name == "ack_exit" ? ack_exit() : decline_exit();
      reply(Json(nullptr));
      return true;
    }
    // Refused even when no update body was registered, since the state that would tell cannot be
    // reached any more.
    if (name == "pick_folder" || name == "confirm_exit" || name == "check_shell_update" ||
        name == "apply_shell_update") {
      reply(Fail(std::string(kAppGone)));
      return true;
    }
    return false;
  });
}

Result<Json> pick_folder(Webview& app) {
  auto channel = std::make_shared<OneShot<std::optional<std::string>>>();
  auto sender = std::make_shared<OneShot<std::optional<std::string>>::Sender>(channel);
  // Sharing the move-only sender lets the callback be copied; when its last copy goes unanswered,
  // the channel closes.
  app.open_file_dialog(FileDialog{.directory = true}, [sender](std::vector<std::string> paths) {
    sender->Send(paths.empty() ? std::nullopt : std::optional<std::string>(std::move(paths.front())));
  });
  sender.reset();  // only the dialog's callback keeps the sending end now
  auto outcome = channel->Receive();
  if (!outcome) return Fail(fmt::format("文件夹选择回调丢失: {}", outcome.error().message()));
  // Two levels: a failed outcome is a lost callback, while an empty inner optional is a cancelled
  // dialog and counts as success.
  if (!*outcome) return Json(nullptr);
  Json path(**outcome);
  // A name that is no valid UTF-8 cannot travel as a JSON string.
  try {
    (void)path.dump();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return path;
}

}  // namespace tovarin::shell
