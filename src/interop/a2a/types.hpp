// The agent-to-agent records: the agent card a peer publishes, and the
// messages, tasks and events both sides of a task exchange carry. The wire
// is plain JSON (no JSON-RPC envelope), parts typed by `type`; keys keep
// this declaration order, and the omitted-when-empty keys drop out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/time.hpp"

namespace tovarin::interop::a2a {

// A task's state, a plain text on the wire.
using TaskStatus = std::string;
// A plain send goes from here straight to "completed"; a subscribing one passes through "working".
// The constants are views while TaskStatus is a string, so storing one takes an explicit
// std::string.
inline constexpr std::string_view kTaskStatusSubmitted = "submitted";
inline constexpr std::string_view kTaskStatusWorking = "working";
inline constexpr std::string_view kTaskStatusCompleted = "completed";
// Holds against a completion that comes later, but can itself replace "completed".
inline constexpr std::string_view kTaskStatusCancelled = "cancelled";
// Never written here; a remote peer may report it.
inline constexpr std::string_view kTaskStatusFailed = "failed";

// Fields, here and in the records below, hands each member to a visitor together with its wire
// key. R may be const or not, so one list can serve both writing a record and reading one.
struct Capabilities {
  static constexpr std::string_view kRecordName = "Capabilities";
  // The server fills this record by position, as Capabilities{true, false}. Swapping the two
  // members would still compile and publish the wrong abilities.
  bool streaming = false;
  bool push_notifications = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Streaming", "streaming", r.streaming);
    v("PushNotifications", "pushNotifications", r.push_notifications);
  }
};

struct Skill {
  static constexpr std::string_view kRecordName = "Skill";
  std::string id;
  std::string name;
  std::string description;
  // Optional so that an unset list differs from an empty one. The key has no omitempty, so it is
  // written either way.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> input_modes;
  std::optional<std::vector<std::string>> output_modes;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Tags", "tags", r.tags);
    v("InputModes", "inputModes", r.input_modes);
    v("OutputModes", "outputModes", r.output_modes);
  }
};

struct AgentCard {
  static constexpr std::string_view kRecordName = "AgentCard";
  std::string name;
  std::string description;
  std::string url;
  std::string version;
  Capabilities capabilities;
  std::optional<std::vector<Skill>> skills;  // absent: null
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    // Without omitempty an empty url is still written, as "url":"".
    v("URL", "url", r.url);
    v("Version", "version", r.version);
    v("Capabilities", "capabilities", r.capabilities);
    v("Skills", "skills", r.skills);
  }
};

// Points to a file by its uri; the record has no member for the content.
struct FileRef {
  static constexpr std::string_view kRecordName = "FileRef";
  std::string name;
  std::string mime_type;
  std::string uri;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("MimeType", "mimeType", r.mime_type);
    v("URI", "uri", r.uri);
  }
};

// One record for every kind of part. Nothing here ties the type to the members that are filled, so
// a reader has to check the type itself: a "data" part may carry text as well.
struct MessagePart {
  static constexpr std::string_view kRecordName = "MessagePart";
  std::string type;  // "text" for text parts; other kinds are carried as they come
  std::string text;
  std::optional<FileRef> file;
  // A std::map, so the keys come out sorted, not in the order they were received.
  std::map<std::string, SortedJson> data;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    // A text part with empty text goes out as its type alone, with no "text" key.
    v("Text", "text,omitempty", r.text);
    v("File", "file,omitempty", r.file);
    v("Data", "data,omitempty", r.data);
  }
};

struct Message {
  static constexpr std::string_view kRecordName = "Message";
  // May be empty, so check before taking the first part.
  std::vector<MessagePart> parts;
  std::string role;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Parts", "parts", r.parts);
    v("Role", "role", r.role);
  }
};

// Built by position in the server, as name and then parts; keep this order.
struct Artifact {
  static constexpr std::string_view kRecordName = "Artifact";
  std::string name;
  std::vector<MessagePart> parts;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Parts", "parts", r.parts);
  }
};

struct Task {
  static constexpr std::string_view kRecordName = "Task";
  std::string id;
  std::string session_id;
  TaskStatus status;
  // Absent when the request had no message, and then the key is dropped too.
  std::optional<Message> message;
  // Empty until processing completes, so a "working" task shows no "artifacts" key instead of an
  // empty list.
  std::vector<Artifact> artifacts;
  Time created_at;
  Time updated_at;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("SessionID", "sessionId,omitempty", r.session_id);
    v("Status", "status", r.status);
    v("Message", "message,omitempty", r.message);
    v("Artifacts", "artifacts,omitempty", r.artifacts);
    v("CreatedAt", "createdAt", r.created_at);
    v("UpdatedAt", "updatedAt", r.updated_at);
  }
};

struct TaskEvent {
  static constexpr std::string_view kRecordName = "TaskEvent";
  std::string type;  // always "status"
  // Holds a copy of the task from the moment of the event; later changes do not reach it.
  std::optional<Task> task;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Task", "task,omitempty", r.task);
  }
};

struct SendTaskRequest {
  static constexpr std::string_view kRecordName = "SendTaskRequest";
  // Optional, since a request without a message is accepted. The key has no omitempty here,
  // whereas Task drops it when unset.
  std::optional<Message> message;
  // Empty when the request names no session, and then left out of the task's JSON as well.
  std::string session_id;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message);
    v("SessionID", "sessionId,omitempty", r.session_id);
  }
};

}  // namespace tovarin::interop::a2a
