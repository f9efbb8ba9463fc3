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
  };
  const Case cases[] = {
      {"healthy", {}, {}, 0,
       {R"(zel_smoke_check_status{device="/dev/zel0",check="device_initializes",status="passed"} 1)",
        R"(zel_smoke_check_status{device="/dev/zel0",check="packaged_host_call_runs",status="passed"} 1)",
        R"(zel_smoke_check_status{device="/dev/zel0",check="packaged_host_call_runs",status="failed"} 0)",
        R"(zel_smoke_step_duration_seconds{device="/dev/zel0",check="packaged_host_call_runs",step="load"} )",
        "zel_smoke_exit_status 0"}},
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
    const auto run = smoke({"--include-ignored", "--no-progress", "--report", "prometheus:" + file.string()}, env, c.faults);
    EXPECT_EQ(run.exit_code, c.exit_status) << c.name << "\n" << run.output;
    const std::string text = text_of(file);
    for (const auto& sample : c.samples) EXPECT_NE(text.find(sample), std::string::npos) << c.name << ": " << sample << "\n" << text;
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
  EXPECT_NE(checked.output.find("SUCCESS: 3 rules found"), std::string::npos) << checked.output;

  const fs::path file = dir_ / "smoke.prom";
  ASSERT_EQ(smoke({"--include-ignored", "--report", "prometheus:" + file.string()}, env_).exit_code, 0);
  const std::string report = text_of(file);
  const std::string text = text_of(rules);
  const std::regex metric("zel_smoke_[a-z_]+");
  int named = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), metric); it != std::sregex_iterator(); ++it, ++named) {
    EXPECT_NE(report.find("# TYPE " + it->str() + " gauge\n"), std::string::npos) << it->str();
  }
  EXPECT_GE(named, 3);
}

// The node exporter, run as a fleet host runs it with only its textfile collector, pointed at the
// folder the report is written to; its scrape over HTTP carries the run's metrics.
TEST_F(PrometheusReport, NodeExporterServesTheReport) {
  if (const auto missing = fleet_engines::missing_package({{kNodeExporter, "prometheus-node-exporter"}});
      !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path textfiles = dir_ / "textfile";
  fs::create_directories(textfiles);
  const auto run = smoke({"--include-ignored", "--no-progress", "--report", "prometheus:" + (textfiles / "zel-smoke.prom").string()},
                         env_, {"icu-response=0x40790000"});
  ASSERT_EQ(run.exit_code, 1) << run.output;

  const int port = fleet_engines::unused_port();
  ASSERT_NE(port, 0);
  Daemon exporter({kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
                   "--collector.textfile.directory=" + textfiles.string(), "--web.disable-exporter-metrics",
                   "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                  dir_ / "node-exporter.log");
  ASSERT_TRUE(exporter.started());
  std::string scrape;
  ASSERT_TRUE(fleet_engines::wait_until([&] {
    const auto response = fleet_engines::http_get(port, "/metrics");
    if (response) scrape = *response;
    return response.has_value() || !exporter.running();
  }));
  ASSERT_TRUE(exporter.running()) << exporter.log_tail();
  exporter.stop();
  EXPECT_TRUE(scrape.starts_with("HTTP/1.0 200") || scrape.starts_with("HTTP/1.1 200")) << scrape;
  // The exporter orders labels by name; the file was read without error.
  for (const char* sample :
       {R"(zel_smoke_check_status{check="device_initializes",device="/dev/zel0",status="failed"} 1)",
        R"(zel_smoke_check_status{check="packaged_host_call_runs",device="/dev/zel0",status="failed"} 1)",
        R"(zel_smoke_step_duration_seconds{check="device_initializes",device="/dev/zel0",step="bring-up"} )",
        "# TYPE zel_smoke_exit_status gauge\nzel_smoke_exit_status 1\n", "node_textfile_scrape_error 0\n"}) {
    EXPECT_NE(scrape.find(sample), std::string::npos) << sample << "\n" << scrape << "\n" << exporter.log_tail();
  }
}

}  // namespace
