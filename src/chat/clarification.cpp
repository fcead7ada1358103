/*
 * Blocks the thread of a running turn until a question has an outcome: an answer, a timeout, or
 * the end of the request. ExecuteAskClarification owns the wait, while whoever delivers the answer
 * looks up the id in the registry and offers into the slot found there. The slot and the registry
 * each protect their own state with their own mutex, and the two locks are not nested. Refusals
 * and timeouts are returned as the same two-key object as a real answer, with an empty answer and
 * a message telling the model to go on.
 */
#include "chat/clarification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/env.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace tovarin::chat {

SortedJson ClarificationResponse::ToMap() const {
  SortedJson m = SortedJson::object();
  m["answer"] = answer;
  m["message"] = message;
  return m;
}

bool ClarificationReply::TryOffer(ClarificationResponse r) {
  {
    // The inner block releases mu_ before wake_ runs. The woken waiter goes straight to Take,
    // which needs the same mutex, and a callback that touched the slot itself would deadlock under
    // it.
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = std::move(r);
  }
  if (wake_) wake_();
  return true;
}

std::optional<ClarificationResponse> ClarificationReply::Take() {
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  // The exchange moves the answer out and leaves the slot empty, so a second Take gives nothing.
  return std::exchange(slot_, std::nullopt);
}

void ClarificationRegistry::Register(const std::string& id, std::shared_ptr<ClarificationReply> reply) {
  std::unique_lock lock(mu_);
  entries_[id] = std::move(reply);
}

// Hands out shared ownership, so a slot found just before Unregister stays alive for the offer
// that follows.
std::shared_ptr<ClarificationReply> ClarificationRegistry::Resolve(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

void ClarificationRegistry::Unregister(const std::string& id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
}

size_t ClarificationRegistry::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::shared_ptr<ClarificationRegistry> NewClarificationRegistry() { return std::make_shared<ClarificationRegistry>(); }

Duration clarificationWaitTimeout() {
  const std::string text = TrimSpace(Getenv("TOVARIN_CLARIFICATION_WAIT_SECONDS"));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check rejects trailing text: "45" gives 45 s, while "45s" and "1.5" fall back to the
  // default. The last bound keeps the conversion from seconds to Duration from overflowing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0 ||
      n > std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count()) {
    return defaultClarificationWait;
  }
  return std::chrono::seconds(n);
}

namespace {

SortedJson noAnswer(std::string_view message) { return ClarificationResponse{"", std::string(message)}.ToMap(); }

void callQuietly(const ClarificationSSECallback& cb, const std::string& event, const SortedJson& payload) {
  try {
    (void)cb(event, payload);  // a page that is gone does not end the wait
  } catch (...) {
  }
}

std::string drawID(const ClarificationTimings& t) {
  try {
    return t.new_id ? t.new_id() : NewUUID();
  } catch (...) {
    return "";
  }
}

// Unregisters the id on every way out of the wait.
class Unregisterer {
 public:
  Unregisterer(ClarificationRegistry& r, std::string id) : r_(r), id_(std::move(id)) {}
  Unregisterer(const Unregisterer&) = delete;
  Unregisterer& operator=(const Unregisterer&) = delete;
  ~Unregisterer() { r_.Unregister(id_); }

 private:
  ClarificationRegistry& r_;
  std::string id_;
};

}  // namespace

SortedJson ExecuteAskClarification(const AskClarificationArgs& args, const ClarificationDeps& deps) {
  // The refusals come first, so a refused call neither registers an id nor sends a frame.
  if (deps.disable_clarification) return noAnswer(kClarificationDisabledText);
  if (!deps.sse_callback) return noAnswer(kClarificationNoSubscriberText);
  if (!deps.registry) return noAnswer(kClarificationNoRegistryText);
  const Duration limit = clarificationWaitTimeout();
  const std::string id = drawID(deps.timings);
  // Without an id no answer could ever find the call: nothing is registered.
  if (id.empty()) return noAnswer(kClarificationNoRegistryText);

  // One waiter: answers and the end of the request cancel wake_ctx, which
  // ends the clock's sleep towards the next tick or the deadline.
  auto [wake_ctx, wake] = WithCancel(Context::Background());
  auto reply = std::make_shared<ClarificationReply>(wake);
  // Registration must precede the frame: an answer can come back as soon as the page knows the id,
  // and it would find no entry if the order were reversed.
  deps.registry->Register(id, reply);
  Unregisterer unregister(*deps.registry, id);
  DoneRegistration left;
  if (deps.http_ctx) left = deps.http_ctx->OnDone(wake);

  // Absent options go out as null, a present but empty list as [].
  SortedJson options = nullptr;
  if (args.options) {
    options = SortedJson::array();
    for (const auto& o : *args.options) options.push_back(SortedJson{{"label", o.label}, {"description", o.description}});
  }
  SortedJson request = SortedJson::object();
  request["type"] = "clarification";
  request["clarification_id"] = id;
  request["question"] = args.question;
  request["clarification_type"] = args.clarification_type;
  request["context"] = args.context;
  request["options"] = std::move(options);
  request["multi_select"] = args.multi_select;
  callQuietly(deps.sse_callback, "human_input_request", request);

  const std::shared_ptr<Clock> clock = deps.timings.clock ? deps.timings.clock : SystemClock();
  const Duration tick = deps.timings.tick > Duration::zero() ? deps.timings.tick : kClarificationTick;
  // The deadline test below subtracts instead of adding, because start + limit could itself
  // overflow for a very large limit.
  const SteadyTime start = clock->SteadyNow();
  // No upper bound on the limit: a deadline past the clock's range is "never".
  const SteadyTime deadline = limit < SteadyTime::max() - start ? start + limit : SteadyTime::max();
  SteadyTime next_tick = start + tick;
  for (;;) {
    // The slot is checked before the request's end, so an answer that came in just before the user
    // left still counts. A cancelled wake_ctx does not say which of the two happened, hence both
    // checks on every pass.
    if (auto answer = reply->Take()) return answer->ToMap();
    if (deps.http_ctx && deps.http_ctx->Done()) return noAnswer(kClarificationUserLeftText);
    const SteadyTime now = clock->SteadyNow();
    if (now >= deadline) {
      return noAnswer(fmt::format("等待用户澄清超时（{}），请基于已有信息自行决策。", FormatDuration(limit)));
    }
    // A late pass sends one frame, not one per missed tick: with a 30 s tick and a wake-up at 95
    // s, next_tick moves from 30 to 120 s. The loop then starts over, since the callback may have
    // taken time.
    if (now >= next_tick) {
      callQuietly(deps.sse_callback, "clarification_waiting",
                  SortedJson{{"type", "clarification_waiting"}, {"clarification_id", id}, {"status", "waiting"}});
      while (next_tick <= now) next_tick += tick;  // a late waiter loses ticks
      continue;
    }
    // Both limits lie after now here, so the sleep is positive. An answer offered since the Take
    // above has already cancelled wake_ctx and is not slept through.
    clock->Sleep(wake_ctx, std::min(deadline, next_tick) - now);
  }
}

}  // namespace tovarin::chat
