// Where the commands of the docs run: a private folder (under TMPDIR, else /tmp) holding the demo
// material that `zel-sim demo demo` writes, as a reader's first try would, with the environment
// it prints and the build tree's tools first on the PATH. Removed with everything in it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zel_docs {

struct CommandResult {
  std::optional<int> status;  // none when the shell never came back from the command
  std::string out;            // what it wrote on standard output
  std::string err;            // and on standard error
};

struct ShellRun {
  std::vector<CommandResult> commands;
  int shell_status = -1;      // the shell's (or its launcher's) exit status
  std::string shell_output;   // what the launcher itself printed (zel-sim's report)
};

class DocFolder {
 public:
  // Throws std::runtime_error, saying why, when the folder or the demo material cannot be made.
  explicit DocFolder(std::string tools_dir);
  ~DocFolder();
  DocFolder(const DocFolder&) = delete;
  DocFolder& operator=(const DocFolder&) = delete;

  const std::string& path() const { return path_; }

  // Runs `commands` one after another in one bash, from the folder, with the demo's environment
  // (so a command sees what the ones before it exported or changed, as in a reader's terminal);
  // with a `launcher` ("zel-sim run --nodes 2", with any NAME=value before it) that shell runs
  // under it. Standard input is /dev/null.
  ShellRun run(const std::vector<std::string>& commands, const std::string& launcher = {}) const;

 private:
  std::string tools_dir_;
  std::string path_;
  mutable std::size_t runs_ = 0;
};

// `text` quoted for a POSIX shell.
std::string shell_quoted(const std::string& text);

}  // namespace zel_docs
