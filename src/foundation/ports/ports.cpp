/*
 * Converts the port records to and from Json. Encoding is one ToJson overload per record, and
 * nested records go through the overload of their own type; for the model and message records,
 * keys and omitted fields follow the Fields lists, so both must change together. Decoding covers
 * requests, responses and chunks: a decoder settles null and non-object input first, then reads
 * field by field, and TRY ends it at the first error. A caller thus gets a finished record or an
 * error, and keys a decoder does not ask for are ignored.
 */
#include "foundation/ports/ports.hpp"

#include <cmath>

namespace tovarin::ports {

namespace {

// A float as the encoder writes it: integral values without a fraction.
Json Num(double v) {
  // The bound keeps the cast inside int64_t, since converting a double out of its range is
  // undefined. So 2.0 is written as 2, while 0.7, 1e15 and non-finite values stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return Json(static_cast<int64_t>(v));
  return Json(v);
}

// Null and {} both count as empty, which is when the encoders drop an omitempty map. A value of
// another kind counts as filled.
bool EmptyMap(const SortedJson& m) { return m.is_null() || (m.is_object() && m.empty()); }

Json Strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json StringMap(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

Json ToolCalls(const std::vector<LLMToolCall>& v) {
  Json a = Json::array();
  for (const auto& c : v) a.push_back(ToJson(c));
  return a;
}

// ---- decoding ----------------------------------------------------------------------

// Reads one field into out; absent or null leaves the zero value.
Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  auto v = JsonString(*f);
  // out is assigned only once the conversion has succeeded, so a value of the wrong kind leaves it
  // untouched and returns the error. ReadInt, ReadDouble and ReadBool work the same way.
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return Ok();
}
Status ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  auto v = JsonInt64(*f);
  if (!v) return Fail(v.error());
  out = *v;
  return Ok();
}
Status ReadDouble(const Json& obj, std::string_view key, double& out) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  auto v = JsonNumber(*f);
  if (!v) return Fail(v.error());
  out = *v;
  return Ok();
}
Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  auto v = JsonBool(*f);
  if (!v) return Fail(v.error());
  out = *v;
  return Ok();
}
Status ReadMap(const Json& obj, std::string_view key, SortedJson& out) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  if (!f->is_object()) return Fail(Errorf("json: cannot unmarshal {} into a map", JsonKind(*f)));
  out = ToSorted(*f);
  return Ok();
}
Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  if (!f->is_array()) return Fail(Errorf("json: cannot unmarshal {} into a list of texts", JsonKind(*f)));
  for (const auto& e : *f) {
    // A null element becomes an empty string rather than being dropped, so later elements keep
    // their positions: ["a", null, "b"] gives three entries.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto v = JsonString(e);
    // Entries read before the bad one are already in out; the decoders do not hand that partial
    // list on, because TRY turns the error into their own result.
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return Ok();
}
Status ReadStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  if (!f->is_object()) return Fail(Errorf("json: cannot unmarshal {} into a map", JsonKind(*f)));
  for (const auto& [k, e] : f->items()) {
    auto v = JsonString(e);
    if (!v) return Fail(v.error());
    out[k] = std::move(*v);
  }
  return Ok();
}

// Decodes a list of records, with one as the decoder of a single element, and stops at the first
// element that fails. A null element is passed on too, and the FromJson functions used here turn
// it into a default record.
template <class T>
Status ReadList(const Json& obj, std::string_view key, std::vector<T>& out, Result<T> (*one)(const Json&)) {
  const Json* f = FindField(obj, key);
  if (!f || f->is_null()) return Ok();
  if (!f->is_array()) return Fail(Errorf("json: cannot unmarshal {} into a list", JsonKind(*f)));
  for (const auto& e : *f) {
    auto v = one(e);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return Ok();
}

// Lets null through along with objects, so each decoder tests for null itself and then returns the
// default record without reading fields.
Status NeedObject(const Json& j) {
  if (j.is_object() || j.is_null()) return Ok();
  return Fail(Errorf("json: cannot unmarshal {} into an object", JsonKind(j)));
}

// Runs a step that returns a Status and, on failure, returns its error from the enclosing
// function, whose Result type may differ. The do/while makes it one statement, so it also works in
// an unbraced if.
#define TRY(expr)                        \
  do {                                   \
    if (auto st__ = (expr); !st__) {     \
      return Fail(std::move(st__).error()); \
    }                                    \
  } while (0)

Result<LLMToolCall> ToolCallFromJson(const Json& j) {
  LLMToolCall out;
  TRY(NeedObject(j));
  if (j.is_null()) return out;
  TRY(ReadString(j, "id", out.id));
  TRY(ReadString(j, "name", out.name));
  TRY(ReadMap(j, "arguments", out.arguments));
  return out;
}

Result<LLMMessage> MessageFromJson(const Json& j) {
  LLMMessage out;
  TRY(NeedObject(j));
  if (j.is_null()) return out;
  TRY(ReadString(j, "role", out.role));
  TRY(ReadString(j, "content", out.content));
  TRY(ReadList(j, "tool_calls", out.tool_calls, &ToolCallFromJson));
  TRY(ReadString(j, "tool_call_id", out.tool_call_id));
  TRY(ReadStrings(j, "images", out.images));
  TRY(ReadString(j, "name", out.name));
  TRY(ReadMap(j, "arguments", out.arguments));
  return out;
}

Result<LLMTool> ToolFromJson(const Json& j) {
  LLMTool out;
  TRY(NeedObject(j));
  if (j.is_null()) return out;
  TRY(ReadString(j, "name", out.name));
  TRY(ReadString(j, "description", out.description));
  TRY(ReadMap(j, "parameters", out.parameters));
  return out;
}

}  // namespace

// ---- encoding -------------------------------------------------------------------------

Json ToJson(const LLMToolCall& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  // Written without the EmptyMap test, so a call without arguments still carries the key; ReadMap
  // takes the null back as absent.
  j["arguments"] = ToOrdered(v.arguments);
  return j;
}

Json ToJson(const LLMMessage& v) {
  Json j = Json::object();
  j["role"] = v.role;
  j["content"] = v.content;
  if (!v.tool_calls.empty()) j["tool_calls"] = ToolCalls(v.tool_calls);
  SetOmitEmpty(j, "tool_call_id", v.tool_call_id);
  if (!v.images.empty()) j["images"] = Strings(v.images);
  SetOmitEmpty(j, "name", v.name);
  if (!EmptyMap(v.arguments)) j["arguments"] = ToOrdered(v.arguments);
  return j;
}

Json ToJson(const LLMTool& v) {
  Json j = Json::object();
  j["name"] = v.name;
  SetOmitEmpty(j, "description", v.description);
  if (!EmptyMap(v.parameters)) j["parameters"] = ToOrdered(v.parameters);
  return j;
}

Json ToJson(const LLMRequest& v) {
  Json j = Json::object();
  SetOmitEmpty(j, "model", v.model);
  Json msgs = Json::array();
  for (const auto& m : v.messages) msgs.push_back(ToJson(m));
  j["messages"] = v.messages.empty() ? Json(nullptr) : std::move(msgs);
  // 0 is left out and decoding gives 0 again, because ReadDouble leaves the default in place when
  // the key is absent.
  if (v.temperature != 0) j["temperature"] = Num(v.temperature);
  SetOmitEmpty(j, "max_tokens", v.max_tokens);
  if (!v.stop.empty()) j["stop"] = Strings(v.stop);
  if (!v.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : v.tools) tools.push_back(ToJson(t));
    j["tools"] = std::move(tools);
  }
  SetOmitEmpty(j, "stream", v.stream);
  if (!v.metadata.empty()) j["metadata"] = StringMap(v.metadata);
  return j;
}

Json ToJson(const LLMUsage& v) {
  Json j = Json::object();
  j["prompt_tokens"] = v.prompt_tokens;
  j["completion_tokens"] = v.completion_tokens;
  j["total_tokens"] = v.total_tokens;
  return j;
}

Json ToJson(const LLMResponse& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["model"] = v.model;
  j["content"] = v.content;
  // Tests whether the optional is set, not the counts, so a usage of three zeros is still written.
  if (v.usage) j["usage"] = ToJson(*v.usage);
  if (!v.tool_calls.empty()) j["tool_calls"] = ToolCalls(v.tool_calls);
  SetOmitEmpty(j, "finish_reason", v.finish_reason);
  return j;
}

Json ToJson(const LLMChunk& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["content"] = v.content;
  if (!v.tool_calls.empty()) j["tool_calls"] = ToolCalls(v.tool_calls);
  SetOmitEmpty(j, "finish_reason", v.finish_reason);
  return j;
}

Json ToJson(const ModelInfo& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["provider"] = v.provider;
  j["context_window"] = v.context_window;
  j["max_tokens"] = v.max_tokens;
  // Goes through Num, so a cost of 3.0 is written as 3; a cost of 0 is left out.
  if (v.cost_per_1k != 0) j["cost_per_1k"] = Num(v.cost_per_1k);
  return j;
}

Json ToJson(const SandboxOptions& v) {
  Json j = Json::object();
  SetOmitEmpty(j, "image", v.image);
  SetOmitEmpty(j, "cpu_limit", v.cpu_limit);
  SetOmitEmpty(j, "memory_mb", v.memory_mb);
  SetOmitEmpty(j, "timeout", v.timeout);
  if (!v.env.empty()) j["env"] = StringMap(v.env);
  SetOmitEmpty(j, "working_dir", v.working_dir);
  SetOmitEmpty(j, "network", v.network);
  return j;
}

Json ToJson(const SandboxResult& v) {
  Json j = Json::object();
  j["sandbox_id"] = v.sandbox_id;
  // Written even at 0, the usual code for success, so the key is there on each result.
  j["exit_code"] = v.exit_code;
  j["stdout"] = v.stdout_text;
  j["stderr"] = v.stderr_text;
  j["duration_ms"] = v.duration_ms;
  return j;
}

Json ToJson(const SandboxInfo& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["status"] = v.status;
  SetOmitEmpty(j, "image", v.image);
  SetOmitEmpty(j, "created_at", v.created_at);
  return j;
}

Json ToJson(const SafetyResult& v) {
  Json j = Json::object();
  // Written for false as well, so a reader need not treat a missing key as false.
  j["blocked"] = v.blocked;
  SetOmitEmpty(j, "block_reason", v.block_reason);
  SetOmitEmpty(j, "sanitized", v.sanitized);
  return j;
}

Json ToJson(const MessageToolCall& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  if (!EmptyMap(v.arguments)) j["arguments"] = ToOrdered(v.arguments);
  SetOmitEmpty(j, "result", v.result);
  return j;
}

Json ToJson(const MessageEntry& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["role"] = v.role;
  j["content"] = v.content;
  // The time goes out as RFC 3339 text. It and reasoning have no emptiness test, so both keys are
  // in each entry.
  j["created_at"] = FormatRFC3339Nano(v.created_at);
  j["reasoning"] = v.reasoning;
  if (!v.tool_calls.empty()) {
    Json a = Json::array();
    for (const auto& c : v.tool_calls) a.push_back(ToJson(c));
    j["tool_calls"] = std::move(a);
  }
  SetOmitEmpty(j, "tool_call_id", v.tool_call_id);
  return j;
}

// ---- decoding -------------------------------------------------------------------------

Result<LLMRequest> LLMRequestFromJson(const Json& j) {
  // source is not read, so a decoded request has it empty even if the input names one.
  LLMRequest out;
  TRY(NeedObject(j));
  if (j.is_null()) return out;
  TRY(ReadString(j, "model", out.model));
  TRY(ReadList(j, "messages", out.messages, &MessageFromJson));
  TRY(ReadDouble(j, "temperature", out.temperature));
  TRY(ReadInt(j, "max_tokens", out.max_tokens));
  TRY(ReadStrings(j, "stop", out.stop));
  TRY(ReadList(j, "tools", out.tools, &ToolFromJson));
  TRY(ReadBool(j, "stream", out.stream));
  TRY(ReadStringMap(j, "metadata", out.metadata));
  return out;
}

Result<LLMResponse> LLMResponseFromJson(const Json& j) {
  LLMResponse out;
  TRY(NeedObject(j));
  if (j.is_null()) return out;
  TRY(ReadString(j, "id", out.id));
  TRY(ReadString(j, "model", out.model));
  TRY(ReadString(j, "content", out.content));
  // An absent or null usage leaves the optional unset, whereas {} sets it with three zero counts.
  // Null has to be ruled out here because NeedObject would let it through.
  if (const Json* u = FindField(j, "usage"); u && !u->is_null()) {
    TRY(NeedObject(*u));
    LLMUsage usage;
    TRY(ReadInt(*u, "prompt_tokens", usage.prompt_tokens));
    TRY(ReadInt(*u, "completion_tokens", usage.completion_tokens));
    TRY(ReadInt(*u, "total_tokens", usage.total_tokens));
    out.usage = usage;
  }
  TRY(ReadList(j, "tool_calls", out.tool_calls, &ToolCallFromJson));
  TRY(ReadString(j, "finish_reason", out.finish_reason));
  return out;
}

Result<LLMChunk> LLMChunkFromJson(const Json& j) {
  LLMChunk out;
  TRY(NeedObject(j));
  if (j.is_null()) return out;
  TRY(ReadString(j, "id", out.id));
  TRY(ReadString(j, "content", out.content));
  TRY(ReadList(j, "tool_calls", out.tool_calls, &ToolCallFromJson));
  // A chunk without finish_reason decodes with an empty one, so a middle piece of a stream is not
  // an error.
  TRY(ReadString(j, "finish_reason", out.finish_reason));
  return out;
}

#undef TRY

}  // namespace tovarin::ports
