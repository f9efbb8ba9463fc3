// hardware_smoke's diagnostic levels and the soak of level 3, run under `zel-sim run` on the demo:
// the soak repeats the check's call on its session, catches faults that come and go at the
// iteration they strike (a level-2 run misses them), reports its figures, and ends on a signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;

TEST_F(SmokeUnderSim, LevelOptionsThatDoNotGoTogetherAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;
  };
  const Case cases[] = {
      {{"--level", "2", "device_initializes"},
       "--level selects the checks itself; it cannot be given with check names (device_initializes)"},
      {{"--level=4"}, "--level takes 1, 2, 3, quick, medium or long, not \"4\""},
      {{"--level"}, "--level needs a value"},
      {{"--iterations", "5"}, "--iterations needs --level 3 (long)"},
      {{"--level", "medium", "--duration", "5"}, "--duration needs --level 3 (long)"},
      {{"--level", "3", "--duration", "5", "--iterations", "5"}, "give --duration or --iterations, not both"},
      {{"--level=long", "--iterations", "0"}, "--iterations takes a whole number from 1 to 10^12, not \"0\""},
      {{"--level=long", "--iterations", "1e3"}, "--iterations takes a whole number from 1 to 10^12, not \"1e3\""},
      {{"--level=long", "--iterations", "18446744073709551615"},
       "--iterations takes a whole number from 1 to 10^12, not \"18446744073709551615\""},
      {{"--level=long", "--iterations", "1000000000001"},
       "--iterations takes a whole number from 1 to 10^12, not \"1000000000001\""},
      {{"--level=3", "--duration=-1"}, "--duration takes seconds above 0, at most a week, not \"-1\""},
      {{"--level=3", "--duration=nan"}, "--duration takes seconds above 0, at most a week, not \"nan\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kSmoke};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = zel_testing::run_process(argv, {}, kCheckVariables);
    EXPECT_EQ(run.exit_code, 2) << c.args[0] << "\n" << run.output;
    EXPECT_NE(run.output.find("hardware_smoke: " + c.shows), std::string::npos) << c.args[0] << "\n" << run.output;
    EXPECT_EQ(run.output.find("[ RUN"), std::string::npos) << run.output;
  }
  const auto list = zel_testing::run_process({kSmoke, "--list"});
  EXPECT_EQ(list.exit_code, 0);
  for (const char* line : {"  1, quick   device_initializes   ", "  2, medium  device_initializes, packaged_host_call_runs",
                           "  3, long    as 2, then a soak of the host call", "60 s of soak"}) {
    EXPECT_NE(list.output.find(line), std::string::npos) << line << "\n" << list.output;
  }
}

// Level 1 is the device check alone: the package is never read.
TEST_F(PackagedCallUnderSim, LevelOneRunsTheDeviceCheckAlone) {
  auto env = env_;
  env["ZEL_SMOKE_PACKAGE"] = (dir_ / "no-such.zelpkg").string();
  for (const char* level : {"1", "quick"}) {
    const auto run = smoke({"--level", level}, env);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("1 check selected: 1 passed"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("packaged_host_call_runs"), std::string::npos) << run.output;
  }
  const auto medium = smoke({"--level", "medium"}, env_);
  EXPECT_EQ(medium.exit_code, 0) << medium.output;
  EXPECT_NE(medium.output.find("2 checks selected: 2 passed"), std::string::npos) << medium.output;
  EXPECT_EQ(medium.output.find("soak"), std::string::npos) << medium.output;
}

TEST_F(PackagedCallUnderSim, TheSoakReportsItsFiguresOnTheConsoleAndInTheReport) {
  const std::string report_path = (dir_ / "soak.json").string();
  const auto run = smoke({"--level", "3", "--iterations", "25", "--report=json:" + report_path}, env_);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(", soak "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" (25 iterations), call "), std::string::npos) << run.output;
  // At the default pace the device clock runs far ahead of the wall clock: the soak line says whose
  // times it gives.
  EXPECT_NE(run.output.find("             soak (device clock): 25 iterations in "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" s wall clock); latency median "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("latency median "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" (2 batches, 2240512 bytes, "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("protocol"), std::string::npos) << run.output;

  std::ifstream in(report_path);
  const auto report = nlohmann::json::parse(in);
  const auto& check = report["checks"][1];
  ASSERT_EQ(check["name"], "packaged_host_call_runs");
  const auto& soak = check["figures"]["soak"];
  EXPECT_EQ(soak["iterations"], 25);
  EXPECT_GT(soak["seconds"].get<double>(), soak["wall_seconds"].get<double>());
  EXPECT_GE(soak["wall_seconds"].get<double>(), 0);
  const double median = soak["latency_ms"]["median"];
  const double p99 = soak["latency_ms"]["p99"];
  const double max = soak["latency_ms"]["max"];
  EXPECT_GT(median, 0);
  EXPECT_LE(median, p99);
  EXPECT_LE(p99, max);
  EXPECT_GT(soak["calls_per_second"].get<double>(), 0);
  // Input and output of graph, 1000 bytes each, per call.
  EXPECT_NEAR(soak["bytes_per_second"].get<double>() / soak["calls_per_second"].get<double>(), 2000, 1e-6);
  EXPECT_EQ(check["figures"]["load"]["bytes"], 2240512);
  EXPECT_GT(check["figures"]["load"]["bytes_per_second"].get<double>(), 0);
  EXPECT_TRUE(report["checks"][0]["figures"]["soak"].is_null());

  // Without a count, the soak lasts its duration: on the prompt device, whose calls take far less
  // than the 0.2 s (the slow device spends most of a minute of its virtual time on one call).
  auto prompt_env = env_;
  prompt_env["ZEL_SIM_PACE"] = "prompt";
  const auto timed = smoke({"--level", "long", "--duration", "0.2"}, prompt_env);
  EXPECT_EQ(timed.exit_code, 0) << timed.output;
  EXPECT_NE(timed.output.find("             soak: "), std::string::npos) << timed.output;
  EXPECT_EQ(timed.output.find("soak: 1 iterations"), std::string::npos) << timed.output;
}

// A soak lasts its duration in real time, not on the device clock: at the default pace, where one
// call of graph takes 54 s of the device clock and a second of real time dozens of calls, a
// one-second soak still lasts a second of real time and repeats the call.
TEST_F(PackagedCallUnderSim, TheSoakLastsItsDurationInRealTimeWhateverTheDeviceClockSays) {
  const std::string report_path = (dir_ / "soak.json").string();
  const auto run = smoke({"--level", "3", "--duration", "1", "--report=json:" + report_path}, env_);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::ifstream in(report_path);
  const auto soak = nlohmann::json::parse(in)["checks"][1]["figures"]["soak"];
  ASSERT_TRUE(soak.is_object()) << run.output;
  EXPECT_GE(soak["wall_seconds"].get<double>(), 1.0) << soak.dump();
  EXPECT_GE(soak["iterations"].get<int>(), 2) << "the soak went on past the check's own call: " << soak.dump();
  EXPECT_GE(soak["seconds"].get<double>(), 54.0 * soak["iterations"].get<double>()) << soak.dump();
}

// Faults that strike only some calls: a level-2 run, which makes each call once, passes; the soak
// fails at the iteration the fault strikes, saying how and after how long.
TEST_F(PackagedCallUnderSim, TheSoakCatchesIntermittentFaultsThatLevelTwoMisses) {
  struct Case {
    const char* fault;
    bool expected_output;  // ZEL_SMOKE_EXPECTED set
    int iteration;         // where it strikes
    std::string then;      // what the failure line says after the place
  };
  const Case cases[] = {
      {"corrupt-output-every=7", true, 7,
       ": expected output " + env_["ZEL_SMOKE_EXPECTED"] +
           ": first difference at offset 0 (0x0); output 1000 bytes, expected 1000 bytes"},
      {"corrupt-output-every=5", false, 5, ": the output of iteration 1: first difference at offset 0 (0x0)"},
      {"call-phase-never-cleared=1:from-call=6", true, 6, ": device timeout: host call graph phase 1/3: "},
  };
  for (const Case& c : cases) {
    auto env = env_;
    if (!c.expected_output) env.erase("ZEL_SMOKE_EXPECTED");
    const auto medium = smoke({"--level", "2"}, env, {c.fault});
    EXPECT_EQ(medium.exit_code, 0) << c.fault << "\n" << medium.output;

    const auto soaked = smoke({"--level", "3", "--iterations", "20"}, env, {c.fault});
    const std::string place = fmt::format("soak failed: host call graph, iteration {} after ", c.iteration);
    expect_failure(soaked, "packaged_host_call_runs", place, true, 1, c.fault);
    const auto at = soaked.output.find(place);
    ASSERT_NE(at, std::string::npos);
    const auto line_end = soaked.output.find('\n', at);
    EXPECT_NE(soaked.output.substr(at, line_end - at).find(c.then), std::string::npos) << soaked.output;
    EXPECT_NE(soaked.output.find(fmt::format("             soak (device clock): {} iterations in ", c.iteration)),
              std::string::npos)
        << soaked.output;
  }
}

TEST_F(PackagedCallUnderSim, AnInterruptEndsTheSoakThroughTheReleasePaths) {
  auto child = start_smoke({"--level", "3", "--duration", "600", "--progress"}, env_);
  ASSERT_TRUE(child->wait_for_stderr("progress: packaged_host_call_runs: soak, iteration ")) << child->err();
  child->signal(SIGINT);
  EXPECT_EQ(child->finish(), 130) << child->out() << child->err();
  EXPECT_NE(child->out().find("packaged_host_call_runs: interrupted by SIGINT during soak, iteration "),
            std::string::npos)
      << child->out();
  const std::string report = sim_report();
  EXPECT_NE(report.find(kNothingLeft), std::string::npos) << report;
  EXPECT_EQ(report.find("protocol"), std::string::npos) << report;
}

}  // namespace
