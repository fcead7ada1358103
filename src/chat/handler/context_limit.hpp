// The context window of the model a tool-calling run uses, and the folder
// name of the sandbox root shown to the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovarin::chat::handler {

// The registry is asked for at most this long.
inline constexpr std::chrono::seconds kContextLimitLookupTimeout{5};
inline constexpr int64_t kDefaultContextLimit = 32768;

// The built-in windows, matched against the name as given (letter case
// counts): "qwen-long" exactly, then the prefixes "qwen-plus",
// "deepseek-v4-pro" and "deepseek-v4-flash"; 32768 for anything else.
int64_t modelContextLimit(const std::string& model);

// The last element of TOVARIN_MCP_FILE_ROOT cleaned by POSIX rules ("/"
// separates, a backslash is an ordinary character); "" when unset.
std::string sandboxRootDisplayName();

}  // namespace tovarin::chat::handler
