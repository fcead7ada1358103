// The tool definitions a chat turn offers the model: a fixed core that is
// always offered, plus what the tool selector finds for the user's message,
// by task types guessed from its keywords or by a query search. The tool
// runner is the source of truth: only tools its detail list names are ever
// offered, with the name, description and input schema the list gives.
// Nothing here fails a turn; every problem degrades to the core tools and
// shows only as the strategy of the selection's log line.
//
// Also the small helpers of the chat prompt: the task types of a message,
// the model-family guide block and short tool descriptions.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fc/ports.hpp"
#include "fc/records.hpp"
#include "fc/tool/selector.hpp"

namespace tovarin::fc {

// Always offered when the runner lists them.
inline constexpr std::array<std::string_view, 2> CoreTools = {"spawn_worker", "ask_clarification"};
// Never count as tools the selector could add.
inline constexpr std::array<std::string_view, 3> BridgeTools = {"tool_search", "tool_describe", "tool_call"};
// Appended to the main chat's selection.
inline constexpr std::array<std::string_view, 1> liteMainDispatchTools = {"spawn_subagent"};

// Names that join the core set after CoreTools; empty until start-up sets
// them, before any chat request is served. Read at each selection.
void SetExtraCoreTools(std::vector<std::string> names);
std::vector<std::string> ExtraCoreTools();

// How long the selector may take for one selection.
inline constexpr std::chrono::seconds kToolSelectionTimeout{30};

// A listed tool as a definition offered to a model; a tool without a
// schema gets an empty object schema.
FCToolDef DefFromInfo(const ToolInfo& info);

// selectFCToolDefsImpl without bridge tools, then the dispatch tools the
// runner lists and the selection lacks. A runner without a detail list
// gives no definitions at all.
std::vector<FCToolDef> SelectMainFCToolDefs(ToolRunner* runner, tool::ToolSelector* selector, std::string_view query,
                                            const std::vector<std::string>& history);

// The core definitions followed by the runner's tools (in the runner's
// order) that the selector picks for the query: by task type when the
// message's keywords give one or two types (falling back to the query
// search when those give nothing), by each of three or more types, else by
// the query search. The selector gets its own 30 s context, not the
// request's. with_bridge changes nothing.
std::vector<FCToolDef> selectFCToolDefsImpl(ToolRunner* runner, tool::ToolSelector* selector, std::string_view query,
                                            const std::vector<std::string>& history, bool with_bridge);

// The definitions with the named tools the runner lists appended (those no
// definition carries yet), in the runner's order.
std::vector<FCToolDef> appendToolsByName(ToolRunner* runner, std::vector<FCToolDef> defs,
                                         const std::vector<std::string>& names);

// The runner's tools of the core set, in the runner's order.
std::vector<FCToolDef> buildCoreDefs(ToolRunner* runner);

// Whether a listed tool lies outside the core set and the bridge tools.
bool hasDeferrableTools(const std::vector<ToolInfo>& details);

// Writes "[TP-WIRE-E2E] FC tool selection: {json}" to the plain log: the
// strategy, the number and names of the definitions, and the query by its
// length and hash only.
void fcLogSelection(std::string_view strategy, std::string_view query, const std::vector<FCToolDef>& defs);

// The task types whose keywords occur in the lower-cased message, in table
// order; empty when none does.
std::vector<std::string> queryToTaskTypes(std::string_view query);

// "[MODEL_GUIDE]\n" and the family's line for deepseek, gemini and claude
// models (in that order of testing); empty for other models.
std::string modelFamilyGuide(std::string_view model);

// Up to and including the first "。" when it starts at byte 1 to 79; else
// the description when at most 60 bytes, or its first 60 bytes (backed off
// to a character boundary) and "…".
std::string truncateToolDesc(std::string_view description);

}  // namespace tovarin::fc
