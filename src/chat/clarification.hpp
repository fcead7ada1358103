// Questions the model puts to the user in the middle of a turn. The tool
// call registers a reply slot under a fresh id, sends the question as a
// frame of the running turn and waits for the answer, the wait limit or the
// end of the turn's request; the answer endpoint finds the slot by its id.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::chat {

inline constexpr Duration defaultClarificationWait = std::chrono::seconds(120);
inline constexpr Duration kClarificationTick = std::chrono::seconds(30);

inline constexpr std::string_view kClarificationDisabledText = "当前环境不支持交互确认，请自行决策并继续。";
inline constexpr std::string_view kClarificationNoSubscriberText =
    "当前请求无交互订阅者（非实时会话通道），请自行决策并继续，执行时标注所做假设。";
inline constexpr std::string_view kClarificationNoRegistryText = "交互确认不可用，请自行决策并继续。";
inline constexpr std::string_view kClarificationUserLeftText = "用户已离开，请基于已有信息自行决策。";

struct ClarificationOption {
  std::string label;
  std::string description;
};

struct AskClarificationArgs {
  std::string question;
  std::string clarification_type;
  std::string context;
  std::optional<std::vector<ClarificationOption>> options;  // absent: null in the frame
  bool multi_select = false;
};

struct ClarificationResponse {
  std::string answer;
  std::string message;
  // Exactly the keys "answer" and "message".
  SortedJson ToMap() const;
};

// The reply slot of one question: room for exactly one answer. An offer
// never waits; the first answer stays, later ones are refused.
class ClarificationReply {
 public:
  // wake is called after an answer was put in (wakes the waiting call).
  explicit ClarificationReply(std::function<void()> wake = nullptr) : wake_(std::move(wake)) {}
  // False when the slot already holds an answer.
  bool TryOffer(ClarificationResponse r);
  std::optional<ClarificationResponse> Take();

 private:
  std::mutex mu_;
  std::optional<ClarificationResponse> slot_;
  std::function<void()> wake_;
};

// The one process-wide table from clarification id to its reply slot.
class ClarificationRegistry {
 public:
  // An existing entry is replaced.
  void Register(const std::string& id, std::shared_ptr<ClarificationReply> reply);
  std::shared_ptr<ClarificationReply> Resolve(const std::string& id) const;  // null when not found
  void Unregister(const std::string& id);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ClarificationReply>> entries_;
};

std::shared_ptr<ClarificationRegistry> NewClarificationRegistry();

// Delivers one frame to the page of the running turn.
using ClarificationSSECallback = std::function<Status(const std::string& event, const SortedJson& payload)>;

// How the wait is timed and ids are drawn; tests shorten and drive them.
struct ClarificationTimings {
  std::shared_ptr<Clock> clock;  // the system clock when null
  Duration tick = kClarificationTick;
  // A fresh id; "" or an exception means none could be drawn.
  std::function<std::string()> new_id;
};

struct ClarificationDeps {
  std::shared_ptr<ClarificationRegistry> registry;
  ClarificationSSECallback sse_callback;
  std::optional<Context> http_ctx;
  bool disable_clarification = false;
  ClarificationTimings timings;
};

// TOVARIN_CLARIFICATION_WAIT_SECONDS (read at every call): a whole number
// above 0, blanks around it allowed; anything else gives 120 s.
Duration clarificationWaitTimeout();

// The tool's result, always {"answer", "message"}. Blocks until the user
// answers, the limit runs out or the turn's request ends.
SortedJson ExecuteAskClarification(const AskClarificationArgs& args, const ClarificationDeps& deps);

}  // namespace tovarin::chat
