#include "llm/openai_stream.hpp"

#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "llm/openai_wire.hpp"
#include "llm/think.hpp"

namespace tovarin::llm::detail {

namespace {

using logging::F;

// A delta's text and tool-call fragments; the reasoning is read apart, so a
// value of another kind there loses only the reasoning.
struct wireDelta {
  static constexpr std::string_view kRecordName = "wireDelta";
  std::string content;
  std::vector<openAIStreamToolCall> tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("ToolCalls", "tool_calls", r.tool_calls);
  }
};

struct wireReasoning {
  static constexpr std::string_view kRecordName = "wireReasoning";
  std::string reasoning_content;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ReasoningContent", "reasoning_content", r.reasoning_content);
  }
};

// A delta with its reasoning, read in one pass.
struct wireDeltaAll : wireDelta, wireReasoning {
  static constexpr std::string_view kRecordName = "wireDeltaAll";
  template <class R, class V>
  static void Fields(R& r, V& v) {
    wireDelta::Fields(r, v);
    wireReasoning::Fields(r, v);
  }
};

// An event whose delta decodes as Delta: wireDeltaAll for the one pass, or
// Json kept as it came for the slow path, which keeps what it can of a
// delta with a field of another kind.
template <class Delta>
struct wireChoiceOf {
  static constexpr std::string_view kRecordName = "wireChoice";
  Delta delta;
  std::string finish_reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Delta", "delta", r.delta);
    v("FinishReason", "finish_reason", r.finish_reason);
  }
};

template <class Delta>
struct wireEventOf {
  static constexpr std::string_view kRecordName = "wireEvent";
  std::vector<wireChoiceOf<Delta>> choices;
  Json usage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Choices", "choices", r.choices);
    v("Usage", "usage", r.usage);
  }
};

// What one event says, whichever way it was decoded.
struct Event {
  bool has_choice = false;
  std::string content;
  std::string reasoning;
  std::vector<openAIStreamToolCall> tool_calls;
  std::string finish_reason;
  Json usage;
};

// The event in j; an error when it is no event (the caller logs it).
Result<Event> DecodeEvent(const Json& j) {
  Event out;
  if (auto all = FromJson<wireEventOf<wireDeltaAll>>(j)) {
    out.usage = std::move(all->usage);
    if (!all->choices.empty()) {
      auto& choice = all->choices.front();
      out.has_choice = true;
      out.content = std::move(choice.delta.content);
      out.reasoning = std::move(choice.delta.reasoning_content);
      out.tool_calls = std::move(choice.delta.tool_calls);
      out.finish_reason = std::move(choice.finish_reason);
    }
    return out;
  }
  // A delta field of another kind loses only what it holds: a bad
  // reasoning only the reasoning, a bad text or tool-call list both.
  TOVARIN_ASSIGN_OR_RETURN(auto ev, FromJson<wireEventOf<Json>>(j));
  out.usage = std::move(ev.usage);
  if (!ev.choices.empty()) {
    const auto& choice = ev.choices.front();
    out.has_choice = true;
    out.finish_reason = choice.finish_reason;
    if (auto r = FromJson<wireReasoning>(choice.delta)) out.reasoning = std::move(r->reasoning_content);
    if (auto d = FromJson<wireDelta>(choice.delta)) {
      out.content = std::move(d->content);
      out.tool_calls = std::move(d->tool_calls);
    }
  }
  return out;
}

std::optional<std::string> ErrorMessageOf(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return std::nullopt;
  const Json& e = *it;
  if (e.is_string()) return e.get<std::string>();
  if (e.is_object()) {
    std::string msg;
    if (auto m = e.find("message"); m != e.end() && m->is_string()) msg = m->get<std::string>();
    std::string code;
    if (auto c = e.find("code"); c != e.end()) {
      if (c->is_string()) {
        code = c->get<std::string>();
      } else if (c->is_number()) {
        code = c->dump();
      }
    }
    if (msg.empty()) msg = Dump(e);
    if (!code.empty()) msg += " (code=" + code + ")";
    return msg;
  }
  return Dump(e);
}

std::optional<TokenUsageInfo> UsageOf(const Json& j, const OpenAIStreamRules& rules) {
  if (!j.is_object()) return std::nullopt;
  auto base = FromJson<openAIUsageInfo>(j);
  if (!base) return std::nullopt;
  openAIUsageInfo u = rules.normalize_usage ? base->normalized() : *base;
  TokenUsageInfo out;
  out.prompt_tokens = u.prompt_tokens;
  out.completion_tokens = u.completion_tokens;
  out.total_tokens = u.total_tokens;
  out.cache_read_tokens = u.prompt_tokens_details.cached_tokens;
  if (auto d = j.find("completion_tokens_details"); d != j.end()) {
    if (auto r = FromJson<openAICompletionTokensDetails>(*d); r && r->reasoning_tokens > 0) {
      out.reasoning_tokens = r->reasoning_tokens;
    }
  }
  if (rules.ignore_zero_usage && out.prompt_tokens <= 0 && out.completion_tokens <= 0 && out.total_tokens <= 0) {
    return std::nullopt;
  }
  return out;
}

class Reader {
 public:
  Reader(const Context& task_ctx, const ReadScope& scope, const StreamChannel& out, const OpenAIStreamRules& rules,
         const logging::Logger& log)
      : task_ctx_(task_ctx), scope_(scope), out_(out), rules_(rules), log_(log) {}

  OpenAIStreamResult Run(net::ResponseStream& body) {
    for (;;) {
      auto line = body.ReadLine();
      // A call that ended shows here too: its context's error is the cause.
      if (!line) return End(Wrap(line.error(), rules_.read_failed));
      if (!*line) break;
      (void)Line(**line);
      if (gone_) return result_;
      if (ending_) return End(std::move(*ending_));
      if (done_) return End(Error());
    }
    return End(finished_ ? Error() : Error::New(rules_.cut_short));
  }

 private:
  StreamChunk Piece() const {
    StreamChunk c;
    c.provider = rules_.provider;
    return c;
  }

  // A piece during the stream. False when reading should stop: the
  // consumer left (nothing more is sent), or the call ended (ending_ set).
  bool Send(StreamChunk c) {
    if (out_->Send(scope_.ctx(), std::move(c))) return true;
    if (out_->ReceiverGone()) {
      gone_ = true;
      return false;
    }
    ending_ = scope_.call().Done() ? scope_.call().Err() : ErrCanceled();
    return false;
  }

  void Count(std::string_view text) {
    if (rules_.count_tokens && !text.empty()) completion_est_ += rules_.count_tokens(text);
  }

  // One line; false when reading stops: the consumer left (gone_) or the
  // stream ends (ending_).
  bool Line(std::string_view l) {
    std::string_view payload;
    if (HasPrefix(l, "data: ")) {
      payload = l.substr(6);
    } else if (!rules_.data_needs_space && HasPrefix(l, "data:")) {
      payload = l.substr(5);
    } else if (!l.empty() && l.front() == '{') {
      // A bare JSON line is no event; only an error object there counts.
      if (auto msg = ProviderErrorMessage(l)) ending_ = Errorf("{}: {}", rules_.error_event, *msg);
      return true;
    } else {
      return true;
    }
    std::string trimmed;
    if (!rules_.data_needs_space) {
      trimmed = TrimSpace(payload);
      payload = trimmed;
    }
    if (payload == "[DONE]") {
      done_ = true;
      return true;
    }
    Json j;
    try {
      j = Json::parse(payload);
    } catch (const std::exception& e) {
      log_.Warn(rules_.parse_warning, {F("error", e.what())});
      return true;
    }
    if (auto msg = ErrorMessageOf(j)) {
      ending_ = Errorf("{}: {}", rules_.error_event, *msg);
      return true;
    }
    auto ev = DecodeEvent(j);
    if (!ev) {
      log_.Warn(rules_.parse_warning, {logging::Err(ev.error())});
      return true;
    }
    std::optional<TokenUsageInfo> u = UsageOf(ev->usage, rules_);
    if (u) result_.usage = u;
    return rules_.piece_per_event ? PerEvent(*ev, u) : Split(*ev);
  }

  bool PerEvent(Event& ev, const std::optional<TokenUsageInfo>& u) {
    StreamChunk c = Piece();
    if (ev.has_choice) {
      std::string reasoning = std::move(ev.reasoning);
      std::string content = std::move(ev.content);
      Apply(ev.tool_calls);
      if (rules_.split_think) {
        ThinkSplit split = splitThinkContent(content, &think_);
        c.content = std::move(split.clean);
        c.reasoning = std::move(reasoning) + split.reasoning;
      } else {
        c.content = std::move(content);
        c.reasoning = std::move(reasoning);
      }
      if (!ev.finish_reason.empty()) {
        finished_ = true;
        c.done = true;
        c.tool_calls = tools_.List();
      }
    }
    if (u) {
      c.token_usage = u;
    } else {
      Count(c.content);
      Count(c.reasoning);
    }
    return Send(std::move(c));
  }

  bool Split(Event& ev) {
    if (!ev.has_choice) return true;
    if (!ev.finish_reason.empty()) finished_ = true;
    if (!ev.reasoning.empty()) {
      Count(ev.reasoning);
      StreamChunk c = Piece();
      c.reasoning = std::move(ev.reasoning);
      if (!Send(std::move(c))) return false;
    }
    Apply(ev.tool_calls);
    if (!ev.content.empty()) {
      Count(ev.content);
      StreamChunk c = Piece();
      c.content = std::move(ev.content);
      if (!Send(std::move(c))) return false;
    }
    return true;
  }

  void Apply(const std::vector<openAIStreamToolCall>& fragments) {
    for (const auto& f : fragments) {
      tools_.Apply(f.index, f.id, f.type, f.function.name, f.function.arguments, rules_.keep_tool_type);
      Count(f.function.name);
      Count(f.function.arguments);
    }
  }

  OpenAIStreamResult End(Error err) {
    result_.whole = err.ok();
    if (gone_) return result_;
    // What the think splitter still holds goes out as one text piece.
    if (rules_.split_think) {
      ThinkSplit rest = flushThinkState(&think_);
      if (!rest.clean.empty() || !rest.reasoning.empty()) {
        StreamChunk c = Piece();
        Count(rest.clean);
        Count(rest.reasoning);
        c.content = std::move(rest.clean);
        c.reasoning = std::move(rest.reasoning);
        if (err.ok() && !Send(std::move(c))) {
          if (gone_) return result_;
          err = std::move(*ending_);
          result_.whole = false;
        } else if (!err.ok()) {
          (void)out_->Send(task_ctx_, std::move(c));
        }
      }
    }
    StreamChunk last = Piece();
    last.done = true;
    last.tool_calls = tools_.List();
    last.token_usage = result_.usage;
    if (!last.token_usage && rules_.estimate) last.token_usage = rules_.estimate(completion_est_);
    last.error = std::move(err);
    // The last piece waits for room whatever became of the call.
    (void)out_->Send(task_ctx_, std::move(last));
    return result_;
  }

  const Context& task_ctx_;
  const ReadScope& scope_;
  const StreamChannel& out_;
  const OpenAIStreamRules& rules_;
  const logging::Logger& log_;
  ToolCallTable tools_;
  thinkState think_;
  int64_t completion_est_ = 0;
  bool finished_ = false;  // a finish reason came
  bool done_ = false;      // "[DONE]" came
  bool gone_ = false;      // the consumer left
  std::optional<Error> ending_;
  OpenAIStreamResult result_;
};

}  // namespace

std::optional<std::string> ProviderErrorMessage(std::string_view text) {
  try {
    return ErrorMessageOf(Json::parse(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

OpenAIStreamResult ReadOpenAIStream(const Context& task_ctx, const ReadScope& scope, const StreamChannel& out,
                                    net::ResponseStream& body, const OpenAIStreamRules& rules,
                                    const logging::Logger& log) {
  Reader r(task_ctx, scope, out, rules, log);
  return r.Run(body);
}

}  // namespace tovarin::llm::detail
