#include <zel_testing/process.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zel_testing {

namespace {

// The current environment, minus `unset`, plus `set` (which wins), as NAME=value texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (set.contains(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    environment.push_back(text);
  }
  for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
  return environment;
}

// The null-terminated pointer array execve and posix_spawn take; `texts` must outlive it.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A program's argument and environment texts with the null-terminated pointer arrays that
// posix_spawn and execve take, prepared before any process is started.
class ExecTexts {
 public:
  ExecTexts(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
            const std::vector<std::string>& unset)
      : args_(argv), environment_(environment_with(set, unset)),
        arg_pointers_(pointers_to(args_)), env_pointers_(pointers_to(environment_)) {}
  ExecTexts(const ExecTexts&) = delete;
  ExecTexts& operator=(const ExecTexts&) = delete;

  const char* path() const { return arg_pointers_[0]; }
  char* const* argv() const { return arg_pointers_.data(); }
  char* const* envp() const { return env_pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> environment_;
  std::vector<char*> arg_pointers_;
  std::vector<char*> env_pointers_;
};

// Everything `pid` writes to `fd` until the other end is gone (end of file on a pipe, EIO on a
// terminal), then its exit status.
ProcessResult collect(int fd, pid_t pid) {
  ProcessResult result;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      result.output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& set,
                          const std::vector<std::string>& unset) {
  const ExecTexts texts(argv, set, unset);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, texts.path(), &actions, nullptr, texts.argv(), texts.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  return collect(pipe_fds[0], pid);
}

ProcessResult run_on_terminal(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& set,
                              const std::vector<std::string>& unset) {
  // Prepared before the fork: the child only calls execve.
  const ExecTexts texts(argv, set, unset);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::execve(texts.path(), texts.argv(), texts.envp());
    ::_exit(127);
  }
  return collect(terminal, pid);
}

}  // namespace zel_testing
