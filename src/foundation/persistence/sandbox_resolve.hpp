// Turning a path the model wrote into the file it names inside the sandbox.
// Every component that opens, writes, lists or deletes a model-supplied path
// goes through ResolveSandboxPathUnder: the path is always read as relative
// to the sandbox root, a few redundant folder prefixes are dropped from its
// front, links are resolved, and the result must lie inside the root.
//
// Paths are compared byte for byte: on this platform "SANDBOX" and "sandbox"
// are two folders, so folding letter case would let a sibling pass as inside.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace tovarin::persistence {

// Resolves rel under the root in TOVARIN_MCP_FILE_ROOT, read afresh at every
// call so that a moved root takes effect at once.
Result<std::string> resolveSandboxPath(std::string_view rel);

// The resolution itself, for callers that hold the root. The answer is the
// path to operate on, links already resolved. Missing files and folders are
// no error: the answer names where the file would be. Fails when the root is
// empty, when rel holds a NUL byte, and when the resolved path leaves the
// resolved root (through "..", a link or the like).
Result<std::string> ResolveSandboxPathUnder(std::string_view root, std::string_view rel);

// Resolves the links of a target that may not exist yet, and of the root.
// The root becomes its real path (or stays as given when that fails). The
// target's deepest existing ancestor (tested without following links, so a
// dangling link counts as existing) becomes its real path and the missing
// tail is appended again. Never fails: what cannot be resolved stays as it
// is. Relative paths without links stay relative. Answers (target, root).
std::pair<std::string, std::string> resolveExistingThenSymlink(std::string_view target, std::string_view root);

// Whether path is root or lies below it, after cleaning both lexically.
bool isPathWithin(std::string_view path, std::string_view root);

// This platform has no reserved device names, so every name is an ordinary
// file name: always false.
bool isWindowsReservedName(std::string_view name);

namespace detail {

// The real path of an existing path with every link resolved, keeping a
// relative path relative where no link leads elsewhere. Fails when a
// component is missing, is not a folder, or links form a loop.
Result<std::string> EvalSymlinks(std::string_view path);

}  // namespace detail

}  // namespace tovarin::persistence
