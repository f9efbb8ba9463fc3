// The fleet examples in docs/ are the configurations an operator deploys: they must parse, run the
// program the package installs, and fail closed, as the operator's guide says.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <zel_testing/process.h>

namespace {

namespace fs = std::filesystem;

const std::string kSmoke = HARDWARE_SMOKE_PATH;
// Where the Debian package installs the program and the scheduler's health check.
const std::string kPackagedSmoke = ZEL_PACKAGED_BINDIR "/hardware_smoke";
const std::string kPackagedHealthCheck = ZEL_PACKAGED_SBINDIR "/zel-health-check";
const fs::path kDocs = ZEL_DOCS_DIR;
const std::string kHealthCheck = (kDocs / "fleet/zel-health-check").string();

// Variables of the checks, kept out of the program's environment so that only the test's count.
const std::vector<std::string> kCheckVariables = {
    "ZEL_DEVICE",      "ZEL_CONFIG",         "ZEL_SMOKE_PACKAGE", "ZEL_BOOTLOADER",        "ZEL_SMOKE_CALL",
    "ZEL_SMOKE_INPUT", "ZEL_SMOKE_EXPECTED", "ZEL_LOG",           "ZEL_SMOKE_FULL_OUTPUT", "ZEL_SIM_FAULTS"};

// The file's text, or "" when there is no such file.
std::string read_text_if_any(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::string read_text(const fs::path& path) {
  EXPECT_TRUE(fs::exists(path)) << path;
  return read_text_if_any(path);
}

// An INI-style file (systemd unit, environment file, scheduler lines): section -> key -> values.
using Ini = std::map<std::string, std::multimap<std::string, std::string>>;
Ini parse_ini(const std::string& name) {
  Ini ini;
  std::string section;
  std::istringstream lines(read_text(kDocs / name));
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      EXPECT_EQ(line.back(), ']') << name << ":" << number;
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << name << ":" << number << ": " << line;
    if (eq == std::string::npos) continue;
    ini[section].emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return ini;
}

std::string value_of(const Ini& ini, const std::string& section, const std::string& key) {
  const auto found_section = ini.find(section);
  if (found_section == ini.end()) return "(no section " + section + ")";
  const auto found = found_section->second.find(key);
  return found == found_section->second.end() ? "(no " + key + ")" : found->second;
}

class FleetExamples : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("zel-fleet-{}-{}", testing::UnitTest::GetInstance()->current_test_info()->name(), ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_program(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  fs::path dir_;
};

TEST_F(FleetExamples, MonitorUnitsRunThePackagedProgramWithAllChecks) {
  const Ini service = parse_ini("fleet/zel-smoke.service");
  ASSERT_TRUE(service.contains("Service"));
  const auto& svc = service.at("Service");
  ASSERT_EQ(svc.count("ExecStart"), 1u);
  const std::string exec = svc.find("ExecStart")->second;
  EXPECT_TRUE(exec.starts_with(kPackagedSmoke + " ")) << exec;
  EXPECT_NE(exec.find(" --include-ignored"), std::string::npos) << exec;
  EXPECT_NE(exec.find(" --report json:/var/lib/zel-smoke/"), std::string::npos) << exec;
  // Where Debian's node exporter reads textfiles, under a name its collector takes (*.prom).
  EXPECT_NE(exec.find(" --report prometheus:/var/lib/prometheus/node-exporter/zel-smoke.prom"), std::string::npos)
      << exec;
  EXPECT_EQ(value_of(service, "Service", "Type"), "oneshot");
  EXPECT_EQ(value_of(service, "Service", "EnvironmentFile"), "/etc/zel/smoke.env");
  // A missing device node must fail the check and alert, not skip the unit unnoticed.
  EXPECT_FALSE(service.at("Unit").contains("ConditionPathExists"));
  // The devices to check come from the host's environment file, as for the health check.
  EXPECT_NE(exec.find(" $ZEL_SMOKE_OPTIONS "), std::string::npos) << exec;
  // The options the unit passes are the program's own: it accepts them (and fails only because
  // this machine has none of the devices the environment file says the host carries).
  std::string device_options = value_of(parse_ini("fleet/smoke.env"), "", "ZEL_SMOKE_OPTIONS");
  if (device_options.size() >= 2 && device_options.front() == '"') {
    device_options = device_options.substr(1, device_options.size() - 2);
  }
  std::istringstream words(exec);
  std::vector<std::string> argv = {kSmoke};
  for (std::string word; words >> word;) {
    if (word != "$ZEL_SMOKE_OPTIONS") {
      argv.push_back(word);
      continue;
    }
    // systemd's substitution of an unbraced variable: its value split at white space.
    std::istringstream options(device_options);
    for (std::string option; options >> option;) argv.push_back(option);
  }
  argv.erase(argv.begin() + 1);
  for (auto& word : argv) {
    if (word.starts_with("json:")) word = "json:" + (dir_ / "report.json").string();
    if (word.starts_with("prometheus:")) word = "prometheus:" + (dir_ / "zel-smoke.prom").string();
  }
  const auto run = zel_testing::run_process(argv, {}, kCheckVariables);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(run.output.find("unknown option"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("hardware_smoke: 0 devices found, 1 expected\n"), std::string::npos) << run.output;
  std::ifstream report_file(dir_ / "report.json");
  const auto report = nlohmann::json::parse(report_file);
  EXPECT_EQ(report["outcome"], "failed");
  EXPECT_EQ(report["expected_devices"], 1);
  EXPECT_NE(read_text(dir_ / "zel-smoke.prom").find("\nzel_smoke_exit_status 1\n"), std::string::npos);

  const Ini timer = parse_ini("fleet/zel-smoke.timer");
  ASSERT_TRUE(timer.contains("Timer"));
  EXPECT_TRUE(timer.at("Timer").contains("OnUnitActiveSec"));
  EXPECT_EQ(value_of(timer, "Install", "WantedBy"), "timers.target");

  const Ini env = parse_ini("fleet/smoke.env");
  for (const char* name : {"ZEL_CONFIG", "ZEL_SMOKE_PACKAGE", "ZEL_BOOTLOADER", "ZEL_SMOKE_EXPECTED"}) {
    EXPECT_TRUE(env.at("").contains(name)) << name;
  }
}

// systemd's own verification of the units, in a root that holds the packaged program where the
// package puts it (and systemd's units): it passes there, and fails where the program is missing.
TEST_F(FleetExamples, MonitorUnitsPassSystemdVerification) {
  const fs::path analyze = "/usr/bin/systemd-analyze";
  const fs::path system_units = "/usr/lib/systemd/system";
  if (!fs::exists(analyze) || !fs::exists(system_units)) {
    GTEST_SKIP() << "systemd-analyze or systemd's units are not installed on this machine; the units "
                    "are only parsed here (see MonitorUnitsRunThePackagedProgramWithAllChecks)";
  }
  const fs::path root = dir_ / "root";
  const fs::path unit_dir = root / "etc/systemd/system";
  fs::create_directories(unit_dir);
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy(system_units, root / "usr/lib/systemd/system", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char* unit : {"zel-smoke.service", "zel-smoke.timer"}) fs::copy_file(kDocs / "fleet" / unit, unit_dir / unit);
  const fs::path installed = root / fs::path(kPackagedSmoke).relative_path();
  const std::vector<std::string> verify = {analyze.string(), "verify", "--root=" + root.string(),
                                           (unit_dir / "zel-smoke.service").string(),
                                           (unit_dir / "zel-smoke.timer").string()};

  const auto without_program = zel_testing::run_process(verify);
  EXPECT_NE(without_program.exit_code, 0) << without_program.output;
  EXPECT_NE(without_program.output.find(kPackagedSmoke + " is not executable"), std::string::npos)
      << without_program.output;

  fs::create_directories(installed.parent_path());
  fs::copy_file(kSmoke, installed);
  const auto with_program = zel_testing::run_process(verify);
  EXPECT_EQ(with_program.exit_code, 0) << with_program.output;
  EXPECT_EQ(with_program.output, "");
}

TEST_F(FleetExamples, SchedulerRunsTheInstalledHealthCheckOnIdleNodesOnly) {
  const Ini lines = parse_ini("fleet/slurm-health-check.conf");
  EXPECT_EQ(value_of(lines, "", "HealthCheckProgram"), kPackagedHealthCheck);
  EXPECT_TRUE(lines.at("").contains("HealthCheckInterval"));
  // The check resets the device and loads onto it: never on a node that runs a job.
  EXPECT_EQ(value_of(lines, "", "HealthCheckNodeState"), "IDLE");
  // With no HARDWARE_SMOKE (the scheduler sets none) the script runs the packaged program.
  EXPECT_NE(read_text(kHealthCheck).find("smoke=${HARDWARE_SMOKE:-" + kPackagedSmoke + "}\n"), std::string::npos);
  const auto syntax = zel_testing::run_process({"/bin/bash", "-n", kHealthCheck});
  EXPECT_EQ(syntax.exit_code, 0) << syntax.output;
}

// Stand-ins for the scheduler's client and the system log: `scontrol show node` prints the node as
// the test sets it (node_shown_), every other call is recorded, one line each, in calls_.
class HealthCheckScript : public FleetExamples {
 protected:
  void SetUp() override {
    FleetExamples::SetUp();
    calls_ = (dir_ / "calls").string();
    node_shown_ = (dir_ / "node-shown").string();
    scontrol_ = write_program(
        "scontrol", "#!/bin/sh\nif [ \"$1\" = show ]; then cat " + node_shown_ +
                        "; exit; fi\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                        calls_ + "\n");
    logger_ = write_program(
        "logger", "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                      calls_ + "\n");
    state_dir_ = (dir_ / "state").string();
    show_node("IDLE", "none");
  }

  // What `scontrol show node` says of node7, as slurmctld prints it.
  void show_node(const std::string& state, const std::string& reason) {
    std::ofstream(node_shown_) << "NodeName=node7 Arch=x86_64 CoresPerSocket=1\n   CPUAlloc=0 CPUTot=2 CPULoad=0.00\n"
                               << "   State=" << state << " ThreadsPerCore=1 TmpDisk=0 Weight=1 Owner=N/A\n"
                               << (reason == "none" ? "" : "   Reason=" + reason + " [root@2026-12-18T07:00:00]\n")
                               << "   Partitions=zel\n";
  }

  // The script under the scheduler's conditions (an empty environment but for SLURMD_NODENAME),
  // with `program` as hardware_smoke; the calls it made are taken (and forgotten).
  zel_testing::ProcessResult run_script(const std::string& program, const std::map<std::string, std::string>& env,
                           const std::string& env_file) {
    fs::remove(calls_);
    const std::string env_path = (dir_ / "smoke.env").string();
    std::ofstream(env_path) << env_file;
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "SLURMD_NODENAME=node7", "HARDWARE_SMOKE=" + program,
                                     "SCONTROL=" + scontrol_, "LOGGER=" + logger_, "SMOKE_ENV=" + env_path,
                                     "ZEL_HEALTH_STATE_DIR=" + state_dir_};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(kHealthCheck);
    return zel_testing::run_process(argv);
  }
  std::string calls() { return read_text_if_any(calls_); }

  static std::string drained(const std::string& reason) {
    return "scontrol [update] [NodeName=node7] [State=DRAIN] [Reason=zel smoke: " + reason + "]\n";
  }

  std::string calls_;
  std::string node_shown_;
  std::string scontrol_;
  std::string logger_;
  std::string state_dir_;
};

// The script with stand-ins for hardware_smoke, scontrol and logger: it drains for every run that
// did not pass, except an interrupted one and one that found the devices busy, and says why.
TEST_F(HealthCheckScript, DrainsUnlessTheChecksPassed) {
  const std::string failure_line = "device_initializes: bring-up failed: x";
  // A failure line with what a drain reason must not carry: quotes, backslash, shell characters,
  // a tab, bytes that are not ASCII, and more than the reason's length.
  const std::string hostile_line = "device_initializes: \"q\" \\ $(x) `y` |z\t\xc3\xa9 " + std::string(300, 'w');
  const std::string hostile_start = "zel smoke: device_initializes: 'q' ? ?(x) ?y? ?z ?? ";
  const std::string hostile_reason = hostile_start + std::string(200 - hostile_start.size(), 'w');
  const std::string missing = (dir_ / "no-such-program").string();
  const std::string not_executable = (dir_ / "not-executable").string();
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const std::string shortfall = "echo 'hardware_smoke: 3 devices found, 4 expected: /dev/zel0, /dev/zel1, /dev/zel2'\n";
  const std::string not_a_number =
      "ZEL_HEALTH_TIMEOUT, ZEL_HEALTH_KILL_AFTER or ZEL_HEALTH_BUSY_IDLE_RUNS is not a number, nothing was checked";

  struct Case {
    const char* name;
    std::string program_body;  // the stand-in hardware_smoke; "" to run `program` as it is
    std::string program;       // used when program_body is ""
    std::map<std::string, std::string> env;  // beyond the scheduler's and the stand-ins'
    std::string env_file;                    // /etc/zel/smoke.env
    int script_status;
    std::string recorded;  // what the script asked of the scheduler or the log, "" for nothing
  };
  const std::string prints_failure = "#!/bin/sh\necho '[ RUN      ] x'\necho '" + failure_line + "'\n";
  const Case cases[] = {
      {"passed", prints_failure + "exit 0\n", "", {}, "", 0, ""},
      {"failed", prints_failure + "exit 1\n", "", {}, "", 1, drained(failure_line)},
      {"failed without a failure line", "#!/bin/sh\nexit 1\n", "", {}, "", 1, drained("check failed")},
      {"failed, only the closing line says why", "#!/bin/sh\necho 'hardware_smoke: failed (exit 1): soak failed'\nexit 1\n",
       "", {}, "", 1, drained("soak failed")},
      // The quick level by default, the options of the environment file after it.
      {"options from the environment file", "#!/bin/sh\necho \"device_initializes: args $*\"\nexit 1\n", "", {},
       "ZEL_SMOKE_OPTIONS=\"--all-devices --expect-devices 2\"\n", 1,
       drained("device_initializes: args --level 1 --no-progress --all-devices --expect-devices 2")},
      {"failed on one of several devices",
       "#!/bin/sh\necho 'device_initializes on /dev/zel1: bring-up failed: y'\nexit 1\n", "", {}, "", 1,
       drained("device_initializes on /dev/zel1: bring-up failed: y")},
      // A device that vanished is named with the count, whatever else failed.
      {"fewer devices than expected", "#!/bin/sh\n" + shortfall +
       "echo 'hardware_smoke: failed (exit 1): 3 devices found, 4 expected'\nexit 1\n", "", {}, "", 1,
       drained("3 devices found, 4 expected: /dev/zel0, /dev/zel1, /dev/zel2")},
      {"fewer devices than expected and a failure", "#!/bin/sh\n" + shortfall +
       "echo 'device_initializes on /dev/zel1: bring-up failed: y'\nexit 1\n", "", {}, "", 1,
       drained("3 devices found, 4 expected: /dev/zel0, /dev/zel1, /dev/zel2; device_initializes on /dev/zel1: "
               "bring-up failed: y")},
      {"failed, hostile failure line", "#!/bin/sh\nprintf '%s\\n' '" + hostile_line + "'\nexit 1\n", "", {}, "", 1,
       "scontrol [update] [NodeName=node7] [State=DRAIN] [Reason=" + hostile_reason + "]\n"},
      {"undetermined, default policy", prints_failure + "exit 2\n", "", {}, "", 1,
       drained("undetermined: " + failure_line)},
      {"undetermined, nothing ran", "#!/bin/sh\nexit 2\n", "", {}, "", 1, drained("undetermined: no check ran")},
      {"undetermined, policy drain", prints_failure + "exit 2\n", "", {{"ZEL_HEALTH_UNDETERMINED", "drain"}}, "", 1,
       drained("undetermined: " + failure_line)},
      {"undetermined, policy not understood", prints_failure + "exit 2\n", "", {{"ZEL_HEALTH_UNDETERMINED", "lgo"}}, "",
       1, drained("undetermined: " + failure_line)},
      {"undetermined, policy log", prints_failure + "exit 2\n", "", {{"ZEL_HEALTH_UNDETERMINED", "log"}}, "", 0,
       "logger [-t] [zel-health-check] [ZEL smoke checks undetermined on node7: " + failure_line + "]\n"},
      {"undetermined, policy log from the environment file", prints_failure + "exit 2\n", "", {},
       "ZEL_HEALTH_UNDETERMINED=log\n", 0,
       "logger [-t] [zel-health-check] [ZEL smoke checks undetermined on node7: " + failure_line + "]\n"},
      {"interrupted by SIGHUP", "#!/bin/sh\nexit 129\n", "", {}, "", 0, ""},
      {"interrupted by SIGINT", "#!/bin/sh\nexit 130\n", "", {}, "", 0, ""},
      {"interrupted by SIGTERM", "#!/bin/sh\nexit 143\n", "", {}, "", 0, ""},
      {"program missing", "", missing, {}, "", 1, drained(missing + " not found, nothing was checked (exit 127)")},
      {"program not executable", "", not_executable, {}, "", 1,
       drained(not_executable + " is not executable, nothing was checked (exit 126)")},
      {"crashed", "#!/bin/sh\nkill -SEGV $$\n", "", {}, "", 1,
       drained((dir_ / "smoke").string() + " killed by SIGSEGV, nothing was determined (exit 139)")},
      {"killed", "#!/bin/sh\nkill -KILL $$\n", "", {}, "", 1,
       drained((dir_ / "smoke").string() + " killed by SIGKILL, nothing was determined (exit 137)")},
      {"status it does not give", "#!/bin/sh\nexit 3\n", "", {}, "", 1,
       drained((dir_ / "smoke").string() + " exited 3, not a status it gives (nothing was determined)")},
      // Its own limit, in fractions of a second here: SIGTERM ends a run that ends on it, SIGKILL one
      // that ignores it. That stand-in notes among the calls that it ignores SIGTERM before the
      // limit comes, so that the case takes the SIGKILL path.
      {"outlives its limit", "#!/bin/sh\nexec sleep 30\n", "", {{"ZEL_HEALTH_TIMEOUT", "0.2"}}, "", 1,
       drained("timed out after 0.2 s")},
      {"outlives its limit, ignoring SIGTERM", "#!/bin/sh\ntrap '' TERM\necho 'smoke ignores SIGTERM' >> " + calls_ +
       "\nsleep 30\n", "", {{"ZEL_HEALTH_TIMEOUT", "0.5"}, {"ZEL_HEALTH_KILL_AFTER", "0.25"}}, "", 1,
       "smoke ignores SIGTERM\n" + drained("timed out after 0.5 s")},
      // Settings that are not seconds, none (0) or past the bound: nothing is run.
      {"limit of none", "#!/bin/sh\nexit 0\n", "", {{"ZEL_HEALTH_TIMEOUT", "0.000"}}, "", 1, drained(not_a_number)},
      {"limit finer than milliseconds", "#!/bin/sh\nexit 0\n", "", {{"ZEL_HEALTH_TIMEOUT", "0.0005"}}, "", 1,
       drained(not_a_number)},
      {"limit past the bound", "#!/bin/sh\nexit 0\n", "", {{"ZEL_HEALTH_TIMEOUT", "1000000"}}, "", 1,
       drained(not_a_number)},
      {"grace not seconds", "#!/bin/sh\nexit 0\n", "", {{"ZEL_HEALTH_KILL_AFTER", ".5"}}, "", 1, drained(not_a_number)},
      {"not a level", "#!/bin/sh\nexit 0\n", "", {{"ZEL_HEALTH_LEVEL", "4"}}, "", 1,
       drained("ZEL_HEALTH_LEVEL=4 is not a level (1, 2 or 3), nothing was checked")},
  };
  for (const Case& c : cases) {
    const std::string program = c.program_body.empty() ? c.program : write_program("smoke", c.program_body);
    const auto run = run_script(program, c.env, c.env_file);
    EXPECT_EQ(run.exit_code, c.script_status) << c.name << "\n" << run.output;
    EXPECT_EQ(calls(), c.recorded) << c.name << "\n" << run.output;
  }
}

// The limit and the grace the run is given, in whole seconds or fractions of one; a limit that
// slurmd's own 60 s would cut is not taken: slurmd would kill the check unnoticed.
TEST_F(HealthCheckScript, KeepsItsLimitBelowTheSchedulers) {
  const std::string seen = (dir_ / "limit").string();
  // The stand-in's parent is `timeout`: its arguments are the limit and the grace taken.
  const std::string program =
      write_program("smoke", "#!/bin/sh\ntr '\\0' ' ' < /proc/$PPID/cmdline > " + seen + "\nexit 0\n");
  const std::string cut = "logger [-t] [zel-health-check] [ZEL_HEALTH_TIMEOUT=";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string timeout;   // how `timeout` was started
    std::string recorded;  // what the script logged, "" for nothing
  };
  const Case cases[] = {
      {"defaults", {}, "timeout -k 5 45 ", ""},
      {"as long as slurmd allows", {{"ZEL_HEALTH_TIMEOUT", "50"}}, "timeout -k 5 50 ", ""},
      {"past slurmd's limit", {{"ZEL_HEALTH_TIMEOUT", "58"}}, "timeout -k 5 45 ",
       cut + "58 and ZEL_HEALTH_KILL_AFTER=5 exceed slurmd's 60 s; using 45 and 5]\n"},
      {"past slurmd's limit by a fraction", {{"ZEL_HEALTH_TIMEOUT", "50.001"}}, "timeout -k 5 45 ",
       cut + "50.001 and ZEL_HEALTH_KILL_AFTER=5 exceed slurmd's 60 s; using 45 and 5]\n"},
      {"fractions of a second", {{"ZEL_HEALTH_TIMEOUT", "0.25"}, {"ZEL_HEALTH_KILL_AFTER", "0.5"}},
       "timeout -k 0.5 0.25 ", ""},
  };
  for (const Case& c : cases) {
    fs::remove(seen);
    const auto run = run_script(program, c.env, "");
    EXPECT_EQ(run.exit_code, 0) << c.name << "\n" << run.output;
    EXPECT_TRUE(read_text(seen).starts_with(c.timeout + program + " --level 1 ")) << c.name << "\n" << read_text(seen);
    EXPECT_EQ(calls(), c.recorded) << c.name;
  }
}

// Busy is not broken: a run that found the devices in use never drains; with no job on the node
// for ZEL_HEALTH_BUSY_IDLE_RUNS runs in a row it does, and any other result starts the count anew.
TEST_F(HealthCheckScript, BusyDrainsOnlyWhenNoJobHoldsTheDeviceForSeveralRuns) {
  const std::string busy = write_program(
      "busy", "#!/bin/sh\necho 'device_initializes: bring-up failed: device /dev/zel0 is in use by another program'\n"
              "echo 'hardware_smoke: undetermined (exit 2): busy: /dev/zel0 in use by another program'\nexit 2\n");
  const std::string passes = write_program("passes", "#!/bin/sh\nexit 0\n");
  const std::string undetermined = write_program("undetermined", "#!/bin/sh\necho 'device_initializes: x'\nexit 2\n");
  const std::string stuck = drained("device busy with no job for 3 checks: /dev/zel0 in use by another program");
  const std::string logged = "logger [-t] [zel-health-check] [ZEL devices busy on node7 with no job (";
  struct Step {
    const char* name;
    std::string program;
    std::string node_state;
    std::map<std::string, std::string> env;
    int status;
    std::string recorded;  // "" for nothing; a string ending in "(" is a prefix
  };
  const Step steps[] = {
      {"busy with a job", busy, "ALLOCATED", {}, 0, ""},
      {"busy with a job finishing", busy, "COMPLETING", {}, 0, ""},
      {"busy, no job, 1st", busy, "IDLE", {}, 0, logged + "1 of 3 checks): /dev/zel0 in use by another program]\n"},
      {"busy, no job, 2nd", busy, "IDLE", {}, 0, logged + "2 of 3 checks): /dev/zel0 in use by another program]\n"},
      // A job in between starts the count anew.
      {"busy with a job between", busy, "MIXED", {}, 0, ""},
      {"busy, no job, 1st again", busy, "IDLE", {}, 0, logged + "1 of 3 checks): /dev/zel0 in use by another program]\n"},
      // So does any result that is not busy.
      {"passed", passes, "IDLE", {}, 0, ""},
      {"busy, no job, after the pass", busy, "IDLE", {}, 0, logged + "1 of 3 checks): /dev/zel0 in use by another program]\n"},
      {"undetermined, not busy", undetermined, "IDLE", {{"ZEL_HEALTH_UNDETERMINED", "log"}}, 0,
       "logger [-t] [zel-health-check] [ZEL smoke checks undetermined on node7: device_initializes: x]\n"},
      {"busy, no job, 1st after that", busy, "IDLE", {}, 0, logged + "1 of 3 checks): /dev/zel0 in use by another program]\n"},
      {"busy, no job, 2nd after that", busy, "IDLE", {}, 0, logged + "2 of 3 checks): /dev/zel0 in use by another program]\n"},
      {"busy, no job, 3rd: a stuck holder", busy, "IDLE", {}, 1, stuck},
      // A count of its own from the environment file's setting.
      {"busy, no job, count of 1", busy, "IDLE", {{"ZEL_HEALTH_BUSY_IDLE_RUNS", "1"}}, 1,
       drained("device busy with no job for 1 check: /dev/zel0 in use by another program")},
  };
  for (const Step& step : steps) {
    show_node(step.node_state, "none");
    const auto run = run_script(step.program, step.env, "");
    EXPECT_EQ(run.exit_code, step.status) << step.name << "\n" << run.output;
    EXPECT_EQ(calls(), step.recorded) << step.name;
  }
}

// A pass returns the node only from a drain of this script's own; an operator's drain, or any
// other tool's, stays; ZEL_HEALTH_RESUME=0 leaves every drain to the operator.
TEST_F(HealthCheckScript, APassResumesOnlyItsOwnDrain) {
  const std::string passes = write_program("passes", "#!/bin/sh\nexit 0\n");
  const std::string resumed = "scontrol [update] [NodeName=node7] [State=RESUME]\n";
  struct Case {
    const char* name;
    std::string state;
    std::string reason;
    std::map<std::string, std::string> env;
    std::string recorded_start;  // what the calls start with, "" for none at all
  };
  const Case cases[] = {
      {"drained by the check", "IDLE+DRAIN", "zel smoke: device_initializes: bring-up failed: x", {}, resumed},
      {"draining by the check", "ALLOCATED+DRAIN", "zel smoke: timed out after 45 s", {}, resumed},
      {"drained by an operator", "IDLE+DRAIN", "replacing the fan", {}, ""},
      {"drained by another tool", "IDLE+DRAIN", "nhc: disk full; zel smoke: x", {}, ""},
      {"not drained", "IDLE", "none", {}, ""},
      {"down with the check's reason", "DOWN", "zel smoke: x", {}, ""},
      {"resuming turned off", "IDLE+DRAIN", "zel smoke: x", {{"ZEL_HEALTH_RESUME", "0"}}, ""},
  };
  for (const Case& c : cases) {
    show_node(c.state, c.reason);
    const auto run = run_script(passes, c.env, "");
    EXPECT_EQ(run.exit_code, 0) << c.name << "\n" << run.output;
    if (c.recorded_start.empty()) {
      EXPECT_EQ(calls(), "") << c.name;
    } else {
      EXPECT_TRUE(calls().starts_with(c.recorded_start)) << c.name << "\n" << calls();
    }
  }
}

// Levels 2 and 3 run detached: the health check starts the run and returns at once; the next
// health check acts on its result, once, and starts another; never two runs at once.
TEST_F(HealthCheckScript, LongerLevelsRunDetachedAndReportTheLastCompletedRun) {
  const std::string gate = (dir_ / "gate").string();
  const std::string started = (dir_ / "started").string();
  // The stand-in notes that it started, then waits for the test to open the gate (a FIFO), then
  // fails or passes as the file `verdict` says.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string program = write_program(
      "smoke", "#!/bin/sh\necho \"$*\" >> " + started + "\nread line < " + gate +
                   "\necho 'packaged_host_call_runs: load failed: y'\nexit \"$(cat " + (dir_ / "verdict").string() + ")\"\n");
  const std::map<std::string, std::string> level2 = {{"ZEL_HEALTH_LEVEL", "2"}};
  auto open_gate = [&] { std::ofstream(gate) << "go\n"; };
  auto finished = [&] { return fs::exists(dir_ / "state/detached.status"); };
  auto wait_for = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 2000 && !ready(); ++i) ::usleep(10000);
    return ready();
  };

  std::ofstream(dir_ / "verdict") << "1\n";
  // 1st: nothing completed yet; a run starts, and the health check returns while it runs.
  auto run = run_script(program, level2, "");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(calls(), "");
  ASSERT_TRUE(wait_for([&] { return fs::exists(started); }));
  // 2nd while the run goes on: nothing to report, and no second run.
  run = run_script(program, level2, "");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(calls(), "");
  open_gate();
  ASSERT_TRUE(wait_for(finished));
  EXPECT_EQ(read_text(started), "--level 2 --no-progress\n");
  // 3rd: the failure drains, and the next run starts.
  std::ofstream(dir_ / "verdict") << "0\n";
  run = run_script(program, level2, "");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(calls(), drained("packaged_host_call_runs: load failed: y"));
  ASSERT_TRUE(wait_for([&] { return read_text_if_any(started).size() > 24; }));
  open_gate();
  ASSERT_TRUE(wait_for(finished));
  // 4th: that run passed; the node this script drained is resumed.
  show_node("IDLE+DRAIN", "zel smoke: packaged_host_call_runs: load failed: y");
  run = run_script(program, level2, "");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(calls().substr(0, 49), "scontrol [update] [NodeName=node7] [State=RESUME]");
  // The run the 4th started is ended by the test.
  ASSERT_TRUE(wait_for([&] { return read_text_if_any(started).size() > 48; }));
  open_gate();
  ASSERT_TRUE(wait_for(finished));
}

// The scheduler gives no PATH: the script sets a safe one for hardware_smoke and the tools it runs.
TEST_F(FleetExamples, HealthCheckSetsItsOwnPath) {
  const std::string seen = (dir_ / "path").string();
  // The environment's PATH, not the default that a shell assumes without one.
  const std::string smoke = write_program("smoke", "#!/bin/sh\n/usr/bin/printenv PATH > " + seen + "\nexit 0\n");
  const auto run = zel_testing::run_process(
      {"/usr/bin/env", "-i", "SLURMD_NODENAME=node7", "HARDWARE_SMOKE=" + smoke, "SMOKE_ENV=/nonexistent",
       "ZEL_HEALTH_STATE_DIR=" + (dir_ / "state").string(), kHealthCheck});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string path = ":" + read_text(seen);
  for (const char* dir : {":/usr/sbin:", ":/usr/bin:", ":/sbin:", ":/bin"}) {
    EXPECT_NE(path.find(dir), std::string::npos) << dir << " in " << path;
  }
}

TEST_F(FleetExamples, TheReportSchemaExampleIsValidJson) {
  const std::string doc = read_text(kDocs / "smoke-report.md");
  const auto begin = doc.find("```json\n");
  ASSERT_NE(begin, std::string::npos);
  const auto end = doc.find("```", begin + 8);
  const auto example = nlohmann::json::parse(doc.substr(begin + 8, end - begin - 8));
  EXPECT_EQ(example["schema"], "zel-hardware-smoke-report");
  EXPECT_EQ(example["checks"][1]["error"]["variant"], "Driver.Timeout");
  // The report per device, further down.
  const auto per_device_begin = doc.find("```json\n", end);
  ASSERT_NE(per_device_begin, std::string::npos);
  const auto per_device_end = doc.find("```", per_device_begin + 8);
  const auto per_device = nlohmann::json::parse(doc.substr(per_device_begin + 8, per_device_end - per_device_begin - 8));
  EXPECT_EQ(per_device["schema_version"], 2);
  EXPECT_EQ(per_device["devices"][1]["checks"][0]["error"]["variant"], "Driver.Timeout");
}

}  // namespace
