// The real hardware_smoke under `zel-sim run` against a device that another program holds: each
// check is refused at once as undetermined, names the device, and leaves the device untouched.
// The other program is this test itself, holding the simulated node through the driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zel_driver/device.h>
#include <zel_sim/sim.h>
#include <zel_testing/demo.h>
#include <zel_testing/process.h>

namespace {

namespace fs = std::filesystem;

const std::string kSmoke = HARDWARE_SMOKE_PATH;
const std::string kSim = ZEL_SIM_PATH;

// Every variable the checks read, so that the caller's environment cannot leak into a run.
const std::vector<std::string> kCheckVariables = {
    "ZEL_DEVICE",      "ZEL_CONFIG",         "ZEL_SMOKE_PACKAGE", "ZEL_BOOTLOADER", "ZEL_SMOKE_CALL",
    "ZEL_SMOKE_INPUT", "ZEL_SMOKE_EXPECTED", "ZEL_LOG",           "ZEL_SIM_FAULTS", "GTEST_FILTER"};

constexpr const char* kInUse =
    R"(bring-up failed: device /dev/zel0 is in use by another program: Driver(Io { operation: "lock ZEL device", )"
    R"(source: Os { code: 11, message: "Resource temporarily unavailable" } }))";
constexpr const char* kNothingLeft =
    "zel-sim: left open: 0 device descriptors, 0 configuration BAR mappings, 0 attached host buffers";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DeviceInUse : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("zel-device-lock-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "locks");
    // The node's lock is shared with the programs this test starts, and with nobody else.
    ::setenv("ZEL_SIM_LOCK_DIR", (dir_ / "locks").c_str(), 1);
    auto demo = zel_testing::write_demo_set(dir_ / "demo");
    ASSERT_TRUE(demo.has_value()) << demo.error();
    env_.insert(demo->begin(), demo->end());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // zel-sim run -- hardware_smoke --include-ignored CHECK, with the driver's events on stderr.
  zel_testing::ProcessResult smoke(const std::string& check) {
    auto env = env_;
    env["ZEL_LOG"] = "info";
    return zel_testing::run_process({kSim, "run", "--", kSmoke, "--include-ignored", check}, env, kCheckVariables);
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(DeviceInUse, EachCheckIsUndeterminedAndTouchesNothing) {
  for (const std::string check : {"device_initializes", "packaged_host_call_runs"}) {
    SCOPED_TRACE(check);
    zel_sim::reset();
    std::optional<zel_driver::Device> holder;
    auto opened = zel_driver::Device::open(zel_sim::default_node);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    holder = std::move(*opened);

    const auto refused = smoke(check);
    EXPECT_EQ(refused.exit_code, 2) << refused.output;
    EXPECT_NE(refused.output.find(check + ": " + kInUse), std::string::npos) << refused.output;
    // The refused program's own report: it held nothing at exit and broke no rule of the device.
    EXPECT_NE(refused.output.find(kNothingLeft), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("zel-sim: protocol: "), std::string::npos) << refused.output;
    // It stopped at the lock: the device was never attached.
    EXPECT_NE(refused.output.find("opening ZEL device"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("ZEL device attached"), std::string::npos) << refused.output;

    // Once the holder lets go, the same run passes.
    holder.reset();
    const auto freed = smoke(check);
    EXPECT_EQ(freed.exit_code, 0) << freed.output;
  }
}

// A lane takes its device once for all its checks: one open, one attach, and the device never
// free for another program between the two checks.
TEST_F(DeviceInUse, ALaneHoldsItsDeviceForAllItsChecks) {
  zel_sim::reset();
  auto env = env_;
  env["ZEL_LOG"] = "info";
  const auto run = zel_testing::run_process({kSim, "run", "--", kSmoke, "--include-ignored", "--level", "2"}, env,
                                            kCheckVariables);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto count = [&](std::string_view text) {
    std::size_t found = 0;
    for (auto at = run.output.find(text); at != std::string::npos; at = run.output.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("opening ZEL device"), 1u) << run.output;
  EXPECT_EQ(count("ZEL device attached"), 1u) << run.output;
  EXPECT_EQ(run.output.find("zel-sim: protocol: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
}

// A job holding the device is no fault of the host: every report says "busy" where a machine reads
// it, apart from an input that is missing, which stays plainly undetermined.
TEST_F(DeviceInUse, BusyIsToldApartInEveryReport) {
  struct Case {
    const char* name;
    bool drop_configuration;  // ZEL_CONFIG unset: an input fails before the device is reached
    bool busy;
  };
  for (const Case& c : {Case{"device held", false, true}, Case{"input missing", true, false}}) {
    SCOPED_TRACE(c.name);
    zel_sim::reset();
    std::optional<zel_driver::Device> holder = zel_driver::Device::open(zel_sim::default_node).value();
    auto env = env_;
    if (c.drop_configuration) env.erase("ZEL_CONFIG");
    const fs::path json = dir_ / "smoke.json";
    const fs::path junit = dir_ / "smoke.xml";
    const fs::path metrics = dir_ / "smoke.prom";
    const auto run = zel_testing::run_process(
        {kSim, "run", "--", kSmoke, "--include-ignored", "--report", "json:" + json.string(), "--junit", junit.string(),
         "--report", "prometheus:" + metrics.string()},
        env, kCheckVariables);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    const std::string closing = c.busy ? "hardware_smoke: undetermined (exit 2): busy: /dev/zel0 in use by another program"
                                       : "hardware_smoke: undetermined (exit 2): an input could not be used";
    EXPECT_NE(run.output.find(closing), std::string::npos) << run.output;
    // The console's banner tells them apart too, and neither is a failure.
    EXPECT_NE(run.output.find(std::string(c.busy ? "[   BUSY   ]" : "[  UNKNOWN ]") +
                              " hardware_smoke.device_initializes (undetermined, "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[  FAILED  ]"), std::string::npos) << run.output;

    const auto report = nlohmann::json::parse(read_text(json));
    EXPECT_EQ(report["outcome"], "undetermined");
    EXPECT_EQ(report["busy"], c.busy);
    for (const auto& check : report["checks"]) EXPECT_EQ(check["busy"], c.busy) << check.dump();
    const std::string xml = read_text(junit);
    EXPECT_EQ(xml.find(R"(type="busy")") != std::string::npos, c.busy) << xml;
    EXPECT_EQ(xml.find(R"(type="undetermined")") != std::string::npos, !c.busy) << xml;
    const std::string prom = read_text(metrics);
    EXPECT_NE(prom.find(fmt::format("\nzel_smoke_busy {}\n", c.busy ? 1 : 0)), std::string::npos) << prom;
    EXPECT_NE(prom.find(fmt::format("zel_smoke_device_busy{{device=\"/dev/zel0\"}} {}\n", c.busy ? 1 : 0)),
              std::string::npos)
        << prom;
    // Neither run determined anything about the device: the last determined result stands.
    EXPECT_EQ(prom.find("zel_smoke_device_failed{"), std::string::npos) << prom;
    EXPECT_NE(prom.find("zel_smoke_run_incomplete 0\n"), std::string::npos) << prom;

    // The one line a supervisor keeps is the closing line for a busy run, the failure otherwise.
    // Standard output alone: the status line is all a supervisor reads.
    const auto line = zel_testing::run_process(
        {"/bin/sh", "-c", R"(exec "$0" run -- "$1" --include-ignored --status-line=200 2>/dev/null)", kSim, kSmoke}, env,
        kCheckVariables);
    EXPECT_EQ(line.output.starts_with(closing), c.busy) << line.output;
    EXPECT_EQ(line.output.starts_with("device_initializes: "), !c.busy) << line.output;

    holder.reset();
    const auto passed = zel_testing::run_process(
        {kSim, "run", "--", kSmoke, "--include-ignored", "--report", "prometheus:" + metrics.string()}, env_,
        kCheckVariables);
    EXPECT_EQ(passed.exit_code, 0) << passed.output;
    EXPECT_NE(read_text(metrics).find("zel_smoke_device_failed{device=\"/dev/zel0\"} 0\n"),
              std::string::npos);
  }
}

}  // namespace
