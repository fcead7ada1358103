// The model service a chat turn of the real program talks to in tests and
// benchmarks: the loopback OpenAI-compatible gateway fake answering by what
// each request's body asks. The turn's main call (streamed) gets a call of
// the task tool while tools are offered and no tool result follows it yet,
// else the answer text; the side calls (title, summary, judge; not
// streamed) get a short answer.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_models.hpp"

namespace tovarin::app::testing {

struct ChatScript {
  // The streamed answer, one event per piece.
  std::vector<std::string> pieces = {"Hello", " from", " the fake"};
  // Call the task tool first when tools are offered.
  bool call_tool = true;
  // Before each event of a streamed answer.
  std::chrono::milliseconds delay{0};
};

inline std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Whether a request body asks for the turn's main, streamed answer.
inline bool IsMainCall(const Json& body) { return body.is_object() && body.value("stream", false); }

inline bool OffersTools(const Json& body) {
  return body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
}

inline std::string LastRole(const Json& body) {
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) return "";
  return body["messages"].back().value("role", "");
}

inline fixtures::Reply ScriptedReply(const fixtures::FakeModelService& fake, const fixtures::Captured& c,
                                     const ChatScript& s) {
  if (!c.json) return fake.Error(400, "body is not JSON");
  const Json& body = *c.json;
  if (!IsMainCall(body)) {
    fixtures::Completion short_answer;
    short_answer.content = "好的";
    short_answer.prompt_tokens = 5;
    short_answer.completion_tokens = 1;
    return fake.Success(short_answer);
  }
  fixtures::OpenAIStream stream;
  if (s.call_tool && OffersTools(body) && LastRole(body) != "tool") {
    stream.Role().ToolCall(0, "call_task_1", "task_control", R"({"action":"list"})").Finish("tool_calls");
  } else {
    stream.Role();
    for (const auto& p : s.pieces) stream.Text(p);
    stream.Finish("stop");
  }
  stream.Usage(20, 5).Done();
  if (s.delay.count() == 0) return fixtures::StreamReply(stream.String());
  return fixtures::PacedReply(stream.Events(), s.delay);
}

// The environment of a program whose every outside address is loopback,
// whose only model key belongs to the gateway at `gateway` and whose tokens
// are signed with `secret`.
inline std::map<std::string, std::string> ChatShellEnv(const std::string& home, const std::string& gateway,
                                                       const std::string& secret) {
  std::map<std::string, std::string> env = {
      {"TOVARIN_HOME", home},
      {"TOVARIN_SERVER_PORT", "0"},
      {"TOVARIN_AUTH_JWT_SECRET", secret},
      {"LLM_NEWAPI_BASE_URL", gateway},
      {"OPENAI_API_KEY", "sk-test-gateway"},
      {"TOVARIN_HUB_URL", "http://127.0.0.1:9"},
      {"TOVARIN_DASHSCOPE_ROOT", "http://127.0.0.1:9"},
      {"TOVARIN_OPENAI_PUBLIC_BASE", "http://127.0.0.1:9/v1"},
      {"TOVARIN_ANTHROPIC_PUBLIC_BASE", "http://127.0.0.1:9"},
  };
  for (const char* name : {"LLM_API_KEY", "LLM_API_URL", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_BASE_URL",
                           "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "DEEPSEEK_API_KEY", "LLM_ROUTER_MODE"}) {
    env[name] = "";
  }
  return env;
}

inline void ScriptChat(fixtures::FakeModelService& fake, ChatScript s = {}) {
  fake.OnChatFunc([&fake, s](const fixtures::Captured& c) { return ScriptedReply(fake, c, s); });
}

}  // namespace tovarin::app::testing
