// Test helpers that run `tovarin-shell all` as a real child process in a
// scratch working directory, talk to it over a bare connection and read its
// chat event stream. Header-only: linked into tests and benchmarks only.
//
//   auto child = StartShell(SHELL_BIN, dir, {{"TOVARIN_SERVER_PORT", "0"}}, {"all", "-p", "0"});
//   child->WaitFor("listening on");
//   int port = ShellPort(child->output);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "common/json.hpp"

namespace tovarin::app::testing {

struct ShellChild {
  pid_t pid = -1;
  // Standard output and error go to this file, so that a program that logs
  // a lot never blocks on a reader that stopped reading.
  std::filesystem::path out_path;
  std::string output;

  // Reads the child's output until `needle` appears, the child ends or the
  // limit passes (the file is polled: the writer is another process).
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(out_path, std::ios::binary);
      output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (output.find(needle) != std::string::npos) return true;
      if (pid <= 0 || std::chrono::steady_clock::now() > end) return false;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;  // ended before saying it
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits for the exit; the exit code (128 + signal when signalled), or -1
  // on a time-out.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // SIGKILL and reap.
  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  ~ShellChild() { Kill(); }
};

// Starts the program in dir with the environment less every TOVARIN_
// variable of the caller, plus env; its output goes to a file in dir.
inline std::unique_ptr<ShellChild> StartShell(const std::string& bin, const std::filesystem::path& dir,
                                              const std::map<std::string, std::string>& env,
                                              const std::vector<std::string>& args) {
  auto c = std::make_unique<ShellChild>();
  static int serial = 0;
  c->out_path = dir / ("shell-" + std::to_string(++serial) + ".out");
  auto all_env = Environ();
  for (auto it = all_env.begin(); it != all_env.end();) {
    it = it->first.starts_with("TOVARIN_") ? all_env.erase(it) : std::next(it);
  }
  for (const auto& [k, v] : env) all_env[k] = v;
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : all_env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = c->out_path.string();

  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return nullptr;
  c->pid = pid;
  return c;
}

// "127.0.0.1:<port>" from the program's "listening on" line.
inline std::string ShellAddr(const std::string& output) {
  const std::string marker = "listening on http://";
  auto p = output.find(marker);
  if (p == std::string::npos) return "";
  auto e = output.find('\n', p);
  return output.substr(p + marker.size(), e - p - marker.size());
}

inline int ShellPort(const std::string& output) {
  const std::string addr = ShellAddr(output);
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
}

// The payloads of the "data: " frames of an event stream, in order; the
// end marker as the text "[DONE]".
inline std::vector<std::string> SseFrames(const std::string& body) {
  std::vector<std::string> out;
  size_t p = 0;
  while ((p = body.find("data: ", p)) != std::string::npos) {
    if (p != 0 && body[p - 1] != '\n') {
      ++p;
      continue;
    }
    auto e = body.find("\n\n", p);
    if (e == std::string::npos) break;
    out.push_back(body.substr(p + 6, e - p - 6));
    p = e + 2;
  }
  return out;
}

// The "type" of each frame ("[DONE]" for the end marker).
inline std::vector<std::string> SseTypes(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f == "[DONE]") {
      out.push_back(f);
      continue;
    }
    auto j = ParseJson(f);
    out.push_back(j && j->is_object() && j->contains("type") ? (*j)["type"].get<std::string>() : "?");
  }
  return out;
}

// The first frame of that type, parsed (null when none).
inline Json SseFrame(const std::vector<std::string>& frames, const std::string& type) {
  for (const auto& f : frames) {
    if (f == "[DONE]") continue;
    auto j = ParseJson(f);
    if (j && j->is_object() && j->value("type", "") == type) return *j;
  }
  return nullptr;
}

}  // namespace tovarin::app::testing
