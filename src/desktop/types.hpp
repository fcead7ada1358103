// The records the desktop session hands its callers (captures, elements,
// applications) and the JSON-RPC and tool-result shapes it exchanges with the
// computer-use driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"

namespace tovarin::desktop {

struct Rect {
  static constexpr std::string_view kRecordName = "Rect";
  // Signed, because a window may reach beyond the left or top edge of the screen.
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  // The pattern of all records below: each member is handed to the visitor v with its C++ name,
  // its JSON key and options, and a reference to it. R is deduced, so one list serves both const
  // records and those being filled. A member not listed here never reaches the visitor.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("X", "x", r.X);
    v("Y", "y", r.Y);
    v("Width", "width", r.Width);
    v("Height", "height", r.Height);
  }
};

// One element on screen, numbered for the assistant.
struct ElementInfo {
  static constexpr std::string_view kRecordName = "ElementInfo";
  int64_t Index = 0;
  std::string Role;
  std::string Label;
  Rect Bounds;
  std::string App;
  // The centre, rounded down as integer division does.
  int64_t CenterX() const { return (2 * Bounds.X + Bounds.Width) / 2; }
  // Y 60 with height 80 gives 200 / 2 = 100; an odd height loses the half, so Y 10 with height 5
  // gives 25 / 2 = 12.
  int64_t CenterY() const { return (2 * Bounds.Y + Bounds.Height) / 2; }
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Index", "index", r.Index);
    v("Role", "role", r.Role);
    v("Label", "label", r.Label);
    v("Bounds", "bounds", r.Bounds);
    v("App", "app", r.App);
  }
};

// One running application with a window.
struct AppInfo {
  static constexpr std::string_view kRecordName = "AppInfo";
  std::string Name;
  std::string Title;
  int64_t PID = 0;
  Rect Bounds;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.Name);
    // Title and PID are marked omitempty while Name and Bounds are not, so a reader of the JSON
    // has to allow for the first two being absent.
    v("Title", "title,omitempty", r.Title);
    v("PID", "pid,omitempty", r.PID);
    v("Bounds", "bounds", r.Bounds);
  }
};

// What a capture returns, and also each action, whose screenshot shows the screen afterwards.
// Elements is empty for a capture in "vision" mode.
struct CaptureResult {
  static constexpr std::string_view kRecordName = "CaptureResult";
  std::string Screenshot;  // image bytes as the driver sent them
  std::vector<ElementInfo> Elements;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string VisionAnalysis;
  int64_t TotalElements = 0;
  bool Truncated = false;
  // Holds the token that came from the driver, which is apart from those StaleDetector issues; ""
  // when there is none.
  std::string ElementToken;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // The key differs from the "screenshot_base64" that the skill document gives for the capture
    // route, and the value is raw bytes, so this record isn't that answer as it stands.
    v("Screenshot", "screenshot", r.Screenshot);
    v("Elements", "elements", r.Elements);
    v("Width", "width", r.Width);
    v("Height", "height", r.Height);
    v("VisionAnalysis", "vision_analysis,omitempty", r.VisionAnalysis);
    v("TotalElements", "total_elements,omitempty", r.TotalElements);
    v("Truncated", "truncated,omitempty", r.Truncated);
    v("ElementToken", "element_token,omitempty", r.ElementToken);
  }
};

// ---- wire shapes -----------------------------------------------------------

struct jsonRPCRequest {
  static constexpr std::string_view kRecordName = "jsonRPCRequest";
  // JSON-RPC 2.0 requires exactly this string in every message.
  std::string JSONRPC = "2.0";
  // The response repeats this number, which is how an answer is matched to its request.
  int64_t ID = 0;
  std::string Method;
  Json Params;  // null: left out
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("JSONRPC", "jsonrpc", r.JSONRPC);
    v("ID", "id", r.ID);
    v("Method", "method", r.Method);
    v("Params", "params,omitempty", r.Params);
  }
};

// The failure of a call at the protocol level. A tool that ran and failed is reported through
// mcpToolResult's IsError instead.
struct jsonRPCErr {
  static constexpr std::string_view kRecordName = "jsonRPCErr";
  int64_t Code = 0;
  std::string Message;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Code", "code", r.Code);
    v("Message", "message", r.Message);
  }
};

struct jsonRPCResponse {
  static constexpr std::string_view kRecordName = "jsonRPCResponse";
  std::string JSONRPC;
  Json ID;  // a number normally; null when the driver could not read the request's
  // Inside this struct the name means the field and hides the Result template used elsewhere.
  Json Result;
  // Optional, so that a missing error can be told from one with code 0. Under JSON-RPC 2.0 a
  // response carries either this or a result, not both.
  std::optional<jsonRPCErr> Err;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("JSONRPC", "jsonrpc", r.JSONRPC);
    v("ID", "id", r.ID);
    v("Result", "result,omitempty", r.Result);
    v("Err", "error,omitempty", r.Err);
  }
};

// One part of a tool's answer. In MCP the type says which field counts: "text" goes with Text,
// "image" with Data.
struct mcpContent {
  static constexpr std::string_view kRecordName = "mcpContent";
  std::string Type;
  // MCP sends image data as base64, so it has to be decoded before it can serve as image bytes.
  std::string Data;
  std::string Text;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.Type);
    v("Data", "data,omitempty", r.Data);
    v("Text", "text,omitempty", r.Text);
  }
};

struct mcpToolResult {
  static constexpr std::string_view kRecordName = "mcpToolResult";
  std::vector<mcpContent> Content;
  // Comes inside a successful JSON-RPC response, so a missing Err alone doesn't mean that the tool
  // succeeded.
  bool IsError = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.Content);
    v("IsError", "isError,omitempty", r.IsError);
  }
};

// What a driver text content may carry besides a bare element list. The
// window listing (stateResponse) has the same keys.
struct captureMetadata {
  static constexpr std::string_view kRecordName = "captureMetadata";
  // Optional, so that a text without the key can be told from one that lists no elements.
  std::optional<std::vector<ElementInfo>> Elements;
  // This and the other plain fields start at 0 or "", so a missing value looks the same as a zero
  // or empty one.
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t TotalElements = 0;
  std::string ElementToken;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Elements", "elements", r.Elements);
    v("Width", "width", r.Width);
    v("Height", "height", r.Height);
    v("TotalElements", "total_elements", r.TotalElements);
    v("ElementToken", "element_token", r.ElementToken);
  }
};
using stateResponse = captureMetadata;

struct windowSize {
  static constexpr std::string_view kRecordName = "windowSize";
  int64_t Width = 0;
  int64_t Height = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Width", "width", r.Width);
    v("Height", "height", r.Height);
  }
};

}  // namespace tovarin::desktop
