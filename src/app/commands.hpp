#pragma once

namespace tovarin::app {

// Parses the command line and runs the chosen command; returns the exit code.
int Main(int argc, char** argv);

}  // namespace tovarin::app
