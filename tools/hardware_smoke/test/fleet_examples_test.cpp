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

#include <unistd.h>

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

// The script under the scheduler's conditions (an empty environment but for SLURMD_NODENAME), with
// stand-ins for hardware_smoke, scontrol and logger: it drains for every run that did not pass,
// except an interrupted one, and says why.
TEST_F(FleetExamples, HealthCheckDrainsUnlessTheChecksPassed) {
  const std::string calls = (dir_ / "calls").string();
  const std::string recorder = write_program(
      "scontrol", "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                      calls + "\n");
  fs::copy_file(recorder, dir_ / "logger");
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

  auto drained = [](const std::string& reason) {
    return "scontrol [update] [NodeName=node7] [State=DRAIN] [Reason=zel smoke: " + reason + "]\n";
  };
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
      {"options from the environment file", "#!/bin/sh\necho \"device_initializes: args $*\"\nexit 1\n", "", {},
       "ZEL_SMOKE_OPTIONS=\"--all-devices --expect-devices 2\"\n", 1,
       drained("device_initializes: args --include-ignored --no-progress --all-devices --expect-devices 2")},
      {"failed on one of several devices",
       "#!/bin/sh\necho 'device_initializes on /dev/zel1: bring-up failed: y'\nexit 1\n", "", {}, "", 1,
       drained("device_initializes on /dev/zel1: bring-up failed: y")},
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
  };
  for (const Case& c : cases) {
    fs::remove(calls);
    const std::string program = c.program_body.empty() ? c.program : write_program("smoke", c.program_body);
    const std::string env_file = (dir_ / "smoke.env").string();
    std::ofstream(env_file) << c.env_file;
    // The scheduler's environment: nothing but the node's name.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "SLURMD_NODENAME=node7", "HARDWARE_SMOKE=" + program,
                                     "SCONTROL=" + recorder, "LOGGER=" + (dir_ / "logger").string(),
                                     "SMOKE_ENV=" + env_file};
    for (const auto& [name, value] : c.env) argv.push_back(name + "=" + value);
    argv.push_back(kHealthCheck);
    const auto run = zel_testing::run_process(argv);
    EXPECT_EQ(run.exit_code, c.script_status) << c.name << "\n" << run.output;
    EXPECT_EQ(read_text_if_any(calls), c.recorded) << c.name << "\n" << run.output;
  }
}

// The scheduler gives no PATH: the script sets a safe one for hardware_smoke and the tools it runs.
TEST_F(FleetExamples, HealthCheckSetsItsOwnPath) {
  const std::string seen = (dir_ / "path").string();
  // The environment's PATH, not the default that a shell assumes without one.
  const std::string smoke = write_program("smoke", "#!/bin/sh\n/usr/bin/printenv PATH > " + seen + "\nexit 0\n");
  const auto run = zel_testing::run_process(
      {"/usr/bin/env", "-i", "SLURMD_NODENAME=node7", "HARDWARE_SMOKE=" + smoke, "SMOKE_ENV=/nonexistent", kHealthCheck});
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
