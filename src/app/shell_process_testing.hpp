// Test helpers that run `tovarin-shell all` as a real child process in a
// scratch working directory, talk to it over a bare connection and read its
// chat event stream. Header-only: linked into tests and benchmarks only.
//
//   auto child = StartShell(SHELL_BIN, dir, {{"TOVARIN_SERVER_PORT", "0"}}, {"all", "-p", "0"});
//   child->WaitFor("listening on");
//   int port = ShellPort(child->output);
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
  int out_fd = -1;
  std::string output;

  // Reads the child's output until `needle` appears or the child ends.
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (output.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      ssize_t n = read(out_fd, buf, sizeof buf);
      if (n <= 0) return output.find(needle) != std::string::npos;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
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

  ~ShellChild() {
    Kill();
    if (out_fd >= 0) close(out_fd);
  }
};

// Starts the program with the environment less every TOVARIN_ variable of
// the caller, plus env; standard output and error go to one pipe.
inline std::unique_ptr<ShellChild> StartShell(const std::string& bin, const std::filesystem::path& dir,
                                              const std::map<std::string, std::string>& env,
                                              const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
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

  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  auto c = std::make_unique<ShellChild>();
  c->pid = pid;
  c->out_fd = fds[0];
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
