// `zel-sim run` end to end: a raw-syscall program under the launcher, its exit code and the
// simulator's report on stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What one run leaves behind. An exit_code of -1 means there was no normal exit to read: the
// temporary directory could not be made, or the shell did not end normally. No table below expects
// -1, so either case fails its test.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, not an error. Expectations of present text
// then fail, but expectations of absent text hold, so a case that lists only absent text rests on
// its exit code.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `zel-sim ARGUMENTS` through the shell (the arguments are fixed test text).
Outcome zel_sim(const std::string& arguments, const std::string& environment = "") {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
  char directory[] = "/tmp/zel-sim-run-test-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return {};
  const std::string out = std::string(directory) + "/out";
  const std::string err = std::string(directory) + "/err";
  // env handles its -u options before the assignments in `environment`, so variables from the
  // caller's shell are dropped while those the test passes take effect. Both `environment` and
  // `arguments` go in unquoted: the shell splits them into words and honours the quotes they
  // carry, so a value with a blank in it must bring its own quotes.
  const std::string command =
      fmt::format("env -u ZEL_SIM_FAULTS -u ZEL_SIM_REPORT -u ZEL_BOOTLOADER -u ZEL_CONFIG -u ZEL_SIM_BOOTLOADER "
                  "-u ZEL_SIM_CONFIG {} '{}' {} >'{}' 2>'{}'",
                  environment,
                  ZEL_SIM_EXECUTABLE, arguments, out, err);
  // system returns a wait status, not an exit code, so it needs the macros below. Its failure
  // value, -1, does not count as a normal exit and becomes an exit_code of -1 too.
  const int status = std::system(command.c_str());
  Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  // Both files have been read into the outcome by now, and both must go first because rmdir
  // removes only an empty directory.
  std::remove(out.c_str());
  std::remove(err.c_str());
  ::rmdir(directory);
  return outcome;
}

// The leading -- ends the launcher's own options, so a test puts those before this text, as in
// "--lenient " + probe("leak"). The action is not quoted, so it can carry arguments: probe("node
// /dev/zel1") gives the probe two words.
std::string probe(const std::string& action) { return fmt::format("-- '{}' {}", ZEL_SIM_PROBE, action); }

// Each row is one launcher run. With a program that exited 0, the launcher's code is 3 if the
// report holds a violation or something left open, unless --lenient is given. A program's own
// non-zero code comes through unchanged, 2 means the launcher refused its arguments, and 127 that
// the command could not be run.
TEST(ZelSimRun, ReportsAndDecidesTheExitCodeOn) {
  struct Case {
    const char* name;
    std::string arguments;
    int exit_code;
    // Substrings of stderr, each looked for on its own, so their order is not checked.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The whole line with its three zero counts, so that one forgotten release of any kind breaks
  // the match.
  constexpr const char* clean_report =
      "zel-sim: left open: 0 device descriptors, 0 configuration BAR mappings, 0 attached host buffers";
  // Some codes worked out: leak holds 1 descriptor, 1 mapping and 1 buffer, hence "3 descriptors,
  // mappings or host buffers" and exit code 3. SIGTERM gives 128 + 15 = 143 and SIGKILL 128 + 9 =
  // 137. A request result of 1 counts as failure because the probe compares with 0, hence 5. When
  // a shell stands between the launcher and the killed probe, the launcher sees only the shell's
  // exit 0, so the report names no signal and the code is 3.
  const Case cases[] = {
      {"clean program", probe("clean"), 0,
       {clean_report + std::string("\nzel-sim: time: "),
        " s on the simulated device's clock (the program's monotonic clock), ",
        " s real (ZEL_SIM_PACE=slow, ZEL_SIM_TIME=virtual)\n"},
       {"protocol:", "the report holds"}},
      {"program that leaks and exits 0", probe("leak"), 3,
       {"zel-sim: left open: 1 device descriptor, 1 configuration BAR mapping, 1 attached host buffer",
        "exited 0, but the report holds 3 descriptors, mappings or host buffers left open, mapped or attached: exit "
        "code 3"},
       {"protocol:"}},
      {"leak, lenient", "--lenient " + probe("leak"), 0, {"exiting 0 (--lenient)"}, {}},
      {"protocol violation with exit 0", probe("violation"), 3,
       {"zel-sim: protocol: unknown request 0xc008ed99 on descriptor",
        "exited 0, but the report holds 1 protocol violation: exit code 3"},
       {}},
      {"protocol violation, lenient", "--lenient " + probe("violation"), 0, {"zel-sim: protocol: unknown request"}, {}},
      {"device never used", probe("none"), 0, {"zel-sim: the simulated device was not used"}, {"left open"}},
      {"request fault", "--fault request=0xc008ed0e:errno=EIO " + probe("request"), 5, {"left open: 0 device"}, {}},
      {"positive request result", "--fault request=0xc008ed0e:result=1 " + probe("request"), 5, {}, {}},
      {"HSP register stuck with every signal blocked", "--fault 'hsp-stuck=0x302c:5' " + probe("hsp"), 4,
       {"left open: 0 device"}, {"killed by signal"}},
      {"HSP register clears", probe("hsp"), 0, {}, {}},
      {"node elsewhere", "--node /tmp/zel-sim-run-test-node " + probe("node /tmp/zel-sim-run-test-node"), 0, {}, {}},
      {"default node no longer claimed", "--node /tmp/zel-sim-run-test-node " + probe("node /dev/zel0"), 6, {}, {}},
      {"other path not claimed", probe("node /dev/zel1"), 6, {}, {}},
      {"bad fault plan set under the launcher", fmt::format("-- env ZEL_SIM_FAULTS=explode '{}' clean", ZEL_SIM_PROBE),
       3,
       {"zel-sim: ZEL_SIM_FAULTS not applied: unknown fault 'explode'",
        "zel-sim: protocol: ZEL_SIM_FAULTS not applied: unknown fault 'explode'"},
       {}},
      {"SIGTERM to the launcher, passed on to the program", probe("interrupted"), 143, {clean_report},
       {"protocol:", "killed by signal", "ended without its report"}},
      {"program killed by SIGKILL", probe("killed"), 137,
       {"ended without its report (killed by signal 9): at its last step it had open 1 device descriptor, 1 "
        "configuration BAR mapping, 1 attached host buffer",
        "zel-sim: protocol: unknown request 0xc008ed99 on descriptor",
        "the report holds 1 protocol violation, 3 descriptors, mappings or host buffers left open, mapped or "
        "attached; exiting with the program's exit code 137"},
       {"was not used", "left open: ", "time: "}},
      {"process under a shell killed by SIGKILL, the shell exits 0",
       fmt::format("-- sh -c \"'{}' killed; exit 0\"", ZEL_SIM_PROBE), 3,
       {"ended without its report: at its last step it had open 1 device descriptor",
        "exited 0, but the report holds 1 protocol violation, 3 descriptors, mappings or host buffers left open, "
        "mapped or attached: exit code 3"},
       {"was not used"}},
      {"bad fault", "--fault explode " + probe("none"), 2,
       {"zel-sim run: unknown fault 'explode': expected one of request, map-error, "}, {}},
      {"no command", "--node /dev/zel0", 2, {"zel-sim run: no command given"}, {}},
      {"unknown option", "--frobnicate " + probe("none"), 2, {"zel-sim run: unknown option --frobnicate"}, {}},
      {"command that cannot run", "-- /nonexistent/program", 127, {"cannot run /nonexistent/program"}, {}},
  };
  // Expectations, not assertions, so one failing row does not hide the rows after it; the trace
  // names the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = zel_sim("run " + c.arguments);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    for (const auto& text : c.present) EXPECT_THAT(outcome.err, HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(outcome.err, Not(HasSubstr(text)));
  }
}

// The `export NAME='value'` lines `zel-sim demo DIR` prints, as NAME=value.
std::vector<std::string> demo_environment(const std::string& directory) {
  // The exit code is not looked at here: a demo that failed prints no export lines, and the
  // callers assert that the result is not empty. The files stay in `directory`, which the caller
  // must remove.
  const auto made = zel_sim(fmt::format("demo '{}'", directory));
  std::vector<std::string> environment;
  std::istringstream lines(made.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("export ")) continue;
    // "export " is 7 characters long, so export NAME='/tmp/x' becomes NAME='/tmp/x' here and
    // NAME=/tmp/x once the quotes are erased.
    line = line.substr(7);
    std::erase(line, '\'');  // the demo's paths hold no quotes of their own
    environment.push_back(line);
  }
  return environment;
}

// hardware_smoke stalled in its load's first batch (the device never clears it; real time, so
// the wait lasts), then SIGTERM sent to the launcher alone: the launcher passes it on, the check
// ends its wait and releases the device, and the report is clean: the wait that the signal ended
// did not give up, and the hand-over the host withdrew is not judged.
TEST(ZelSimRun, SigtermToTheLauncherEndsAStalledHardwareSmokeThroughItsRelease) {
  char directory[] = "/tmp/zel-sim-run-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  // The demo goes into a subdirectory, so removing the parent at the end clears it as well.
  const auto environment = demo_environment(std::string(directory) + "/demo");
  ASSERT_FALSE(environment.empty());
  int err[2];  // the launcher's and the check's output, both
  ASSERT_EQ(::pipe(err), 0);
  // Forked by hand because zel_sim returns only once the run is over, and this test needs the
  // launcher's process ID while it is still running.
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::dup2(err[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    // The child inherits the test's environment, so whatever could alter the run is cleared first;
    // the demo's variables are set after that and cannot be cleared by it.
    for (const char* name : {"ZEL_SIM_FAULTS", "ZEL_SIM_REPORT", "ZEL_SIM_BOOTLOADER", "ZEL_SIM_CONFIG"}) ::unsetenv(name);
    // putenv keeps the pointer instead of copying the text. The strings belong to `environment`,
    // which lives in the child until execl replaces the process.
    for (const auto& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    ::setenv("ZEL_SIM_TIME", "real", 1);
    ::execl(ZEL_SIM_EXECUTABLE, ZEL_SIM_EXECUTABLE, "run", "--fault", "batch-never-cleared=0", "--", HARDWARE_SMOKE,
            "--include-ignored", "packaged_host_call_runs", "--progress", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  // Read until the load waits on its first batch, signal, then read to the end. (Should the
  // progress line never come, the stalled wait's own deadline ends the run and the test fails.)
  std::string text;
  // Keeps the signal to a single one: the progress line stays in `text`, so every later read would
  // find it again.
  bool signalled = false;
  char chunk[4096];
  // read returns 0 only when no process holds the write end any more. That is why the parent
  // closed its own copy above: with it open, this loop would never end.
  for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      // An interrupted read has taken nothing from the pipe, so it is simply tried again; any
      // other error ends the loop and leaves the verdict to the checks below.
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    // Searches all the text so far, not just the last chunk, because the progress line may arrive
    // split over two reads.
    if (!signalled && text.find("progress: packaged_host_call_runs: load, batch 1 of 2") != std::string::npos) {
      ::kill(launcher, SIGTERM);
      signalled = true;
    }
  }
  ::close(err[0]);
  // Waited for only after the pipe is drained: a launcher blocked on a full pipe would never exit,
  // and the two would wait for each other.
  int status = 0;
  ::waitpid(launcher, &status, 0);
  std::error_code ignored;
  // Done before the checks, since a failing ASSERT returns at once and would leave the directory
  // behind. With the error_code overload, a failed removal neither throws nor fails the test.
  std::filesystem::remove_all(directory, ignored);
  EXPECT_TRUE(signalled) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  // 128 + 15. It is read as an exit status, so the launcher must have ended by itself with this
  // code rather than died of the signal.
  EXPECT_EQ(WEXITSTATUS(status), 143) << text;
  EXPECT_THAT(text, HasSubstr("interrupted by SIGTERM during load, batch 1 of 2"));
  EXPECT_THAT(text, HasSubstr(
      "zel-sim: left open: 0 device descriptors, 0 configuration BAR mappings, 0 attached host buffers"));
  EXPECT_THAT(text, Not(HasSubstr("protocol:")));
}

// A fault of the device fails the correct host with its own timeout, and accuses it of nothing:
// a mark the faulty bootloader leaves standing is its hand-over, not the host's announcement.
TEST(ZelSimRun, AStuckHandOverFailsTheDemoWithTheHostsTimeoutAndNoViolation) {
  struct Case {
    const char* fault;
    std::string failure;
  };
  const Case cases[] = {
      {"start-never-cleared", "application initial sync: device timeout: HSP register 0x302c: expected 0, observed 42"},
      {"sentinel-never-cleared", "device timeout"},
  };
  char directory[] = "/tmp/zel-sim-run-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const auto environment = demo_environment(std::string(directory) + "/demo");
  ASSERT_FALSE(environment.empty());
  std::string variables;
  // demo_environment took the quotes off, so each assignment is quoted anew as one shell word,
  // with a blank to part it from the next: 'NAME=/tmp/x' 'OTHER=/tmp/y'.
  for (const auto& variable : environment) variables += "'" + variable + "' ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto outcome = zel_sim(fmt::format("run --fault '{}' -- '{}' --include-ignored packaged_host_call_runs",
                                             c.fault, HARDWARE_SMOKE),
                                 variables);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
    // Both streams are joined, so it does not matter which of them the check prints its failure
    // to.
    EXPECT_THAT(outcome.out + outcome.err, HasSubstr(c.failure));
    // The exit code cannot show a violation here, because a program that fails keeps its own code;
    // only the report's text tells.
    EXPECT_THAT(outcome.err, Not(HasSubstr("protocol:")));
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

TEST(ZelSimRun, AFailedProgramKeepsItsExitCodeAndTheReportSaysWhatElseHeld) {
  // The probe ignores the result of its unknown request and exits 0 either way, so what the fault
  // changes is the report alone: the same probe without it ends in exit code 3 in the table above.
  const auto outcome = zel_sim("run --fault request=0xc008ed99:errno=EIO " + probe("violation"));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;  // an injected failure is not a violation
  // The leaking probe exits 0, then the shell exits 7. The launcher replaces only an exit code of
  // 0, so 7 stays and the leak is merely reported.
  const auto failed = zel_sim(fmt::format("run -- sh -c \"'{}' leak; exit 7\"", ZEL_SIM_PROBE));
  EXPECT_EQ(failed.exit_code, 7) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("the report holds 3 descriptors, mappings or host buffers left open, mapped or "
                                    "attached; exiting with the program's exit code 7"));
}

TEST(ZelSimRun, AFaultPlanInTheEnvironmentIsMergedWithTheFaultOptions) {
  // First the variable's plan alone, then each side beside an unrelated fault from the other: 5
  // shows that the variable's request fault survives a --fault option, and 4 that the option's
  // stuck register survives a plan in the variable.
  const auto inherited = zel_sim("run " + probe("request"), "ZEL_SIM_FAULTS=request=0xc008ed0e:errno=EIO");
  EXPECT_EQ(inherited.exit_code, 5) << inherited.err;
  const auto both = zel_sim("run --fault 'hsp-stuck=0x302c:5' " + probe("request"),
                            "ZEL_SIM_FAULTS=request=0xc008ed0e:errno=EIO");
  EXPECT_EQ(both.exit_code, 5) << both.err;
  const auto stuck = zel_sim("run --fault 'hsp-stuck=0x302c:5' " + probe("hsp"), "ZEL_SIM_FAULTS=autoloader-busy");
  EXPECT_EQ(stuck.exit_code, 4) << stuck.err;
  // The launcher checks the inherited plan itself, so this is refused with 2 although the probe
  // never touches the device. Set beneath the launcher, as in the first table, the same plan is
  // found by the simulator and ends in 3.
  const auto bad = zel_sim("run " + probe("none"), "ZEL_SIM_FAULTS=explode");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("zel-sim run: ZEL_SIM_FAULTS: unknown fault 'explode'"));
}

// The files the device expects: from --bootloader and --config, else from the program's own
// ZEL_BOOTLOADER and ZEL_CONFIG, read once the program opens the node; a file that cannot be read
// is a violation, so the run fails strict.
TEST(ZelSimRun, TheExpectedFilesComeFromTheOptionsOrTheProgramsVariables) {
  struct Case {
    const char* name;
    std::string environment;
    std::string arguments;
    int exit_code;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A FIFO no one writes: read, it would hold the run up for ever.
  char directory[] = "/tmp/zel-sim-run-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string fifo = std::string(directory) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Beginnings shared by the rows below, which add the file's name and the reason. They include
  // the directory, so they also show which path was tried.
  const std::string bootloader_missing = "zel-sim: protocol: expected bootloader /nonexistent/";
  const std::string config_missing = "zel-sim: protocol: expected configuration image /nonexistent/";
  // A missing file named by an option still lets the program run and counts as a violation, hence
  // 3. An empty path, or one that exists but is no regular file, is refused by the launcher with
  // 2. Paths that come from variables are judged by the simulator, so there even a FIFO gives 3.
  // The relative path must be reported with a directory before it, which shows that it was made
  // absolute.
  const Case cases[] = {
      {"--config", "", "--config /nonexistent/a.zelcfg " + probe("clean"), 3,
       {config_missing + "a.zelcfg: cannot read it: No such file or directory"}, {"expected bootloader"}},
      {"--bootloader", "", "--bootloader /nonexistent/a.elf " + probe("clean"), 3,
       {bootloader_missing + "a.elf: cannot read it: No such file or directory"}, {"expected configuration"}},
      {"ZEL_CONFIG and ZEL_BOOTLOADER", "ZEL_CONFIG=/nonexistent/b.zelcfg ZEL_BOOTLOADER=/nonexistent/b.elf",
       probe("clean"), 3, {config_missing + "b.zelcfg: cannot", bootloader_missing + "b.elf: cannot"}, {}},
      {"the options before the variables", "ZEL_CONFIG=/nonexistent/b.zelcfg ZEL_BOOTLOADER=/nonexistent/b.elf",
       "--config /nonexistent/a.zelcfg --bootloader /nonexistent/a.elf " + probe("clean"), 3,
       {config_missing + "a.zelcfg: cannot", bootloader_missing + "a.elf: cannot"}, {"b.zelcfg", "b.elf"}},
      {"a relative path", "", "--config relative.zelcfg " + probe("clean"), 3,
       {"/relative.zelcfg: cannot read it"}, {"image relative.zelcfg"}},
      {"a program that never opens the node", "ZEL_CONFIG=/nonexistent/b.zelcfg", probe("none"), 0,
       {"the simulated device was not used"}, {"protocol:"}},
      {"an empty --config", "", "--config '' " + probe("clean"), 2, {"zel-sim run: --config needs a path"}, {}},
      {"a FIFO as --config", "", "--config " + fifo + " " + probe("clean"), 2,
       {"zel-sim run: the expected configuration image " + fifo + " is not a regular file"}, {}},
      {"a FIFO as the program's ZEL_BOOTLOADER, never read", "ZEL_BOOTLOADER=" + fifo, probe("clean"), 3,
       {"zel-sim: protocol: expected bootloader " + fifo + ": not a regular file"}, {}},
      {"a directory as --bootloader", "", "--bootloader / " + probe("clean"), 2,
       {"zel-sim run: the expected bootloader / is not a regular file"}, {}},
      {"a FIFO set for the simulator under the launcher",
       "", fmt::format("-- env ZEL_SIM_CONFIG={} '{}' clean", fifo, ZEL_SIM_PROBE), 3,
       {"zel-sim: protocol: expected configuration image " + fifo + ": not a regular file"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = zel_sim("run " + c.arguments, c.environment);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    for (const auto& text : c.present) EXPECT_THAT(outcome.err, HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(outcome.err, Not(HasSubstr(text)));
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// Several nodes in one run: a --fault holds on the nodes named before it (every node when it
// comes first), each node's report has a section of its own, and glob and stat find the nodes.
TEST(ZelSimRun, SeveralNodesTakeTheirOwnFaults) {
  // Fails the set-ID request, the one whose result decides between "ok" and "failed" in the
  // probe's output. The blank at the end lets it be joined with the next option.
  constexpr const char* fault = "--fault request=0xc008ed0e:errno=EIO ";
  const std::string both = probe("requests /dev/zel0 /dev/zel1");
  struct Case {
    std::string arguments;
    std::string out;
  };
  // A fault after node options holds on what the option just before it named: after --nodes 2 that
  // is both nodes, but after --node /dev/zel0 --node /dev/zel1 it is /dev/zel1 alone. The last row
  // shows the same for --nodes 1 followed by --node.
  const Case cases[] = {
      {std::string(fault) + "--nodes 2 " + both, "/dev/zel0 failed\n/dev/zel1 failed\n"},
      {"--nodes 2 " + std::string(fault) + both, "/dev/zel0 failed\n/dev/zel1 failed\n"},
      {"--node /dev/zel0 " + std::string(fault) + "--node /dev/zel1 " + both, "/dev/zel0 failed\n/dev/zel1 ok\n"},
      {"--node /dev/zel0 --node /dev/zel1 " + std::string(fault) + both, "/dev/zel0 ok\n/dev/zel1 failed\n"},
      {"--nodes 1 --node /dev/zel1 " + std::string(fault) + both, "/dev/zel0 ok\n/dev/zel1 failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto outcome = zel_sim("run " + c.arguments);
    // The probe's "requests" action exits 0 even when a node failed, so the result per node has to
    // be read from its output.
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, c.out);
    // The heading and the first line of its section are matched as one text, which ties the counts
    // to this node and not to the other.
    EXPECT_THAT(outcome.err, HasSubstr("zel-sim: node /dev/zel0\nzel-sim: left open: 0 device descriptors"));
    EXPECT_THAT(outcome.err, HasSubstr("zel-sim: node /dev/zel1\nzel-sim: left open: 0 device descriptors"));
  }
  // The pattern is in single quotes so that the shell passes it on untouched and the probe's own
  // glob call, under the simulator, expands it.
  const auto found = zel_sim("run --nodes 3 " + probe("devices '/dev/zel[0-9]*'"));
  EXPECT_EQ(found.exit_code, 0);
  // The minor number follows the node's index. Three nodes end at /dev/zel2, so the pattern [3-9]
  // below finds nothing and the probe exits 7.
  EXPECT_EQ(found.out, "/dev/zel0 240:0\n/dev/zel1 240:1\n/dev/zel2 240:2\n");
  const auto none = zel_sim("run --nodes 3 " + probe("devices '/dev/zel[3-9]*'"));
  EXPECT_EQ(none.exit_code, 7);

  // 0 and 65 lie just outside the accepted range. --nodes 2 stands for /dev/zel0 and /dev/zel1, so
  // it clashes with a /dev/zel1 named before it.
  const std::pair<std::string, std::string> refused[] = {
      {"--nodes 0", "zel-sim run: --nodes 0: a count from 1 to 64 expected"},
      {"--nodes 65", "zel-sim run: --nodes 65: a count from 1 to 64 expected"},
      {"--node /dev/zel1 --nodes 2", "zel-sim run: the node /dev/zel1 is named twice"},
      {"--node /dev/zel:1", "zel-sim run: --node /dev/zel:1: a node path cannot hold ':'"},
  };
  for (const auto& [arguments, error] : refused) {
    // The probe's "none" action would exit 0, so a 2 can only come from the launcher.
    const auto outcome = zel_sim("run " + arguments + " " + probe("none"));
    EXPECT_EQ(outcome.exit_code, 2) << arguments;
    EXPECT_THAT(outcome.err, HasSubstr(error));
  }
}

// Each run is a machine of its own: two runs at once on the same node path each hold their node's
// lock, and nothing of either is left in the TMPDIR they were given. Two runs given the same
// ZEL_SIM_LOCK_DIR share the node's lock, as processes on one host do: one of them is refused.
TEST(ZelSimRun, SeparateRunsNeverContendUnlessTheyShareTheLockFolder) {
  struct Case {
    const char* name;
    bool shared_locks;
    std::vector<int> exit_codes;  // sorted
  };
  const Case cases[] = {
      {"private runs", false, {0, 0}},
      {"one lock folder given to both", true, {0, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char directory[] = "/tmp/zel-sim-run-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string tmp = std::string(directory) + "/tmp";
    const std::string locks = std::string(directory) + "/locks";
    std::filesystem::create_directory(tmp);
    std::filesystem::create_directory(locks);
    // Where the two probes meet. Each appends "locked\n" (7 bytes) or "refused\n" (8 bytes) and
    // keeps its descriptor until the file holds at least 14 bytes, which takes both lines. The two
    // attempts at the lock therefore overlap, and neither run can succeed merely because the other
    // has already finished.
    const std::string meeting = std::string(directory) + "/meeting";
    // Built here and not by zel_sim, because both runs must go on at once and share one TMPDIR.
    // ZEL_SIM_LOCK_DIR is dropped first, so a value from the caller's shell cannot join the
    // private runs.
    const std::string launch = fmt::format(
        "env -u ZEL_SIM_FAULTS -u ZEL_SIM_REPORT -u ZEL_SIM_LOCK_DIR TMPDIR='{}' {} '{}' run -- '{}' meet '{}'", tmp,
        c.shared_locks ? "ZEL_SIM_LOCK_DIR='" + locks + "'" : std::string(), ZEL_SIM_EXECUTABLE, ZEL_SIM_PROBE,
        meeting);
    const std::string codes = std::string(directory) + "/codes";
    // Each run in the background appends its own exit code to the file, since `wait` without
    // arguments returns 0 whatever they returned. The assertion below therefore says only that the
    // shell did its part.
    const std::string command = fmt::format(
        "({0} 2>/dev/null; echo $? >>'{1}') & ({0} 2>/dev/null; echo $? >>'{1}') & wait", launch, codes);
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<int> exit_codes;
    std::istringstream lines(slurp(codes));
    for (int code; lines >> code;) exit_codes.push_back(code);
    // Which run ends first, or gets the shared lock, is open, so the codes are compared in sorted
    // order: {0, 8} stands for one winner and one refusal. A run that left no code makes the list
    // too short and fails as well.
    std::sort(exit_codes.begin(), exit_codes.end());
    EXPECT_EQ(exit_codes, c.exit_codes);
    std::vector<std::string> left;
    // Collects the paths instead of a count, so that a failure names what was left behind.
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) left.push_back(entry.path().string());
    EXPECT_THAT(left, ::testing::IsEmpty());
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

// The help text with every line break and the indentation after it as one blank: what it says,
// wherever its lines are wrapped.
std::string unwrapped(const std::string& text) {
  std::string joined;
  // For "a\n   b" the newline becomes one blank, the inner loop skips the three blanks after it,
  // and the result is "a b". Blanks inside a line are kept, and an empty line gives two blanks, so
  // a phrase is found only within one paragraph.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      joined += text[i];
      continue;
    }
    joined += ' ';
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return joined;
}

TEST(ZelSimRun, HelpPrintsTheRunUsage) {
  const auto outcome = zel_sim("run --help");
  EXPECT_EQ(outcome.exit_code, 0);
  const std::string help = unwrapped(outcome.out);
  EXPECT_THAT(help, HasSubstr("Usage: zel-sim run [OPTION]... [--] COMMAND [ARGUMENT]..."));
  for (const char* option : {"--lenient", "--node PATH", "--nodes N", "--bootloader FILE", "--config FILE", "--fault SPEC"}) {
    EXPECT_THAT(help, HasSubstr(option));
  }
  EXPECT_THAT(help, HasSubstr("(default: ZEL_BOOTLOADER, when set)"));
  EXPECT_THAT(help, HasSubstr("(default: ZEL_CONFIG, when set)"));
  EXPECT_THAT(help, HasSubstr("ZEL_SIM_FAULTS plan already in the environment applies"));
  EXPECT_THAT(help, HasSubstr("3 when COMMAND exited 0 but the report holds"));
  // Help that was asked for belongs on stdout, so nothing from the launcher may appear on stderr.
  EXPECT_THAT(outcome.err, Not(HasSubstr("zel-sim")));
}

TEST(ZelSimRun, TheStuckLowHalfIsWhatTheProgramReadsBack) {
  const auto outcome = zel_sim("run --fault 'hsp-stuck=0x302c:0x1234' " + probe("hsp"));
  // The probe writes 0 and reads back the stuck 0x1234, which is 4660 in decimal. As that is not
  // 0, it exits 4.
  EXPECT_EQ(outcome.exit_code, 4);
  EXPECT_EQ(outcome.out, "4660\n");
}

// The single quotes around the echo keep the outer shell from expanding the variables, so the
// values printed are those the launcher hands to its program.
TEST(ZelSimRun, AnExistingPreloadStaysFirst) {
  // The launcher appends the simulator; whatever was preloaded before (a sanitizer runtime)
  // keeps its place. A preloaded library that does not exist only draws a loader warning.
  const auto outcome = zel_sim("run -- sh -c 'echo \"$LD_PRELOAD|$ASAN_OPTIONS\"'", "LD_PRELOAD=/first.so ASAN_OPTIONS=a=1");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_THAT(outcome.out, ::testing::StartsWith("/first.so:"));
  // ASAN_OPTIONS is extended in the same way: the caller's a=1 stays and the launcher's setting
  // follows after a colon.
  EXPECT_THAT(outcome.out, HasSubstr("/zel-sim-device.so|a=1:verify_asan_link_order=0"));
}

TEST(ZelSimRun, SubcommandsAreListed) {
  const auto outcome = zel_sim("--help");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_THAT(outcome.out, HasSubstr("zel-sim run [OPTION]... [--] COMMAND [ARGUMENT]...\n"));
  EXPECT_THAT(outcome.out, HasSubstr("zel-sim demo DIR\n"));
  EXPECT_THAT(outcome.out, HasSubstr("Options of zel-sim run:\n"));
  EXPECT_THAT(outcome.out, HasSubstr("hsp-stuck=REGISTER:LOW"));
  // A regular expression, because the number of blanks that align the column is not part of what
  // is promised.
  EXPECT_THAT(outcome.out, ::testing::ContainsRegex(" set-ID +0xc008ed0e\n"));
  // Refused before any subcommand runs, so the message starts with "zel-sim:" and not "zel-sim
  // run:"; the exit code is 2, as for bad arguments.
  const auto unknown = zel_sim("frobnicate");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, HasSubstr("zel-sim: unknown subcommand 'frobnicate'"));
}

}  // namespace
