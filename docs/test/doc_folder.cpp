/*
 * Keeps a temporary folder with the demo material and runs lists of shell commands in it. The
 * constructor makes the folder and then uses run() itself to write demo.env, which later runs load
 * before their commands. run() writes one bash script, and the results come back through numbered
 * files for output, errors and status. The destructor removes the folder with those files.
 */
#include "doc_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <zel_testing/process.h>

extern char** environ;

namespace zel_docs {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty, which run() uses to tell that a command left no
// status.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The caller's ZEL_ variables: a reader starts without them, and the ones a command needs come from
// the demo's environment or the command itself.
std::vector<std::string> callers_zel_variables() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.starts_with("ZEL_")) names.push_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

DocFolder::DocFolder(std::string tools_dir) : tools_dir_(std::move(tools_dir)) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp then replaces the X's in this string in place.
  std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zel-docs-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot make a private folder under " + path);
  path_ = fs::canonical(path).string();
  // tools_dir_ and path_ must be set before this call, as run() uses both. demo.env does not exist
  // yet when the script looks for it, so this first run goes without it.
  const ShellRun demo = run({"zel-sim demo demo > demo.env"});
  if (demo.commands.empty() || demo.commands.front().status != 0) {
    const std::string why = demo.commands.empty() ? demo.shell_output : demo.commands.front().err;
    throw std::runtime_error("zel-sim demo demo failed in " + path_ + ": " + why);
  }
}

DocFolder::~DocFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ShellRun DocFolder::run(const std::vector<std::string>& commands, const std::string& launcher) const {
  // Each run gets its own number, so its files do not mix with those of an earlier run.
  const fs::path results = fs::path(path_) / ".doc-run" / std::to_string(++runs_);
  fs::create_directories(results);
  const auto result_file = [&results](std::size_t i, const char* what) {
    return shell_quoted((results / (std::to_string(i) + "." + what)).string());
  };
  // Each command in braces, in this shell: what it exports, sources or changes holds for the next.
  // The braces end on a line of their own, after any comment the command carries.
  std::ostringstream script;
  script << "cd " << shell_quoted(path_) << " || exit 90\n";
  // set -a exports every variable demo.env assigns, so the programs started later see them.
  script << "if [ -f demo.env ]; then set -a; . ./demo.env; set +a; fi\n";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Braces start no subshell, so a command that calls exit ends the whole script: it and those
    // after it leave no status file.
    script << "{\n" << commands[i] << "\n} >" << result_file(i, "out") << " 2>" << result_file(i, "err") << "\n";
    // This must follow the group directly, since any command between them would replace $?.
    script << "echo $? >" << result_file(i, "status") << "\n";
  }
  script << "exit 0\n";
  const fs::path script_path = results / "commands.sh";
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before bash reads it.
  std::ofstream(script_path) << script.str();

  std::string shell = "bash " + shell_quoted(script_path.string());
  // The launcher starts before the script's own cd, so it needs one too to work in the folder.
  if (!launcher.empty()) shell = "cd " + shell_quoted(path_) + " && " + launcher + " -- " + shell;
  const std::map<std::string, std::string> environment = {
      {"PATH", tools_dir_ + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")}};
  const auto shell_run = zel_testing::run_process({"/bin/bash", "-c", shell}, environment, callers_zel_variables());

  ShellRun run;
  run.shell_status = shell_run.exit_code;
  run.shell_output = shell_run.output;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    CommandResult command;
    const fs::path status = results / (std::to_string(i) + ".status");
    // Without a status file the command keeps the default status of CommandResult. atoi stops at
    // the newline echo wrote.
    if (const std::string text = read_text(status); !text.empty()) command.status = std::atoi(text.c_str());
    command.out = read_text(results / (std::to_string(i) + ".out"));
    command.err = read_text(results / (std::to_string(i) + ".err"));
    run.commands.push_back(std::move(command));
  }
  return run;
}

}  // namespace zel_docs
