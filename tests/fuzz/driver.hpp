// A small seeded random-input driver for parsers of outside text ("fuzz
// targets"). Each target names its seeds, a dictionary of fragments that
// matter to its grammar, and a check that runs one input and verifies what
// must hold for every input. The driver mutates seeds and earlier inputs
// (fragments inserted, ranges cut, repeated or swapped, bytes changed to
// quotes, backslashes, braces or invalid UTF-8, texts cut off, deep nesting)
// and runs a fixed number of inputs from a fixed seed, so a run is
// repeatable; a failing input is printed in full before the program aborts.
//
// Targets are built with the address and undefined-behaviour sanitizers and
// run by CTest. Debian's clang cannot compile the project's headers, so this
// stands in for a coverage-guided fuzzer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::fuzz {

struct Target {
  std::string name;
  std::vector<std::string> seeds;
  std::vector<std::string> dictionary;
  // Runs one input; reports a broken property with Fail.
  std::function<void(std::string_view input)> check;
};

// Defined by each target.
Target MakeTarget();

// Reports a broken property of the current input and aborts.
[[noreturn]] void Fail(std::string_view what);

}  // namespace tovarin::fuzz
