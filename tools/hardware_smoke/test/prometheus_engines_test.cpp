// The Prometheus report read by the real engines: Prometheus' own linter takes the file of a
// healthy, a failing and a hostile run, and the node exporter's textfile collector serves it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fleet_engines.h"
#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;
using fleet_engines::Daemon;

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

class PrometheusReport : public PackagedCallUnderSim {
 protected:
  std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // `promtool check metrics` on the file: its exit status and what it said.
  ProcessResult lint(const fs::path& file) {
    return zel_testing::run_process({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < \"$0\"", file.string()});
  }
};

TEST_F(PrometheusReport, PromtoolAcceptsHealthyFailingAndHostileRuns) {
  if (const auto missing = fleet_engines::missing_package({{kPromtool, "prometheus"}}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::vector<std::string> faults;
    int exit_status;
    std::vector<std::string> samples;  // lines the file must hold
    std::vector<std::string> selection = {"--include-ignored"};
  };
  const Case cases[] = {
      {"healthy", {}, {}, 0,
       {R"(zel_smoke_check_status{device="/dev/zel0",check="device_initializes",status="passed"} 1)",
        R"(zel_smoke_check_status{device="/dev/zel0",check="packaged_host_call_runs",status="passed"} 1)",
        R"(zel_smoke_check_status{device="/dev/zel0",check="packaged_host_call_runs",status="failed"} 0)",
        R"(zel_smoke_step_duration_seconds{device="/dev/zel0",check="packaged_host_call_runs",step="load"} )",
        "zel_smoke_exit_status 0"}},
      // A soak's figures: its iterations counted exactly, its latency and rates as they came.
      {"soak", {}, {}, 0,
       {R"(zel_smoke_soak_iterations{device="/dev/zel0",check="packaged_host_call_runs"} 20)",
        R"(zel_smoke_soak_latency_seconds{device="/dev/zel0",check="packaged_host_call_runs",statistic="median"} )",
        R"(zel_smoke_soak_latency_seconds{device="/dev/zel0",check="packaged_host_call_runs",statistic="p99"} )",
        R"(zel_smoke_soak_latency_seconds{device="/dev/zel0",check="packaged_host_call_runs",statistic="max"} )",
        R"(zel_smoke_soak_calls_per_second{device="/dev/zel0",check="packaged_host_call_runs"} )",
        R"(zel_smoke_soak_bytes_per_second{device="/dev/zel0",check="packaged_host_call_runs"} )",
        "zel_smoke_exit_status 0"},
       {"--level", "3", "--iterations", "20"}},
      {"ICU fault", {}, {"icu-response=0x40790000"}, 1,
       {R"(zel_smoke_check_status{device="/dev/zel0",check="device_initializes",status="failed"} 1)",
        R"(zel_smoke_check_status{device="/dev/zel0",check="device_initializes",status="passed"} 0)",
        R"(zel_smoke_step_duration_seconds{device="/dev/zel0",check="device_initializes",step="bring-up"} )",
        "zel_smoke_exit_status 1"}},
      // A device path a label value must escape, with bytes that are not UTF-8: the run determines
      // nothing, and its file still lints.
      {"hostile device path", {{"ZEL_DEVICE", "/dev/zel\"q\\b\nx\xff"}}, {}, 2,
       {R"(zel_smoke_check_status{device="/dev/zel\"q\\b\nx)" "\xEF\xBF\xBD" R"(",check="device_initializes",status="undetermined"} 1)",
        "zel_smoke_exit_status 2"}},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / "smoke.prom";
    auto env = env_;
    for (const auto& [name, value] : c.changes) env[name] = value;
    std::vector<std::string> args = c.selection;
    args.insert(args.end(), {"--no-progress", "--report", "prometheus:" + file.string()});
    const auto run = smoke(args, env, c.faults);
    EXPECT_EQ(run.exit_code, c.exit_status) << c.name << "\n" << run.output;
    const std::string text = text_of(file);
    for (const auto& sample : c.samples) EXPECT_NE(text.find(sample), std::string::npos) << c.name << ": " << sample << "\n" << text;
    // Without a soak, no soak family at all: no series of zeros that an alert would read as a soak.
    if (c.selection.front() != "--level") {
      EXPECT_EQ(text.find("zel_smoke_soak"), std::string::npos) << c.name;
    }
    EXPECT_NE(text.find("# TYPE zel_smoke_last_run_timestamp_seconds gauge\nzel_smoke_last_run_timestamp_seconds "),
              std::string::npos)
        << c.name;
    const auto linted = lint(file);
    EXPECT_EQ(linted.exit_code, 0) << c.name << "\n" << linted.output << "\n" << text;
    EXPECT_EQ(linted.output, "") << c.name;
  }
}

// A run that cannot start still tells the metrics system that it determined nothing.
TEST_F(PrometheusReport, UsageErrorGivesALintedReportOfExitStatus2) {
  if (const auto missing = fleet_engines::missing_package({{kPromtool, "prometheus"}}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path file = dir_ / "smoke.prom";
  const auto run = smoke({"--include-ignored", "--bogus", "--report", "prometheus:" + file.string()}, env_);
  EXPECT_EQ(run.exit_code, 2) << run.output;
  const std::string text = text_of(file);
  EXPECT_NE(text.find("\nzel_smoke_exit_status 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("zel_smoke_check_status"), std::string::npos) << text;
  const auto linted = lint(file);
  EXPECT_EQ(linted.exit_code, 0) << linted.output << "\n" << text;
}

// The linter is no rubber stamp: a report without its HELP lines is refused.
TEST_F(PrometheusReport, PromtoolRefusesAReportWithoutHelp) {
  if (const auto missing = fleet_engines::missing_package({{kPromtool, "prometheus"}}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path file = dir_ / "smoke.prom";
  ASSERT_EQ(smoke({"--include-ignored", "--report", "prometheus:" + file.string()}, env_).exit_code, 0);
  std::istringstream lines(text_of(file));
  std::string without_help;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# HELP ")) without_help += line + "\n";
  }
  std::ofstream(file) << without_help;
  const auto linted = lint(file);
  EXPECT_NE(linted.output.find("no help text"), std::string::npos) << linted.output;
}

// The shipped alerting rules pass Prometheus' own check, and every metric they name is one the
// report writes.
TEST_F(PrometheusReport, AlertRulesPassPromtoolAndNameTheReportsMetrics) {
  if (const auto missing = fleet_engines::missing_package({{kPromtool, "prometheus"}}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path rules = fs::path(ZEL_DOCS_DIR) / "fleet/zel-smoke-alerts.yml";
  const auto checked = zel_testing::run_process({kPromtool, "check", "rules", rules.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_NE(checked.output.find("SUCCESS: 5 rules found"), std::string::npos) << checked.output;

  // A healthy run of every device with its expected count writes every series the rules read.
  const fs::path file = dir_ / "smoke.prom";
  const auto run = smoke({"--include-ignored", "--all-devices", "--expect-devices", "1", "--report",
                          "prometheus:" + file.string()},
                         env_);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string report = text_of(file);
  const std::string text = text_of(rules);
  const std::regex metric("zel_smoke_[a-z_]+");
  int named = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), metric); it != std::sregex_iterator(); ++it, ++named) {
    EXPECT_NE(report.find("# TYPE " + it->str() + " gauge\n"), std::string::npos) << it->str();
  }
  EXPECT_GE(named, 5);
}

// The rules' own unit tests pass: a failure page stays through later undetermined and busy runs
// until a pass, busy never alerts, fewer devices than expected pages, a killed run and a stale
// host ticket. They are no rubber stamp: a failure rule that reads only the latest run fails them.
TEST_F(PrometheusReport, AlertRulesPassTheirUnitTests) {
  if (const auto missing = fleet_engines::missing_package({{kPromtool, "prometheus"}}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path shipped = fs::path(ZEL_DOCS_DIR) / "fleet";
  const auto tested = zel_testing::run_process({kPromtool, "test", "rules", (shipped / "zel-smoke-alerts.test.yml").string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  EXPECT_NE(tested.output.find("SUCCESS"), std::string::npos) << tested.output;

  fs::copy_file(shipped / "zel-smoke-alerts.test.yml", dir_ / "zel-smoke-alerts.test.yml");
  std::string rules = text_of(shipped / "zel-smoke-alerts.yml");
  const std::string kept = "last_over_time(zel_smoke_device_failed[1d]) == 1";
  ASSERT_NE(rules.find(kept), std::string::npos) << rules;
  rules.replace(rules.find(kept), kept.size(), "zel_smoke_device_failed == 1");
  std::ofstream(dir_ / "zel-smoke-alerts.yml") << rules;
  const auto forgetful = zel_testing::run_process({kPromtool, "test", "rules", (dir_ / "zel-smoke-alerts.test.yml").string()});
  EXPECT_NE(forgetful.exit_code, 0) << forgetful.output;
  EXPECT_NE(forgetful.output.find("alertname: ZELSmokeCheckFailed"), std::string::npos) << forgetful.output;
}

// What the shipped rules make of real textfiles: `file` read at every scrape for an hour (its
// series as promtool input, with the host's instance and job), evaluated at 30 minutes; promtool's
// exit status and what it said.
class AlertsOnRealRuns : public PrometheusReport {
 protected:
  ProcessResult alerts_on(const fs::path& file, const std::string& expected_alerts) {
    std::string series;
    std::istringstream lines(text_of(file));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const auto space = line.rfind(' ');
      std::string name = line.substr(0, space);
      const std::string value = line.substr(space + 1);
      // Only the families the rules read; the file's other values need no translation.
      const std::string family = name.substr(0, name.find('{'));
      if (family != "zel_smoke_device_failed" && family != "zel_smoke_devices_found" &&
          family != "zel_smoke_devices_expected" && family != "zel_smoke_run_incomplete" &&
          family != "zel_smoke_exit_status" && family != "zel_smoke_busy") {
        continue;
      }
      const std::string host = R"(instance="node7:9100",job="node")";
      name = name.back() == '}' ? name.substr(0, name.size() - 1) + "," + host + "}" : name + "{" + host + "}";
      series += "      - series: '" + name + "'\n        values: \"" + value + "x12\"\n";
    }
    const fs::path test = dir_ / "real-run.test.yml";
    std::ofstream(test) << "rule_files:\n  - " << (fs::path(ZEL_DOCS_DIR) / "fleet/zel-smoke-alerts.yml").string()
                        << "\nevaluation_interval: 1m\ntests:\n  - interval: 5m\n    input_series:\n"
                        << series << "    alert_rule_test:\n" << expected_alerts;
    return zel_testing::run_process({kPromtool, "test", "rules", test.string()});
  }
  // One alert test at 30 minutes: `name` firing with these labels and annotations (YAML flow
  // maps), or not firing when `labels` is empty.
  static std::string alert(const std::string& name, const std::string& labels = "", const std::string& annotations = "") {
    return "      - eval_time: 30m\n        alertname: " + name + "\n        exp_alerts:" +
           (labels.empty() ? " []\n"
                           : "\n          - exp_labels: {" + labels + "}\n            exp_annotations: {" + annotations + "}\n");
  }
  void SetUp() override {
    PrometheusReport::SetUp();
    if (const auto missing = fleet_engines::missing_package({{kPromtool, "prometheus"}}); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

// Three devices found where the host carries four: the run fails with the count, and the rules page.
TEST_F(AlertsOnRealRuns, FewerDevicesThanExpectedPages) {
  const fs::path file = dir_ / "smoke.prom";
  const auto run = zel_testing::run_process({kSim, "run", "--nodes", "3", "--", kSmoke, "--level", "1", "--no-progress",
                                             "--all-devices", "--expect-devices", "4", "--report",
                                             "prometheus:" + file.string()},
                                            env_, kCheckVariables);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("hardware_smoke: 3 devices found, 4 expected: /dev/zel0, /dev/zel1, /dev/zel2\n"),
            std::string::npos)
      << run.output;
  const std::string text = text_of(file);
  EXPECT_NE(text.find("\nzel_smoke_devices_found 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nzel_smoke_devices_expected 4\n"), std::string::npos) << text;
  const auto evaluated = alerts_on(
      file, alert("ZELSmokeDevicesMissing", R"(severity: page, owner: hardware, instance: "node7:9100", job: node)",
                  R"(summary: "ZEL devices missing on node7:9100: 3 found, fewer than expected", description: "A device )"
                  R"(the host carries is not there (driver not loaded, device gone); the run's console says which were found.")") +
                // The devices that are there passed.
                alert("ZELSmokeCheckFailed") + alert("ZELSmokeRunIncomplete"));
  EXPECT_EQ(evaluated.exit_code, 0) << evaluated.output;
}

// A run killed by SIGKILL in the middle of a load leaves the file it wrote at its start: that the run is
// incomplete and when it started, nothing that looks healthy; the rules ticket it.
TEST_F(AlertsOnRealRuns, AKilledRunLeavesAnIncompleteRunThatAlerts) {
  const fs::path file = dir_ / "smoke.prom";
  auto env = env_;
  // Real time, so that the device's stalled batch holds the run in its 10 s wait while it is killed.
  env["ZEL_SIM_TIME"] = "real";
  auto child = start_smoke({"--include-ignored", "--progress", "--report", "prometheus:" + file.string()}, env,
                           "batch-never-cleared=0");
  ASSERT_TRUE(child->wait_for_stderr("progress: packaged_host_call_runs: load, batch 1 of 2")) << child->err();
  child->signal(SIGKILL);
  EXPECT_EQ(child->finish(), 128 + SIGKILL);
  const std::string text = text_of(file);
  EXPECT_NE(text.find("\nzel_smoke_run_incomplete 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nzel_smoke_last_run_timestamp_seconds "), std::string::npos) << text;
  for (const char* absent : {"zel_smoke_exit_status", "zel_smoke_check_status", "zel_smoke_device_failed"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
  const auto linted = lint(file);
  EXPECT_EQ(linted.exit_code, 0) << linted.output << "\n" << text;
  const auto evaluated = alerts_on(
      file, alert("ZELSmokeRunIncomplete", R"(severity: ticket, owner: hardware, instance: "node7:9100", job: node)",
                  R"(summary: "ZEL smoke run on node7:9100 did not complete", description: "The last run was killed )"
                  R"(before it wrote its results; see the unit's journal (journalctl -u zel-smoke.service).")") +
                alert("ZELSmokeCheckFailed") + alert("ZELSmokeUndetermined"));
  EXPECT_EQ(evaluated.exit_code, 0) << evaluated.output;
}

}  // namespace
