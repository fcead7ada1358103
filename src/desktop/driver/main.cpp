// cua-driver: computer use on an X11 display.
//
//   cua-driver serve   returns at once: X11 needs no background service
//   cua-driver mcp [--dangerously-bypass-approvals]
//                      JSON-RPC 2.0 on standard input and output, one
//                      message per line, for the display of DISPLAY
#include <cstdio>
#include <iostream>
#include <string>

#include "desktop/driver/server.hpp"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") return 0;
  if (cmd == "mcp") {
    for (int i = 2; i < argc; ++i) {
      // Approvals belong to the backend; the flag is accepted and changes nothing.
      if (std::string(argv[i]) != "--dangerously-bypass-approvals") {
        std::fprintf(stderr, "cua-driver: unknown option %s\n", argv[i]);
        return 2;
      }
    }
    std::ios::sync_with_stdio(false);
    tovarin::desktop::driver::Server server;
    server.Run(std::cin, std::cout);
    return 0;
  }
  std::fprintf(stderr, "usage: cua-driver serve | cua-driver mcp [--dangerously-bypass-approvals]\n");
  return 2;
}
