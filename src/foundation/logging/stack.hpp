// The stacks of error lines, resolved without keeping debug information
// loaded: function names come from the symbol table of each module, read
// from its file for the frames at hand and dropped again, and every frame
// keeps its module and offset, so file and line can be looked up later
// against the build id printed with the stack.
#pragma once

#include <cstdint>
#include <string>

namespace tovarin::logging::detail {

// The calling thread's stack, newest frame first, without this function's
// own frame and `skip` more:
//
//   tovarin::chat::Handler::Chat(tovarin::net::Request&)
//   	tovarin-shell+0x5f3a1c
//   ...
//   build-id 3f2a…
//
// A frame whose function is unknown reads "??". Names resolved once are
// remembered (a bounded number), so a repeated stack reads no file.
std::string ModuleStack(int skip = 0);

// The GNU build id of the running program as hex; "" when it has none.
std::string ProgramBuildID();

// Names remembered so far (for tests and benchmarks).
size_t RememberedFrames();

}  // namespace tovarin::logging::detail
