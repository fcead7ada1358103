// A second start as the desktop program makes it: acquires the single
// instance in the folder given first and exits 0 once it has handed its
// arguments over, 3 when it became the first instance itself, 1 on error.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::vector<std::string> args(argv, argv + argc);
  auto got = tovarin::shell::SingleInstance::acquire(argv[1], args, std::filesystem::current_path().string());
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    return 1;
  }
  return *got ? 3 : 0;
}
