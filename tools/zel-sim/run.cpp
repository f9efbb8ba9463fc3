// zel-sim run: runs an unmodified program with the simulated device preloaded under it, then
// prints the simulator's report (its protocol log, what the program left open at exit, and how
// long it ran on the simulated device's clock beside real time) to stderr. It exits with the program's exit code, except that a program which exited 0 while the
// report holds a protocol violation or something left open, mapped or attached fails the run
// with `strict_failure` (3); --lenient passes the program's exit code through unchanged.
//
// The program gets:
//   LD_PRELOAD      the simulated device module (from ZEL_SIM_LIBRARY, else zel-sim-device.so in
//                   the library directory's zel-sim/ of this executable's installation) appended to
//                   any LD_PRELOAD already set, so that a sanitizer runtime named there stays
//                   first;
//   ASAN_OPTIONS    with verify_asan_link_order=0 added, so that a sanitizer-built program also
//                   runs when its runtime is not first in the preload list;
//   ZEL_SIM_NODE    the node path the simulated device claims (default /dev/zel0), or the paths
//                   of every node it serves, in order, separated by ':';
//   ZEL_SIM_FAULTS  a plan already in the launcher's environment, then the --fault plans for every
//                   node (with one node: all of them), joined with ';';
//   ZEL_SIM_FAULTS_<I>  with several nodes, the --fault plans given for the node at place I of
//                   ZEL_SIM_NODE alone (unset when none);
//   ZEL_SIM_REPORT  a file the simulator appends its report to at process exit, in the run's
//                   private folder (under TMPDIR, else /tmp), which goes when the run ends;
//   ZEL_SIM_LOCK_DIR  the run's private folder, where the node locks of its programs live, unless
//                   already set (to share a node's lock with processes outside the run);
//   ZEL_SIM_BOOTLOADER, ZEL_SIM_CONFIG  the bootloader ELF file and configuration image the
//                   device expects (--bootloader, --config; else the ZEL_BOOTLOADER and ZEL_CONFIG
//                   that the program reads), as absolute paths; unset when there is none.
// The program's own ZEL_DEVICE (if any) is left alone: a path other than the node fails as it
// would on a real host.
//
// SIGINT, SIGTERM and SIGHUP sent to the launcher are passed on to the program, and the launcher
// waits for it and prints the report as always. A process that ended without writing its report
// (killed by SIGKILL, say) left its live record beside the report file instead; the launcher
// reports from it what that process held at its last step and the violations seen until then.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zel_sim/report_lines.h>
#include <zel_sim/sim.h>
#include <zel_support/counted.h>

#include "options.h"
#include "subcommand.h"

namespace zel_sim_tool {

namespace {

namespace report_lines = zel_sim::report_lines;
using zel_support::counted;

// The run's own exit code when the program exited 0 but the simulator's report does not hold.
constexpr int strict_failure = 3;

// zel-sim run --help.
std::string usage_text() {
  using zel_support::wrapped;
  return "Usage: zel-sim run [OPTION]... [--] COMMAND [ARGUMENT]...\n\n" +
         wrapped("Runs COMMAND with the simulated ZEL device preloaded under it, then prints the "
                 "simulator's report to stderr: every protocol violation the device saw, what COMMAND left "
                 "open, mapped or attached, and its time: how long it ran on the simulated device's clock "
                 "beside the real time it took.") +
         "\nOptions:\n" + zel_support::option_list(run_options(), 21) + "\n" +
         wrapped("A --bootloader or --config file that cannot be read or is malformed is a protocol "
                 "violation of its own, reported once COMMAND opens the device; a --bootloader or --config "
                 "that is not a regular file (a FIFO, a device, a directory) is refused at once.\n\n"
                 "The device is slow by default: it answers every hand-over shortly before the program's "
                 "deadline (a mark after 9 s of its 10 s, an autoloader start after 1.25 s of its 2 s) and "
                 "is busy on its own wherever the program must wait for it (before the execute sentinel, "
                 "the session's handshake and every phase of a call), so that a shorter deadline or a "
                 "skipped wait fails the run. In virtual time that costs a correct program no real time. "
                 "ZEL_SIM_PACE=prompt makes it answer at once (as it does with ZEL_SIM_TIME=real, every "
                 "sleep real). zel-sim --help lists the faults and every variable.\n\n"
                 "SIGINT, SIGTERM and SIGHUP are passed on to COMMAND. For a process that ended without its "
                 "report (killed by SIGKILL, say), the report tells what it held at its last step.\n\n"
                 "Exit code: COMMAND's own when it failed (128 + N when killed by signal N); 3 when COMMAND "
                 "exited 0 but the report holds a protocol violation or something left open, mapped or "
                 "attached (unless --lenient); 2 when the run could not be set up; 127 when COMMAND cannot "
                 "be run.");
}

// The simulated nodes, with the --fault plans given for each alone.
struct Node {
  std::string path;
  std::vector<std::string> faults;
};

struct Options {
  std::vector<Node> nodes;    // empty: the default node alone
  std::string bootloader;     // the expected files, empty when none
  std::string configuration;
  std::vector<std::string> faults;  // for every node
  bool lenient = false;
  std::vector<char*> command;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "zel-sim run: %s\n", message.c_str());
  return 2;
}

// What the report holds against the run, summed over every process that used the device.
struct ReportFindings {
  std::size_t violations = 0;  // protocol log lines, including those counted but not kept
  std::size_t left_open = 0;   // descriptors, BAR mappings and attached buffers still held at exit
  std::size_t dropped_at_close = 0;  // buffers still attached when the device was closed

  bool clean() const { return violations == 0 && left_open == 0 && dropped_at_close == 0; }
};

// The numbers in `line`, in order.
std::vector<std::size_t> numbers_in(const std::string& line) {
  std::vector<std::size_t> found;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) found.push_back(std::stoul(word));
  }
  return found;
}

// What the launcher says of a process that left only its live record: "process N ended without
// its report (...)" then this, then what it held.
constexpr std::string_view held_at_last_step = ": at its last step it had open ";

// Reads the lines the simulator writes (<zel_sim/report_lines.h>: violations, what was left open
// and what was left attached at close), and the launcher's own line for a process that ended
// without its report (what it held at its last step counts as left open).
ReportFindings findings_in(const std::vector<std::string>& report) {
  ReportFindings findings;
  for (const auto& line : report) {
    if (const auto held = line.find(held_at_last_step);
        line.starts_with(report_lines::process) && held != std::string::npos) {
      for (const std::size_t count : numbers_in(line.substr(held + held_at_last_step.size()))) {
        findings.left_open += count;
      }
    } else if (line.starts_with(report_lines::protocol)) {
      const bool counts = line.ends_with(report_lines::not_kept) || line.ends_with(report_lines::one_not_kept);
      const auto not_kept = counts ? numbers_in(line) : std::vector<std::size_t>{};
      findings.violations += not_kept.empty() ? 1 : not_kept.front();
    } else if (line.starts_with(report_lines::left_open)) {
      for (const std::size_t open : numbers_in(line)) findings.left_open += open;
    } else if (line.starts_with(report_lines::left_attached)) {
      for (const std::size_t dropped : numbers_in(line)) findings.dropped_at_close += dropped;
    }
  }
  return findings;
}

std::string describe(const ReportFindings& findings) {
  std::string text;
  const auto add = [&](std::size_t count, std::string_view one, std::string_view more) {
    if (count == 0) return;
    text += (text.empty() ? "" : ", ") + counted(count, one, more);
  };
  add(findings.violations, "protocol violation", "protocol violations");
  add(findings.left_open, "descriptor, mapping or host buffer left open, mapped or attached",
      "descriptors, mappings or host buffers left open, mapped or attached");
  add(findings.dropped_at_close, "host buffer left attached when the device was closed",
      "host buffers left attached when the device was closed");
  return text;
}

// The signals that ask a program to stop, which the launcher passes on to it.
constexpr std::array forwarded_signals{SIGINT, SIGTERM, SIGHUP};

std::atomic<pid_t> forward_to{0};

void forward(int signal) {
  const int saved = errno;
  if (const pid_t program = forward_to.load(); program > 0) ::kill(program, signal);
  errno = saved;
}

// The forwarded signals blocked in the launcher for the object's lifetime (and in a forked child
// until it calls release()).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : forwarded_signals) sigaddset(&set, signal);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { release(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  void release() const { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  // The mask as it stood before, which the program starts with.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_{};
};

// While the program runs, SIGINT, SIGTERM and SIGHUP sent to the launcher are passed on to it and
// the launcher stays to print the report (a terminal's SIGINT reaches both: the program takes the
// two copies as one); one the launcher was started ignoring stays ignored. SIGQUIT is left to
// the program alone. Restored on destruction.
class ForwardedSignals {
 public:
  explicit ForwardedSignals(pid_t program) {
    forward_to.store(program);
    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < forwarded_signals.size(); ++i) {
      // A signal the launcher was started ignoring (nohup, say) the program ignores too.
      ::sigaction(forwarded_signals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(forwarded_signals[i], &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGQUIT, &ignore, &previous_quit_);
  }
  ~ForwardedSignals() {
    for (std::size_t i = 0; i < forwarded_signals.size(); ++i) ::sigaction(forwarded_signals[i], &previous_[i], nullptr);
    ::sigaction(SIGQUIT, &previous_quit_, nullptr);
    forward_to.store(0);
  }
  ForwardedSignals(const ForwardedSignals&) = delete;
  ForwardedSignals& operator=(const ForwardedSignals&) = delete;

 private:
  std::array<struct sigaction, forwarded_signals.size()> previous_{};
  struct sigaction previous_quit_ {};
};

// How the program is started: with the signal mask the launcher was given (posix_spawn's
// attributes, released with the object).
class SpawnAttributes {
 public:
  explicit SpawnAttributes(const sigset_t& mask) {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawnattr_setsigmask(&attributes_, &mask);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// The run's private folder: its report, the live records of its processes and, unless
// ZEL_SIM_LOCK_DIR shares them on purpose, its node locks, so that separate runs never contend
// for a node. Under TMPDIR (else /tmp); removed with everything in it when the run ends.
class RunFolder {
 public:
  static std::expected<RunFolder, int> make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zel-sim-run-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(errno);
    return RunFolder(std::move(path));
  }
  RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() { remove(); }
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
  const std::string& path() const { return path_; }

 private:
  explicit RunFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::string library_path() {
  if (const char* given = std::getenv("ZEL_SIM_LIBRARY"); given != nullptr && given[0] != '\0') return given;
  return std::string(executable_directory()) + "/" + ZEL_SIM_LIBRARY_FROM_BINDIR;
}

void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// The plans joined with ';', as the simulator reads them.
std::string joined(const std::vector<std::string>& plans) {
  std::string text;
  for (const auto& plan : plans) text += (text.empty() ? "" : ";") + plan;
  return text;
}

// The most nodes the simulator serves in one process.
constexpr std::size_t max_nodes = 64;

void prepare_environment(const Options& options, const std::string& library, const std::string& report) {
  const char* preload = std::getenv("LD_PRELOAD");
  set("LD_PRELOAD", preload != nullptr && preload[0] != '\0' ? std::string(preload) + ":" + library : library);
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr ? asan : "";
  if (asan_options.find("verify_asan_link_order") == std::string::npos) {
    asan_options += asan_options.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
  }
  set("ASAN_OPTIONS", asan_options);
  for (std::size_t i = 0; i < max_nodes; ++i) ::unsetenv(("ZEL_SIM_FAULTS_" + std::to_string(i)).c_str());
  if (options.nodes.size() <= 1) {
    // One node: every plan applies to it, in the order given.
    std::vector<std::string> faults = options.faults;
    if (!options.nodes.empty()) faults.insert(faults.end(), options.nodes[0].faults.begin(), options.nodes[0].faults.end());
    set("ZEL_SIM_NODE", options.nodes.empty() ? std::string(zel_sim::default_node) : options.nodes[0].path);
    set("ZEL_SIM_FAULTS", joined(faults));
  } else {
    std::string paths;
    for (std::size_t i = 0; i < options.nodes.size(); ++i) {
      const Node& node = options.nodes[i];
      paths += (paths.empty() ? "" : ":") + node.path;
      if (!node.faults.empty()) set(("ZEL_SIM_FAULTS_" + std::to_string(i)).c_str(), joined(node.faults));
    }
    set("ZEL_SIM_NODE", paths);
    set("ZEL_SIM_FAULTS", joined(options.faults));
  }
  set(report_lines::report_file_variable, report);
  for (const auto& [name, path] : {std::pair{"ZEL_SIM_BOOTLOADER", &options.bootloader},
                                   std::pair{"ZEL_SIM_CONFIG", &options.configuration}}) {
    if (path->empty()) {
      ::unsetenv(name);
    } else {
      set(name, *path);
    }
  }
}

// Adds the node at `path` (not named before) to `options`; an error text when it cannot be.
std::optional<std::string> add_node(Options& options, const std::string& path) {
  if (path.find(':') != std::string::npos) return "--node " + path + ": a node path cannot hold ':'";
  for (const Node& node : options.nodes) {
    if (node.path == path) return "the node " + path + " is named twice";
  }
  if (options.nodes.size() >= max_nodes) return "more than " + std::to_string(max_nodes) + " nodes";
  options.nodes.push_back({path, {}});
  return std::nullopt;
}

// The count `--nodes` was given: 1 to max_nodes.
std::optional<std::size_t> node_count(std::string_view text) {
  std::size_t count = 0;
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  for (const char digit : text) count = count * 10 + static_cast<std::size_t>(digit - '0');
  if (count < 1 || count > max_nodes) return std::nullopt;
  return count;
}

// `path` made absolute against the current directory (the program may change its own), or as
// given when that fails: the simulator then reports the path it could not read.
std::string absolute(const std::string& path) {
  std::error_code error;
  const auto made = std::filesystem::absolute(path, error);
  return error ? path : made.string();
}

// The expected file: the option's, else the program's own variable's, else none.
std::string expected_file(const std::string& option, const char* variable) {
  if (!option.empty()) return absolute(option);
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' ? absolute(value) : std::string();
}

// How the program run ended.
struct ProgramEnd {
  pid_t pid = 0;
  int status = 0;  // as waitpid gave it
};

// The report's lines for process `pid` from its live record's `record` lines: a header with what
// it held at its last step, its violations, and what it counted but did not keep.
std::vector<std::string> from_live_record(long pid, const std::vector<std::string>& record, const ProgramEnd& program) {
  std::vector<std::size_t> held(report_lines::held_count, 0);
  std::vector<std::string> protocol;
  for (const auto& line : record) {
    if (line.starts_with(report_lines::protocol)) {
      protocol.push_back(line);
    } else if (line.starts_with(report_lines::held)) {
      if (auto numbers = numbers_in(line); numbers.size() == held.size()) held = std::move(numbers);
    }
  }
  std::string how;
  if (pid == program.pid) {
    how = WIFSIGNALED(program.status) ? " (killed by signal " + std::to_string(WTERMSIG(program.status)) + ")"
                                      : " (exited with code " + std::to_string(WEXITSTATUS(program.status)) + ")";
  }
  namespace at = report_lines;  // the places of the counts in a "held:" line
  std::vector<std::string> lines{std::string(report_lines::process) + std::to_string(pid) + " ended without its report" +
                                 how + std::string(held_at_last_step) + counted(held[at::descriptors], "device descriptor") +
                                 ", " + counted(held[at::bar_mappings], "configuration BAR mapping") + ", " +
                                 counted(held[at::attached_buffers], "attached host buffer")};
  lines.insert(lines.end(), protocol.begin(), protocol.end());
  if (const std::size_t not_kept = held[at::violations_not_kept]; not_kept > 0) {
    lines.push_back(std::string(report_lines::protocol) + std::to_string(not_kept) +
                    std::string(report_lines::not_kept_for(not_kept)));
  }
  if (const std::size_t dropped = held[at::dropped_at_close]; dropped > 0) {
    lines.push_back(std::string(report_lines::left_attached) + counted(dropped, "host buffer"));
  }
  return lines;
}

// The live records beside `report` (REPORT.live.PID), each removed once read: those of processes
// whose report `reported` does not hold, in process order, as report lines.
std::vector<std::string> unreported_processes(const std::string& report, const std::vector<std::string>& reported,
                                              const ProgramEnd& program) {
  const std::filesystem::path report_path(report);
  const std::string prefix = report_path.filename().string() + std::string(report_lines::live_record_infix);
  std::map<long, std::vector<std::string>> records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(report_path.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid = numbers_in(name.substr(prefix.size()));
    std::ifstream in(entry.path());
    std::vector<std::string> record;
    for (std::string line; std::getline(in, line);) record.push_back(line);
    if (pid.size() == 1) records[static_cast<long>(pid.front())] = std::move(record);
    std::filesystem::remove(entry.path(), error);
  }
  std::vector<std::string> lines;
  for (const auto& [pid, record] : records) {
    // A process killed between writing its report and removing its record reported already.
    const std::string heading = std::string(report_lines::process) + std::to_string(pid);
    if (std::find(reported.begin(), reported.end(), heading) != reported.end()) continue;
    for (auto& line : from_live_record(pid, record, program)) lines.push_back(std::move(line));
  }
  return lines;
}

// Prints the report and returns its lines, with those of every process that ended without its
// report and left its live record instead (sim/src/outbound/live_record.h), which go too.
std::vector<std::string> print_report(const std::string& report, const ProgramEnd& program) {
  std::ifstream in(report);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  for (auto& unreported : unreported_processes(report, lines, program)) lines.push_back(std::move(unreported));
  for (const auto& shown : lines) std::fprintf(stderr, "zel-sim: %s\n", shown.c_str());
  if (lines.empty()) std::fprintf(stderr, "zel-sim: the simulated device was not used\n");
  return lines;
}

// The run's exit code from the program's and the report's findings; says why when they differ.
int verdict(const Options& options, int program_exit, const ReportFindings& findings) {
  if (findings.clean()) return program_exit;
  const std::string what = describe(findings);
  if (program_exit != 0) {
    std::fprintf(stderr, "zel-sim: the report holds %s; exiting with the program's exit code %d\n", what.c_str(),
                 program_exit);
    return program_exit;
  }
  if (options.lenient) {
    std::fprintf(stderr, "zel-sim: the report holds %s; exiting 0 (--lenient)\n", what.c_str());
    return 0;
  }
  std::fprintf(stderr, "zel-sim: the program exited 0, but the report holds %s: exit code %d\n", what.c_str(),
               strict_failure);
  return strict_failure;
}

int run(std::span<char* const> arguments) {
  Options options;
  // A plan already in the environment holds, as it would for the program run directly.
  if (const char* inherited = std::getenv("ZEL_SIM_FAULTS"); inherited != nullptr && inherited[0] != '\0') {
    if (auto plan = zel_sim::parse_fault_plan(inherited); !plan) return fail("ZEL_SIM_FAULTS: " + plan.error());
    options.faults.emplace_back(inherited);
  }
  // The nodes a --fault applies to: those of the last --node or --nodes, or every node (none yet).
  std::size_t group_start = 0;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (!argument.starts_with("-")) break;
    const OptionRow* option = zel_support::find_option(run_options(), argument);
    if (option == nullptr) return fail("unknown option " + std::string(argument));
    std::string value;
    if (option->value != zel_support::OptionValue::none) {
      if (const auto equals = argument.find('='); equals != std::string_view::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return fail(std::string(argument) + " needs a value");
      }
      if (option->id != OptionId::fault && value.empty()) {
        return fail(std::string(option->spelling) + (option->id == OptionId::nodes ? " needs a count" : " needs a path"));
      }
    }
    switch (option->id) {
      case OptionId::help:
      case OptionId::version:  // not a run option: find_option never gives it
        std::fputs(usage_text().c_str(), stdout);
        return 0;
      case OptionId::lenient:
        options.lenient = true;
        break;
      case OptionId::node:
        group_start = options.nodes.size();
        if (const auto error = add_node(options, value)) return fail(*error);
        break;
      case OptionId::nodes: {
        const auto count = node_count(value);
        if (!count) return fail("--nodes " + value + ": a count from 1 to " + std::to_string(max_nodes) + " expected");
        group_start = options.nodes.size();
        for (std::size_t n = 0; n < *count; ++n) {
          if (const auto error = add_node(options, "/dev/zel" + std::to_string(n))) return fail(*error);
        }
        break;
      }
      case OptionId::bootloader:
        options.bootloader = value;
        break;
      case OptionId::config:
        options.configuration = value;
        break;
      case OptionId::fault:
        if (auto plan = zel_sim::parse_fault_plan(value); !plan) return fail(plan.error());
        if (options.nodes.empty()) {
          options.faults.push_back(value);
        } else {
          for (std::size_t n = group_start; n < options.nodes.size(); ++n) options.nodes[n].faults.push_back(value);
        }
        break;
    }
  }
  // Looked at, never opened: a FIFO would hold the run up waiting for a writer. One that is
  // missing or unreadable is the simulator's to report once the program opens the node, and so is
  // one taken from the program's own variables, which the program judges as its input first.
  for (const auto& [what, path] : {std::pair{"bootloader", &options.bootloader},
                                   std::pair{"configuration image", &options.configuration}}) {
    struct stat given {};
    if (!path->empty() && ::stat(path->c_str(), &given) == 0 && !S_ISREG(given.st_mode)) {
      return fail(std::string("the expected ") + what + " " + *path + " is not a regular file");
    }
  }
  options.bootloader = expected_file(options.bootloader, "ZEL_BOOTLOADER");
  options.configuration = expected_file(options.configuration, "ZEL_CONFIG");
  options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  if (options.command.empty()) return fail("no command given");
  options.command.push_back(nullptr);

  const std::string library = library_path();
  struct stat info {};
  if (::stat(library.c_str(), &info) != 0) return fail("cannot find the simulator library " + library);

  // Held back until the launcher forwards them (ForwardedSignals): one that arrived before would
  // end the launcher and leave the program without its report, and the run's folder behind. The
  // program starts without them held.
  const SignalsHeld held;
  auto folder = RunFolder::make();
  if (!folder) return fail("cannot create the run's folder: " + std::string(std::strerror(folder.error())));
  const std::string report = folder->path() + "/report";
  if (const int report_fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); report_fd >= 0) {
    ::close(report_fd);
  } else {
    return fail("cannot create a report file: " + std::string(std::strerror(errno)));
  }

  // The program's environment is the launcher's own with the simulator's settings: from here on
  // the launcher only waits and reads the report, which none of them changes.
  prepare_environment(options, library, report);
  // The node locks are the run's own unless the caller shares them on purpose.
  if (const char* locks = std::getenv("ZEL_SIM_LOCK_DIR"); locks == nullptr || locks[0] == '\0') {
    set("ZEL_SIM_LOCK_DIR", folder->path());
  }
  // posix_spawn rather than fork: nothing of the launcher is copied for a process that only runs
  // the command.
  const SpawnAttributes attributes(held.previous());
  pid_t child = 0;
  if (const int failure = ::posix_spawnp(&child, options.command[0], nullptr, attributes.get(),
                                         options.command.data(), environ);
      failure != 0) {
    // Nothing ran: no report to show. No process to run it in is the launcher's failure, as
    // before; a command that cannot be run gives 127, as a shell answers it.
    if (failure == EAGAIN || failure == ENOMEM) {
      return fail("cannot start the command: " + std::string(std::strerror(failure)));
    }
    std::fprintf(stderr, "zel-sim run: cannot run %s: %s\n", options.command[0], std::strerror(failure));
    return 127;
  }
  const ForwardedSignals forwarded(child);
  held.release();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  forward_to.store(0);  // its process id is free for others now
  const ReportFindings findings = findings_in(print_report(report, ProgramEnd{child, status}));
  // While a signal to the launcher is still only passed on: the folder goes whatever comes now.
  folder->remove();
  int program_exit = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "zel-sim: %s killed by signal %d\n", options.command[0], WTERMSIG(status));
    program_exit = 128 + WTERMSIG(status);
  }
  return verdict(options, program_exit, findings);
}

const SubcommandRegistration registration{{
    "run",
    "[OPTION]... [--] COMMAND [ARGUMENT]...",
    "run COMMAND against the simulated device, then print the simulator's report; exit with COMMAND's "
    "exit code, or 3 when COMMAND exited 0 but the report holds a protocol violation or something left "
    "open, mapped or attached",
    run_options(),
    run,
}};

}  // namespace

}  // namespace zel_sim_tool
