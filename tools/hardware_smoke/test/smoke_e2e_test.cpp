// The real hardware_smoke binary, run under `zel-sim run` as an operator would run it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <zel_testing/config_image.h>
#include <zel_testing/process.h>

namespace {

namespace fs = std::filesystem;
using zel_testing::ConfigRecord;
using zel_testing::ProcessResult;

// Paths of the built tools, given by the build.
const std::string kSmoke = HARDWARE_SMOKE_PATH;
const std::string kSim = ZEL_SIM_PATH;

// Every variable the checks read, so that the caller's environment cannot leak into a case.
const std::vector<std::string> kCheckVariables = {
    "ZEL_DEVICE",    "ZEL_CONFIG",      "ZEL_SMOKE_PACKAGE",  "ZEL_BOOTLOADER", "ZEL_SMOKE_CALL",
    "ZEL_SMOKE_INPUT", "ZEL_SMOKE_EXPECTED", "ZEL_LOG", "ZEL_SIM_FAULTS"};

constexpr const char* kNothingLeft =
    "left open: 0 device descriptors, 0 configuration BAR mappings, 0 attached host buffers";

class SmokeUnderSim : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zel-smoke-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  std::string configuration(std::vector<ConfigRecord> records) {
    return write_file("device.zelcfg", zel_testing::config_image(records));
  }

  // zel-sim run [faults] -- hardware_smoke ARGS, with exactly the environment `env`.
  ProcessResult smoke(std::vector<std::string> args, std::map<std::string, std::string> env,
                      std::vector<std::string> faults = {}) {
    std::vector<std::string> argv = {kSim, "run"};
    for (const auto& fault : faults) {
      argv.push_back("--fault");
      argv.push_back(fault);
    }
    argv.push_back("--");
    argv.push_back(kSmoke);
    argv.insert(argv.end(), args.begin(), args.end());
    return zel_testing::run_process(argv, env, kCheckVariables);
  }

  // The check failed, showing `shows`; with the device used and fully released, or never opened.
  static void expect_failure(const ProcessResult& run, const std::string& check,
                             const std::string& shows, bool device_used, const char* name) {
    EXPECT_NE(run.exit_code, 0) << name << "\n" << run.output;
    EXPECT_NE(run.output.find(shows), std::string::npos) << name << "\n" << run.output;
    EXPECT_NE(run.output.find("[  FAILED  ] hardware_smoke." + check), std::string::npos) << name;
    const char* released = device_used ? kNothingLeft : "the simulated device was not used";
    EXPECT_NE(run.output.find(released), std::string::npos) << name << "\n" << run.output;
  }

  fs::path dir_;
};

TEST_F(SmokeUnderSim, ChecksAreSkippedWithTheirReasonsUnlessAskedFor) {
  const auto run = smoke({}, {{"ZEL_CONFIG", configuration({})}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("ignored: requires an attached ZEL\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ignored: requires an attached ZEL and a known-good package"),
            std::string::npos);
  EXPECT_NE(run.output.find("[  SKIPPED ] 2 tests"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("the simulated device was not used"), std::string::npos) << run.output;

  const auto list = zel_testing::run_process({kSmoke, "--list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.output,
            "device_initializes: ignored, requires an attached ZEL\n"
            "packaged_host_call_runs: ignored, requires an attached ZEL and a known-good package\n");
}

TEST_F(SmokeUnderSim, DeviceInitializesPassesAndReleasesEverything) {
  const std::string report = (dir_ / "report.xml").string();
  const auto run = smoke({"--include-ignored", "device_initializes", "--gtest_output=xml:" + report},
                         {{"ZEL_CONFIG", configuration({{0x1000, 1}, {0x302C, 5}, {0x3030, 6}, {0x3044, 0x800}})}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[       OK ] hardware_smoke.device_initializes"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("protocol"), std::string::npos) << run.output;
  std::ifstream xml(report);
  const std::string junit((std::istreambuf_iterator<char>(xml)), std::istreambuf_iterator<char>());
  EXPECT_NE(junit.find(R"(name="device_initializes")"), std::string::npos) << junit;
}

TEST_F(SmokeUnderSim, DiagnosticEventsOnRequest) {
  const auto run = smoke({"--include-ignored", "device_initializes"},
                         {{"ZEL_CONFIG", configuration({{0x302C, 5}})}, {"ZEL_LOG", "debug"}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("INFO zel_driver: opening ZEL device path=/dev/zel0"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(
                "DEBUG zel_driver: discarded captured HSP protocol writes skipped_host_sync_writes=1"),
            std::string::npos)
      << run.output;
}

TEST_F(SmokeUnderSim, BringUpFailuresAreReportedWithTheirExactTexts) {
  std::vector<std::uint8_t> eleven(11, 0);
  const std::string short_image = write_file("short.zelcfg", eleven);
  const std::string good = configuration({{0x1000, 1}});
  const std::string unaligned = write_file(
      "unaligned.zelcfg", zel_testing::config_image(std::vector<ConfigRecord>{{0x1000, 1}, {0x1002, 2}}));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> faults;
    const char* shows;
    bool device_used;
  };
  const Case cases[] = {
      {"no ZEL_CONFIG", {}, {}, "ZEL_CONFIG must be set for hardware smoke tests", false},
      {"unreadable configuration", {{"ZEL_CONFIG", (dir_ / "missing.zelcfg").string()}}, {},
       "No such file or directory (os error 2)", false},
      {"missing device node", {{"ZEL_CONFIG", good}, {"ZEL_DEVICE", (dir_ / "zel9").string()}}, {},
       R"(Driver(Io { operation: "open ZEL device", source: Os { code: 2, )", false},
      {"11-byte configuration", {{"ZEL_CONFIG", short_image}}, {},
       R"(Driver(Invalid("bad configuration image")))", true},
      {"unaligned record", {{"ZEL_CONFIG", unaligned}}, {},
       R"(Driver(Invalid("configuration offset 0x1002")))", true},
      {"ICU answers another word", {{"ZEL_CONFIG", good}}, {"icu-response=0x40790000"},
       R"(Driver(Invalid("unexpected ICU reset response")))", true},
      {"set-ID request fails", {{"ZEL_CONFIG", good}}, {"request=0xc008ed0e:errno=EIO"},
       R"(Driver(Io { operation: "set ZEL ID", source: Os { code: 5, )", true},
      {"notify-reset request returns 1", {{"ZEL_CONFIG", good}}, {"request=0x4004ed2d:result=1"},
       R"(Driver(Io { operation: "notify reset", )", true},
      {"BAR mapping fails", {{"ZEL_CONFIG", good}}, {"map-error=ENOMEM"},
       R"(Driver(Io { operation: "map configuration BAR", )", true},
  };
  for (const Case& c : cases) {
    expect_failure(smoke({"--include-ignored", "device_initializes"}, c.env, c.faults),
                   "device_initializes", c.shows, c.device_used, c.name);
  }
}

// The demo set `zel-sim demo` writes, and the environment that runs it.
class PackagedCallUnderSim : public SmokeUnderSim {
 protected:
  void SetUp() override {
    SmokeUnderSim::SetUp();
    const auto demo = zel_testing::run_process({kSim, "demo", dir_.string()});
    ASSERT_EQ(demo.exit_code, 0) << demo.output;
    std::istringstream lines(demo.output);
    for (std::string line; std::getline(lines, line);) {
      // export NAME='value'
      const auto eq = line.find('=');
      ASSERT_TRUE(line.starts_with("export ") && eq != std::string::npos) << line;
      env_[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
    }
    ASSERT_TRUE(env_.contains("ZEL_SMOKE_PACKAGE")) << demo.output;
  }

  ProcessResult run_call(std::map<std::string, std::string> changes,
                         std::vector<std::string> removed = {}) {
    auto env = env_;
    for (const auto& name : removed) env.erase(name);
    for (const auto& [name, value] : changes) env[name] = value;
    return smoke({"--include-ignored", "packaged_host_call_runs"}, env);
  }

  std::vector<std::uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::map<std::string, std::string> env_;
};

TEST_F(PackagedCallUnderSim, BothChecksPassOnTheDemoSet) {
  const auto run = smoke({"--include-ignored"}, env_);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 2 tests."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("protocol"), std::string::npos) << run.output;

  // Without ZEL_SMOKE_CALL the call named "graph" runs; without ZEL_SMOKE_EXPECTED nothing is compared.
  const auto default_call = run_call({}, {"ZEL_SMOKE_CALL"});
  EXPECT_EQ(default_call.exit_code, 0) << default_call.output;
  const auto uncompared = run_call({}, {"ZEL_SMOKE_EXPECTED"});
  EXPECT_EQ(uncompared.exit_code, 0) << uncompared.output;
}

// A host that passes its own checks while leaving buffers behind fails the run: a failing
// single-detach request leaves the session's pages attached when they are unmapped.
TEST_F(PackagedCallUnderSim, ARunThatPassesButLeavesBuffersAttachedFailsStrictly) {
  const std::vector<std::string> detach_fails = {"request=0xc008ed0c:errno=EIO"};
  const auto strict = smoke({"--include-ignored", "packaged_host_call_runs"}, env_, detach_fails);
  EXPECT_EQ(strict.exit_code, 3) << strict.output;
  EXPECT_NE(strict.output.find("[  PASSED  ] 1 test."), std::string::npos) << strict.output;
  EXPECT_NE(strict.output.find("unmapped while attached"), std::string::npos) << strict.output;
  EXPECT_NE(strict.output.find("exited 0, but the report holds"), std::string::npos) << strict.output;

  const auto lenient = zel_testing::run_process(
      {kSim, "run", "--lenient", "--fault", detach_fails[0], "--", kSmoke, "--include-ignored",
       "packaged_host_call_runs"},
      env_, kCheckVariables);
  EXPECT_EQ(lenient.exit_code, 0) << lenient.output;
  EXPECT_NE(lenient.output.find("exiting 0 (--lenient)"), std::string::npos) << lenient.output;
}

TEST_F(PackagedCallUnderSim, OutputThatDiffersInOneByteFailsTheComparison) {
  auto expected = read(env_["ZEL_SMOKE_EXPECTED"]);
  ASSERT_GT(expected.size(), 100u);
  expected[100] ^= 0x01;
  const auto run = run_call({{"ZEL_SMOKE_EXPECTED", write_file("wrong.expected", expected)}});
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(fmt::format("output:   {} bytes [", expected.size())), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(fmt::format("expected: {} bytes [", expected.size())), std::string::npos);
  EXPECT_NE(run.output.find("first difference at offset 100 (0x64)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
}

TEST_F(PackagedCallUnderSim, FailuresAreReportedWithTheirExactTexts) {
  auto input = read(env_["ZEL_SMOKE_INPUT"]);
  const std::size_t input_size = input.size();
  input.pop_back();
  const std::string short_input = write_file("short.input", input);
  auto package = read(env_["ZEL_SMOKE_PACKAGE"]);
  package.resize(package.size() / 2);
  const std::string truncated_package = write_file("truncated.zelpkg", package);

  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::vector<std::string> removed;
    std::string shows;
    bool device_used;
  };
  const Case cases[] = {
      {"unknown call", {{"ZEL_SMOKE_CALL", "nope"}}, {},
       R"(host call nope failed: Invalid("unknown host call nope"))", true},
      {"input one byte short", {{"ZEL_SMOKE_INPUT", short_input}}, {},
       fmt::format(R"(Invalid("graph expects {} bytes"))", input_size), true},
      {"package that does not decode", {{"ZEL_SMOKE_PACKAGE", truncated_package}}, {},
       "Capnp(CapnpError", false},
      {"no package", {}, {"ZEL_SMOKE_PACKAGE"},
       "ZEL_SMOKE_PACKAGE must be set for hardware smoke tests", false},
      {"no bootloader", {}, {"ZEL_BOOTLOADER"},
       "ZEL_BOOTLOADER must be set for hardware smoke tests", false},
      {"unreadable input", {{"ZEL_SMOKE_INPUT", (dir_ / "missing.input").string()}}, {},
       "No such file or directory (os error 2)", false},
      {"expected output file missing", {{"ZEL_SMOKE_EXPECTED", (dir_ / "missing.expected").string()}},
       {}, "cannot read expected output", true},
  };
  for (const Case& c : cases) {
    expect_failure(run_call(c.changes, c.removed), "packaged_host_call_runs", c.shows,
                   c.device_used, c.name);
  }
}

TEST_F(PackagedCallUnderSim, ABufferTheDeviceCannotBeDetachedFromFailsTheCheckAndStaysMapped) {
  struct Case {
    const char* name;
    // The first detach request is the load's transport (index 0), then come the session's
    // pages, last attached (index 4 in the demo set) first.
    std::string fault;
    std::string shows;
  };
  const Case cases[] = {
      {"the load's transport", "request=0xc008ed0c:errno=EIO",
       R"(application load failed: Driver(Io { operation: "detach host buffer", buffer_index: 0, source: Os { code: 5, )"},
      {"the session's last attached page", "request=0xc008ed0c:errno=EIO:from=1",
       R"(host exchange session release failed: Io { operation: "detach host buffer", buffer_index: 4, source: Os { code: 5, )"},
      {"a detach that returns 2", "request=0xc008ed0c:result=2:from=1",
       R"(host exchange session release failed: Io { operation: "detach host buffer", buffer_index: 4, source: Returned { value: 2 } })"},
  };
  for (const Case& c : cases) {
    const auto run = smoke({"--include-ignored", "packaged_host_call_runs"}, env_, {c.fault});
    expect_failure(run, "packaged_host_call_runs", c.shows, true, c.name);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    // The device keeps what it was not detached from; none of it was unmapped under it.
    EXPECT_NE(run.output.find("device closed with host buffers attached"), std::string::npos)
        << c.name << "\n" << run.output;
    EXPECT_EQ(run.output.find("unmapped while attached"), std::string::npos) << c.name << "\n" << run.output;
  }
}

}  // namespace
