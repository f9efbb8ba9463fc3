// What the tests against the fleet's real engines (the node exporter, Prometheus' promtool, a
// one-host Slurm cluster) share: finding an engine's program or saying why the test is skipped,
// unused local ports, daemons started in the foreground and stopped by process id, waits for what
// a daemon does, and a plain HTTP scrape.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace fleet_engines {

namespace fs = std::filesystem;

// The programs of a Debian package that a test needs: the first one missing, with the package that
// carries it, as the reason to skip ("" when all are there).
inline std::string missing_package(std::initializer_list<std::pair<const char*, const char*>> programs) {
  for (const auto& [program, package] : programs) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is not installed (Debian package " + package +
             "; scripts/install-deps.sh installs it)";
    }
  }
  return "";
}

// A TCP port on 127.0.0.1 that nothing listens on now: the kernel picks it, so no two tests, nor
// another cluster on the machine, get the same one while it is bound here.
inline int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Asks `ready` until it says yes or `limit` has passed; whether it said yes. The pause between
// questions starts at 5 ms and doubles up to 50 ms: much of what the tests wait for comes within
// milliseconds (a daemon ending, a node registering), and a longer wait does not spend the CPU
// asking. The limit only ends a wait for something that never comes: a working engine answers
// long before.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(5);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

// A daemon run in the foreground, its output in a log file, stopped by its process id: SIGTERM,
// then SIGKILL if it has not ended within ten seconds. Nothing it started is left running.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const fs::path& log) : log_(log), name_(argv.at(0)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> pointers;
    for (auto& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    if (::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }

  bool started() const { return pid_ > 0; }
  // Whether it is still running (a daemon that refused its configuration has ended).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const bool ended = wait_until([this] { return !running(); }, std::chrono::seconds(10));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The program and the end of its log, for a failure message.
  std::string log_tail() const {
    std::ifstream in(log_);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.size() > 3000) text = "..." + text.substr(text.size() - 3000);
    return name_ + " log:\n" + text;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
  std::string name_;
};

// GET `path` from 127.0.0.1:`port` over HTTP/1.0: the whole response, or nothing when no server
// answers there.
inline std::optional<std::string> http_get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string response;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      response.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (response.empty()) return std::nullopt;
  return response;
}

}  // namespace fleet_engines
