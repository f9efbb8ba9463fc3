// The real hardware_smoke binary checking one device as it always has (its console, reports and
// exit status pinned by golden texts) and several devices in one run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "smoke_fixtures.h"

namespace {

// A golden text of test/golden; ZEL_WRITE_GOLDEN=DIR writes the texts a run gives there instead,
// for a reviewer to compare with the ones kept.
std::string golden(const std::string& name, const std::string& actual) {
  if (const char* out = std::getenv("ZEL_WRITE_GOLDEN"); out != nullptr) {
    std::ofstream(std::string(out) + "/" + name) << actual;
  }
  std::ifstream in(std::string(HARDWARE_SMOKE_GOLDEN_DIR) + "/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using namespace hardware_smoke_test;

// How a lane on a node that does not exist fails.
const std::string open_error =
    "open ZEL device: No such file or directory: Driver(Io { operation: \"open ZEL device\", source: Os { code: 2, "
    "message: \"No such file or directory\" } })";

// The simulator's report section of `node`: from its "node" line to the next node's.
std::string node_section(const std::string& report, const std::string& node) {
  const auto begin = report.find("node " + node + "\n");
  if (begin == std::string::npos) return "";
  return report.substr(begin, report.find("node /", begin + 1) - begin);
}

// What changes from run to run: times and rates, the host, the version, the test's own directory.
class GoldenRuns : public PackagedCallUnderSim {
 protected:
  std::string stable(std::string text) const {
    for (std::size_t at = text.find(dir_.string()); at != std::string::npos; at = text.find(dir_.string())) {
      text.replace(at, dir_.string().size(), "DIR");
    }
    text = std::regex_replace(text, std::regex(R"([0-9]+\.[0-9]+ m?s\b)"), "T");
    text = std::regex_replace(text, std::regex(R"([0-9]+(\.[0-9]+)? [kMG]?B/s\b)"), "RATE");
    text = std::regex_replace(text, std::regex(R"((time|timestamp|hostname)="[^"]*")"), "$1=\"X\"");
    return text;
  }
  std::string stable_json(const std::string& text) const {
    nlohmann::ordered_json report = nlohmann::ordered_json::parse(text);
    // The figures' times and rates vary; their counts of bytes and iterations do not.
    const auto settle = [](auto& self, nlohmann::ordered_json& node, bool in_figures) -> void {
      if (node.is_object()) {
        for (auto& [key, value] : node.items()) {
          if (key == "duration_ms" || key == "wall_duration_ms") value = 0;
          else if (key == "started_at" || key == "host" || key == "version") value = "X";
          else if (in_figures && value.is_number() && key != "bytes" && key != "iterations") value = 0;
          else self(self, value, in_figures || key == "figures");
        }
      } else if (node.is_array()) {
        for (auto& value : node) self(self, value, in_figures);
      }
    };
    settle(settle, report, false);
    return stable(report.dump(1)) + "\n";
  }
  // The simulated node's lock in this test's own directory, so that no other run of the simulator
  // on this machine holds the node this test checks.
  std::map<std::string, std::string> isolated_env() const {
    auto env = env_;
    env["ZEL_SIM_LOCK_DIR"] = dir_.string();
    return env;
  }
  std::string file(const std::string& name) {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  struct Run {
    int exit_code;
    std::string console;
    std::string json;
    std::string junit;
  };
  Run run(std::vector<std::string> args, std::map<std::string, std::string> changes) {
    auto env = isolated_env();
    for (const auto& [name, value] : changes) env[name] = value;
    args.insert(args.end(), {"--report=json:" + (dir_ / "report.json").string(), "--junit",
                             (dir_ / "junit.xml").string()});
    auto child = start_smoke(args, env);
    const int exit_code = child->finish();
    return Run{exit_code, stable(child->out()), stable_json(file("report.json")), stable(file("junit.xml"))};
  }
};

// One device from ZEL_DEVICE: the console, the version 1 report and the one JUnit suite exactly as
// before the runner checked several devices.
TEST_F(GoldenRuns, OneDeviceFromTheEnvironmentIsReportedAsEver) {
  const Run failed = run({"--include-ignored"}, {{"ZEL_DEVICE", "/dev/zel9"}});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.console,
            "[ RUN      ] hardware_smoke.device_initializes\n"
            "device_initializes: bring-up failed: device /dev/zel9: " + open_error + "\n"
            "[  FAILED  ] hardware_smoke.device_initializes (failed, T)\n"
            "             steps: input files read T, bring-up T\n"
            "[ RUN      ] hardware_smoke.packaged_host_call_runs\n"
            "packaged_host_call_runs: bring-up failed: device /dev/zel9: " + open_error + "\n"
            "[  FAILED  ] hardware_smoke.packaged_host_call_runs (failed, T)\n"
            "             steps: package read T, input files read T, bring-up T\n"
            "[==========] 2 checks selected: 0 passed, 2 failed, 0 undetermined, 0 interrupted, 0 not run\n"
            "hardware_smoke: failed (exit 1)\n");
  EXPECT_EQ(failed.json, golden("one-device.json", failed.json));
  EXPECT_EQ(failed.junit, golden("one-device.xml", failed.junit));

  const Run skipped = run({}, {});
  EXPECT_EQ(skipped.exit_code, 2);
  EXPECT_EQ(skipped.console,
            "[ RUN      ] hardware_smoke.device_initializes\n"
            "[  SKIPPED ] hardware_smoke.device_initializes: ignored: requires an attached ZEL\n"
            "[ RUN      ] hardware_smoke.packaged_host_call_runs\n"
            "[  SKIPPED ] hardware_smoke.packaged_host_call_runs: ignored: requires an attached ZEL and a known-good "
            "package\n"
            "[==========] 2 checks selected: 0 passed, 0 failed, 0 undetermined, 0 interrupted, 2 not run\n"
            "hardware_smoke: undetermined (exit 2): no check ran (the checks need hardware; run them with "
            "--include-ignored)\n");

  // An input that cannot be used determines nothing: a banner of its own, not a failure.
  const std::string missing = (dir_ / "missing.zelcfg").string();
  const Run unknown = run({"--include-ignored", "device_initializes"}, {{"ZEL_CONFIG", missing}});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.console,
            "[ RUN      ] hardware_smoke.device_initializes\n"
            "device_initializes: cannot read configuration image DIR/missing.zelcfg: No such file or directory "
            "(os error 2)\n"
                "  ZEL_CONFIG names the device's configuration image, a ZELCFG1 file of the register writes that "
                "set the device up; `zel-sim demo DIR` writes one as DIR/configuration.zelcfg\n"
                "  for a first try on the simulated device: zel-sim demo /tmp/zel-demo > /tmp/zel-demo.env && "
                "set -a && . /tmp/zel-demo.env && set +a && zel-sim run -- hardware_smoke --include-ignored\n"
                "[  UNKNOWN ] hardware_smoke.device_initializes (undetermined, T)\n"
                "             steps: input files read T\n"
                "[==========] 1 check selected: 0 passed, 0 failed, 1 undetermined, 0 interrupted, 0 not run\n"
                "hardware_smoke: undetermined (exit 2): an input could not be used, or the device was in use "
                "(see the check's line above)\n");

  const Run passed = run({"--include-ignored", "device_initializes"}, {});
  EXPECT_EQ(passed.exit_code, 0);
  EXPECT_EQ(passed.console,
            "[ RUN      ] hardware_smoke.device_initializes\n"
            "[       OK ] hardware_smoke.device_initializes (passed, T)\n"
            "             steps: input files read T, bring-up T\n"
            "[==========] 1 check selected: 1 passed, 0 failed, 0 undetermined, 0 interrupted, 0 not run\n"
            "hardware_smoke: passed (exit 0)\n");
}

// Devices named on the command line: every line names its device, one lane's failure leaves the
// other's pass standing, the report is version 2 with an entry per device and JUnit has a suite
// per device. One lane at a time keeps the console's order fixed.
TEST_F(GoldenRuns, SeveralDevicesAreReportedPerDevice) {
  const Run run_ = run({"--include-ignored", "--jobs", "1", "--device", "/dev/zel0", "--device=/dev/zel9"},
                       {{"ZEL_DEVICE", "/dev/zel5"}});
  EXPECT_EQ(run_.exit_code, 1);
  EXPECT_EQ(run_.console,
            "[ RUN      ] hardware_smoke.device_initializes on /dev/zel0\n"
            "[       OK ] hardware_smoke.device_initializes on /dev/zel0 (passed, T)\n"
            "             steps: input files read T, bring-up T\n"
            "[ RUN      ] hardware_smoke.packaged_host_call_runs on /dev/zel0\n"
            "[       OK ] hardware_smoke.packaged_host_call_runs on /dev/zel0 (passed, T device clock, T wall clock)\n"
            "             steps (device clock): package read T, input files read T, bring-up T, bootloader install T, "
            "load T "
            "(2 batches, 2240512 bytes, RATE), session start T, call T (graph), output comparison T, call T (stream), "
            "output comparison T (stream), call T (scatter), output comparison T (scatter), call T (relay), "
            "output comparison T (relay), session release T\n"
            "[ RUN      ] hardware_smoke.device_initializes on /dev/zel9\n"
            "device_initializes on /dev/zel9: bring-up failed: device /dev/zel9: " + open_error + "\n"
            "[  FAILED  ] hardware_smoke.device_initializes on /dev/zel9 (failed, T)\n"
            "             steps: input files read T, bring-up T\n"
            "[ RUN      ] hardware_smoke.packaged_host_call_runs on /dev/zel9\n"
            "packaged_host_call_runs on /dev/zel9: bring-up failed: device /dev/zel9: " + open_error + "\n"
            "[  FAILED  ] hardware_smoke.packaged_host_call_runs on /dev/zel9 (failed, T)\n"
            "             steps: package read T, input files read T, bring-up T\n"
            "[==========] /dev/zel0: passed (2 checks: 2 passed, 0 failed, 0 undetermined, 0 interrupted, 0 not run)\n"
            "[==========] /dev/zel9: failed (2 checks: 0 passed, 2 failed, 0 undetermined, 0 interrupted, 0 not run)\n"
            "[==========] 4 checks selected on 2 devices: 2 passed, 2 failed, 0 undetermined, 0 interrupted, 0 not "
            "run\n"
            "hardware_smoke: times are on the device clock (the monotonic clock the device waits run on), which ran T "
            "while the wall clock ran T\n"
            "hardware_smoke: failed (exit 1): a check failed on /dev/zel9\n");
  EXPECT_EQ(run_.json, golden("two-devices.json", run_.json));
  EXPECT_EQ(run_.junit, golden("two-devices.xml", run_.junit));
  EXPECT_NE(sim_report().find(kNothingLeft), std::string::npos) << sim_report();
}

// Selecting devices, before any device is touched. This machine has no ZEL device node: the
// program runs here without the simulator, so that --all-devices finds none.
TEST_F(SmokeUnderSim, DeviceSelectionErrorsAndTheHostWithoutDevices) {
  const std::string config = configuration({});
  const std::string link = (dir_ / "null").string();
  fs::create_symlink("/dev/null", link);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string shows;
  };
  const Case cases[] = {
      {{"--jobs", "0"}, 2, "hardware_smoke: --jobs takes a positive number, not \"0\""},
      {{"--jobs=two"}, 2, "hardware_smoke: --jobs takes a positive number, not \"two\""},
      {{"--expect-devices", "-1", "--all-devices"}, 2, "--expect-devices takes a whole number, not \"-1\""},
      {{"--expect-devices", "2"}, 2, "hardware_smoke: --expect-devices needs --all-devices"},
      {{"--device", "/dev/zel0", "--all-devices"}, 2, "hardware_smoke: --device and --all-devices cannot be combined"},
      {{"--device="}, 2, "hardware_smoke: --device needs a device node path"},
      {{"--device", "/dev/zel1", "--device", "/dev/zel1"}, 2, "hardware_smoke: device /dev/zel1 is named twice"},
      {{"--device", "/dev/null", "--device", link}, 2, "hardware_smoke: /dev/null and " + link + " are the same device"},
      {{"--include-ignored", "--all-devices"}, 2,
       "hardware_smoke: undetermined (exit 2): no ZEL device found (/dev/zel[0-9]*)\n"},
      {{"--include-ignored", "--all-devices", "--expect-devices", "0"}, 0,
       "hardware_smoke: passed (exit 0): no ZEL device found, none expected\n"},
      {{"--include-ignored", "--all-devices", "--expect-devices", "2"}, 1,
       "hardware_smoke: 0 devices found, 2 expected\nhardware_smoke: failed (exit 1): 0 devices found, 2 expected\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kSmoke};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = zel_testing::run_process(argv, {{"ZEL_CONFIG", config}}, kCheckVariables);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << "\n" << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << c.args[0] << "\n" << run.output;
  }

  // A usage error of a run that named its devices gives the per-device report, with no device.
  const auto named_twice = zel_testing::run_process({kSmoke, "--report", "json", "--device", "/dev/zel1", "--device",
                                                     "/dev/zel1"}, {}, kCheckVariables);
  EXPECT_EQ(named_twice.exit_code, 2);
  const auto report = nlohmann::json::parse(named_twice.output.substr(named_twice.output.find('{')));
  EXPECT_EQ(report["schema_version"], 2);
  EXPECT_EQ(report["devices"], nlohmann::json::array());
  EXPECT_EQ(report["usage_error"], "device /dev/zel1 is named twice");
  EXPECT_EQ(report["exit_status"], 2);
}

// With several devices each diagnostic event of a lane names its device; with one, events are
// as they were.
TEST_F(GoldenRuns, DiagnosticEventsNameTheirDevice) {
  auto env = isolated_env();
  env["ZEL_LOG"] = "info";
  auto several = start_smoke({"--include-ignored", "device_initializes", "--device", "/dev/zel0", "--device",
                              "/dev/zel9"}, env);
  EXPECT_EQ(several->finish(), 1);
  for (const char* event : {"INFO zel_driver: opening ZEL device device=/dev/zel0 path=/dev/zel0\n",
                            "INFO zel_driver: opening ZEL device device=/dev/zel9 path=/dev/zel9\n",
                            "INFO zel_driver: ZEL device attached device=/dev/zel0 "}) {
    EXPECT_NE(several->err().find(event), std::string::npos) << event << "\n" << several->err();
  }
  auto one = start_smoke({"--include-ignored", "device_initializes"}, env);
  EXPECT_EQ(one->finish(), 0);
  EXPECT_NE(one->err().find("INFO zel_driver: opening ZEL device path=/dev/zel0\n"), std::string::npos) << one->err();
}

// Four simulated devices in one run, each on its own lane: all pass; a fault on one device fails
// that device alone, and every node is released whatever happened on the others.
TEST_F(GoldenRuns, FourSimulatedDevicesEachGetTheirOwnResult) {
  struct Case {
    const char* what;
    std::vector<std::string> sim_options;
    int exit_code;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {"all pass", {"--nodes", "4"}, 0,
       {"[==========] 8 checks selected on 4 devices: 8 passed, 0 failed, 0 undetermined, 0 interrupted, 0 not run\n",
        "hardware_smoke: passed (exit 0)\n"}},
      {"ICU fault on the third node",
       {"--node", "/dev/zel0", "--node", "/dev/zel1", "--node", "/dev/zel2", "--fault", "icu-response=0x40790000",
        "--node", "/dev/zel3"},
       1,
       {"device_initializes on /dev/zel2: bring-up failed: device /dev/zel2: ",
        "[==========] /dev/zel0: passed (2 checks: 2 passed,", "[==========] /dev/zel1: passed (2 checks: 2 passed,",
        "[==========] /dev/zel2: failed (2 checks: 0 passed, 2 failed,",
        "[==========] /dev/zel3: passed (2 checks: 2 passed,",
        "hardware_smoke: failed (exit 1): a check failed on /dev/zel2\n"}},
  };
  for (const Case& c : cases) {
    // Lanes driving their nodes at once must leave every node's protocol log clean (zel-sim run
    // would exit 3 on a protocol line); what every node was left holding is checked below.
    std::vector<std::string> argv = {kSim, "run"};
    argv.insert(argv.end(), c.sim_options.begin(), c.sim_options.end());
    argv.insert(argv.end(), {"--", kSmoke, "--include-ignored", "--device", "/dev/zel0", "--device", "/dev/zel1",
                             "--device", "/dev/zel2", "--device", "/dev/zel3"});
    const auto run = zel_testing::run_process(argv, isolated_env(), kCheckVariables);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.output;
    for (const std::string& text : c.shows) {
      EXPECT_NE(run.output.find(text), std::string::npos) << c.what << ": " << text << "\n" << run.output;
    }
    for (const char* node : {"/dev/zel0", "/dev/zel1", "/dev/zel2", "/dev/zel3"}) {
      EXPECT_NE(node_section(run.output, node).find(kNothingLeft), std::string::npos)
          << c.what << ": " << node << "\n" << run.output;
    }
  }
}

// One signal stops every lane in the middle of its load: each releases its device through its
// ordinary paths, says where it was, and the run exits with 128 + the signal.
TEST_F(GoldenRuns, OneSignalStopsEveryLane) {
  auto env = isolated_env();
  // Real time: in the simulator's virtual time the stalled waits would end before the signal.
  env["ZEL_SIM_TIME"] = "real";
  const std::string json_path = (dir_ / "interrupted.json").string();
  const std::string sim_report_path = (dir_ / "sim-report.txt").string();
  env["LD_PRELOAD"] = kSimLibrary;
  env["ZEL_SIM_NODE"] = "/dev/zel0:/dev/zel1:/dev/zel2";
  env["ZEL_SIM_REPORT"] = sim_report_path;
  env["ZEL_SIM_FAULTS"] = "batch-never-cleared=0";  // every node stalls in its first batch
  Child child({kSmoke, "--include-ignored", "packaged_host_call_runs", "--progress", "--report=json:" + json_path,
               "--device", "/dev/zel0", "--device", "/dev/zel1", "--device", "/dev/zel2"},
              env);
  for (const char* device : {"/dev/zel0", "/dev/zel1", "/dev/zel2"}) {
    ASSERT_TRUE(child.wait_for_stderr(fmt::format("progress: packaged_host_call_runs on {}: load, batch 1 of 2", device)))
        << child.err();
  }
  child.signal(SIGINT);
  EXPECT_EQ(child.finish(), 130) << child.out() << child.err();
  for (const char* device : {"/dev/zel0", "/dev/zel1", "/dev/zel2"}) {
    EXPECT_NE(child.out().find(fmt::format("packaged_host_call_runs on {}: interrupted by SIGINT during load, batch 1 "
                                           "of 2, ",
                                           device)),
              std::string::npos)
        << child.out();
  }
  EXPECT_NE(child.out().find("hardware_smoke: interrupted (exit 130): interrupted by SIGINT\n"), std::string::npos)
      << child.out();
  std::ifstream report_file(sim_report_path);
  const std::string sim_report{std::istreambuf_iterator<char>(report_file), std::istreambuf_iterator<char>()};
  for (const char* device : {"/dev/zel0", "/dev/zel1", "/dev/zel2"}) {
    EXPECT_NE(node_section(sim_report, device).find(kNothingLeft), std::string::npos) << device << "\n" << sim_report;
  }
  std::ifstream json_file(json_path);
  const auto report = nlohmann::json::parse(json_file);
  EXPECT_EQ(report["schema_version"], 2);
  EXPECT_EQ(report["outcome"], "interrupted");
  for (const auto& device : report["devices"]) {
    EXPECT_EQ(device["outcome"], "interrupted") << report.dump(2);
    EXPECT_EQ(device["checks"][0]["status"], "interrupted") << report.dump(2);
  }
}

// On a terminal the progress line shows every lane side by side, each with its device.
TEST_F(GoldenRuns, ProgressLineOnATerminalShowsEveryLane) {
  const auto run = zel_testing::run_on_terminal({kSim, "run", "--nodes", "2", "--", kSmoke,
                                                 "--include-ignored", "--device", "/dev/zel0", "--device", "/dev/zel1"},
                                                isolated_env(), kCheckVariables);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("\r\x1b[K/dev/zel0: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" | /dev/zel1: "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("progress:"), std::string::npos) << run.output;
}

// --all-devices under the simulator's four nodes finds exactly those four, in numeric order; a host
// expected to carry five is one short, which fails the run and says which four were found.
TEST_F(GoldenRuns, AllDevicesFindsTheFourSimulatedNodes) {
  struct Case {
    const char* expect;
    int exit_code;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {"4", 0,
       {"[==========] 8 checks selected on 4 devices: 8 passed, 0 failed", "hardware_smoke: passed (exit 0)\n"}},
      {"5", 1,
       {"[==========] 8 checks selected on 4 devices: 8 passed, 0 failed",
        "hardware_smoke: 4 devices found, 5 expected: /dev/zel0, /dev/zel1, /dev/zel2, /dev/zel3\n",
        "hardware_smoke: failed (exit 1): 4 devices found, 5 expected\n"}},
  };
  for (const Case& c : cases) {
    const std::string json_path = (dir_ / "report.json").string();
    const auto run = zel_testing::run_process({kSim, "run", "--nodes", "4", "--", kSmoke,
                                               "--include-ignored", "--all-devices", "--expect-devices", c.expect,
                                               "--report=json:" + json_path},
                                              isolated_env(), kCheckVariables);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.expect << "\n" << run.output;
    for (const std::string& text : c.shows) {
      EXPECT_NE(run.output.find(text), std::string::npos) << c.expect << ": " << text << "\n" << run.output;
    }
    std::ifstream json_file(json_path);
    const auto report = nlohmann::json::parse(json_file);
    ASSERT_EQ(report["devices"].size(), 4u) << report.dump(2);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(report["devices"][i]["device"], fmt::format("/dev/zel{}", i));
      EXPECT_EQ(report["devices"][i]["outcome"], "passed");
      EXPECT_NE(node_section(run.output, fmt::format("/dev/zel{}", i)).find(kNothingLeft), std::string::npos)
          << run.output;
    }
  }
}

}  // namespace
