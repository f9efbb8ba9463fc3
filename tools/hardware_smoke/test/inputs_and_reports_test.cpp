// hardware_smoke on a fleet: hostile input files are refused before the device is opened, report
// files are replaced whole and never through a link, the JUnit report tells the outcomes apart,
// and copies of one signal count once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <zel_testing/config_image.h>
#include <zel_testing/elf_builder.h>

#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loadable segment of `size` bytes of `fill` at `address`.
zel_testing::ElfSegment load_segment(std::uint64_t address, std::size_t size, std::uint8_t fill) {
  zel_testing::ElfSegment segment;
  segment.vaddr = address;
  segment.data.assign(size, fill);
  return segment;
}

// Whether `signal` is still waiting to be taken by the process `pid` (its shared pending set).
bool signal_pending(pid_t pid, int signal) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
  }
  return false;  // gone
}

// Every input the packaged check reads, given as something that is not a usable regular file: a
// device that never ends, a FIFO nobody writes to, a directory, a sparse file of 2 GiB. Each is
// refused at once with the path and a plain reason, and the device is never opened.
TEST_F(PackagedCallUnderSim, HostileInputFilesAreRefusedBeforeTheDeviceIsOpened) {
  const std::string fifo = (dir_ / "no-writer.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = (dir_ / "a-directory").string();
  fs::create_directories(directory);
  const std::string sparse = write_file("sparse.bin", {});
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{2} << 30), 0);

  const std::map<std::string, std::string> inputs = {{"ZEL_SMOKE_PACKAGE", "package"},
                                                     {"ZEL_BOOTLOADER", "bootloader"},
                                                     {"ZEL_CONFIG", "configuration image"},
                                                     {"ZEL_SMOKE_INPUT", "call input"},
                                                     {"ZEL_SMOKE_EXPECTED", "expected output"}};
  struct Kind {
    std::string path;
    std::string reason;
  };
  const Kind kinds[] = {
      {"/dev/zero", "not a regular file (a character device)"},
      {fifo, "not a regular file (a FIFO)"},
      {directory, "not a regular file (a directory)"},
      {sparse, "2147483648 bytes, over the "},
  };
  for (const auto& [variable, what] : inputs) {
    for (const Kind& kind : kinds) {
      const std::string name = variable + " = " + kind.path;
      expect_failure(run_call({{variable, kind.path}}), "packaged_host_call_runs",
                     fmt::format("cannot read {} {}: {}", what, kind.path, kind.reason), false, 2, name.c_str());
    }
  }
  // The fixed limits are named in the line.
  for (const auto& [variable, limit] : {std::pair<std::string, std::string>{"ZEL_CONFIG", "configuration image limit of 16777216 bytes"},
                                        {"ZEL_BOOTLOADER", "bootloader limit of 16777216 bytes"},
                                        {"ZEL_SMOKE_PACKAGE", "package limit of 1610612736 bytes"}}) {
    const auto run = run_call({{variable, sparse}});
    EXPECT_NE(run.output.find("2147483648 bytes, over the " + limit), std::string::npos) << variable << "\n" << run.output;
  }
}

// A bootloader file the loader cannot use is a fault of the inputs, found by the loader's own
// image extraction before the device is opened, with the loader's exact error.
TEST_F(PackagedCallUnderSim, BootloadersTheLoaderCannotUseAreRefusedBeforeTheDeviceIsOpened) {
  using zel_testing::ElfSegment;
  constexpr std::uint64_t at = zel_testing::bootloader_address;
  struct Case {
    const char* name;
    std::vector<ElfSegment> segments;
    std::string error;
  };
  const Case cases[] = {
      {"load segment at another address", {load_segment(0x4D000, 512, 1)},
       "missing bootloader segment"},
      {"two load segments at 0x4C000", {load_segment(at, 512, 1), load_segment(at, 512, 2)},
       "multiple bootloader load segments"},
      {"more than 4096 bytes", {load_segment(at, 4097, 1)}, "bootloader exceeds descriptor area"},
  };
  for (const Case& c : cases) {
    const std::string path = write_file("bad.elf", zel_testing::build_elf(c.segments));
    expect_failure(run_call({{"ZEL_BOOTLOADER", path}}), "packaged_host_call_runs",
                   fmt::format(R"(bootloader check failed: bootloader {}: invalid device data: {}: Driver(Invalid("{}")))",
                               path, c.error, c.error),
                   false, 2, c.name);
  }
}

// A newcomer without a single input learns in one run all that the checks need, each input with
// what it is and where the demo set has one, and the commands that write the demo set and run the
// checks on it, which work as printed.
TEST_F(PackagedCallUnderSim, EveryMissingInputIsReportedInOneRunWithWhereToGetOne) {
  const std::string json_path = (dir_ / "report.json").string();
  const auto run = smoke({"--include-ignored", "--report=json:" + json_path}, {});
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_NE(run.output.find("the simulated device was not used"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("packaged_host_call_runs: 4 inputs missing or unusable: ZEL_CONFIG, ZEL_SMOKE_PACKAGE, "
                            "ZEL_BOOTLOADER, ZEL_SMOKE_INPUT\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("packaged_host_call_runs: ZEL_SMOKE_INPUT is unset: whether host call graph takes input "
                            "is known only from a package that can be used\n"),
            std::string::npos)
      << run.output;
  // Each input's line, then what it is and the file of the demo set that the demo names for it.
  for (const std::string check : {"device_initializes", "packaged_host_call_runs"}) {
    for (const std::string variable : {"ZEL_CONFIG", "ZEL_SMOKE_PACKAGE", "ZEL_BOOTLOADER", "ZEL_SMOKE_INPUT"}) {
      if (check == "device_initializes" && variable != "ZEL_CONFIG") continue;
      const std::string demo_file = fs::path(env_[variable]).filename().string();
      const auto line = run.output.find(fmt::format("{}: {} ", check, variable));
      ASSERT_NE(line, std::string::npos) << check << " " << variable << "\n" << run.output;
      const auto guide = run.output.find(fmt::format("\n  {} names ", variable), line);
      const auto guide_end = run.output.find('\n', guide + 1);
      ASSERT_NE(guide, std::string::npos) << check << " " << variable << "\n" << run.output;
      EXPECT_NE(run.output.substr(guide, guide_end - guide).find("`zel-sim demo DIR` writes "), std::string::npos)
          << run.output;
      EXPECT_TRUE(run.output.substr(guide, guide_end - guide).ends_with(" DIR/" + demo_file)) << run.output;
    }
  }

  EXPECT_NE(run.output.find("[  UNKNOWN ] hardware_smoke.packaged_host_call_runs (undetermined, "), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("[  FAILED  ]"), std::string::npos) << run.output;

  // The report's summary holds the same lines; its first line is the one a status line shows.
  std::ifstream json_file(json_path);
  const auto report = nlohmann::json::parse(json_file);
  const std::string summary = report["checks"][1]["error"]["summary"];
  EXPECT_TRUE(summary.starts_with("4 inputs missing or unusable: ZEL_CONFIG, ZEL_SMOKE_PACKAGE, ZEL_BOOTLOADER, "
                                  "ZEL_SMOKE_INPUT\nZEL_CONFIG must be set for hardware smoke tests\n  ZEL_CONFIG names "))
      << summary;
  EXPECT_EQ(report["checks"][1]["status"], "undetermined");

  // The commands printed for a first try, with the demo set written into the test's folder.
  const std::string prefix = "  for a first try on the simulated device: ";
  const auto at = run.output.find(prefix);
  ASSERT_NE(at, std::string::npos) << run.output;
  std::string recipe = run.output.substr(at + prefix.size(), run.output.find('\n', at) - at - prefix.size());
  const std::string demo_dir = (dir_ / "first-try").string();
  const std::string shown_dir = "/tmp/zel-demo";
  for (auto place = recipe.find(shown_dir); place != std::string::npos; place = recipe.find(shown_dir)) {
    recipe.replace(place, shown_dir.size(), demo_dir);
  }
  const std::string tools = fs::path(kSim).parent_path().string() + ":" + fs::path(kSmoke).parent_path().string();
  const auto tried = zel_testing::run_process({"/bin/bash", "-c", recipe},
                                              {{"PATH", tools + ":" + std::getenv("PATH")}}, kCheckVariables);
  EXPECT_EQ(tried.exit_code, 0) << recipe << "\n" << tried.output;
  EXPECT_NE(tried.output.find("hardware_smoke: passed (exit 0)"), std::string::npos) << tried.output;
}

// Inputs that are there but wrong, in every variable at once: one run names each of them, in the
// order of their variables, and the device is never opened.
TEST_F(PackagedCallUnderSim, EveryUnusableInputIsReportedInOneRun) {
  std::vector<std::uint8_t> long_bytes = zel_testing::config_image(std::vector<ConfigRecord>{{0x1000, 1}});
  long_bytes.push_back(0);
  const std::string long_image = write_file("long.zelcfg", long_bytes);
  const std::string missing = (dir_ / "missing").string();
  const std::string calls_dir = (dir_ / "calls").string();
  fs::create_directories(calls_dir);
  write_file("calls/stream.input", std::vector<std::uint8_t>(10, 1));
  const auto run = run_call({{"ZEL_CONFIG", long_image},
                             {"ZEL_BOOTLOADER", missing + ".elf"},
                             {"ZEL_SMOKE_CALL", "nope"},
                             {"ZEL_SMOKE_EXPECTED", missing + ".expected"},
                             {"ZEL_SMOKE_CALLS", "stream, other"},
                             {"ZEL_SMOKE_CALLS_DIR", calls_dir}});
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_NE(run.output.find("the simulated device was not used"), std::string::npos) << run.output;
  const std::string lines[] = {
      "packaged_host_call_runs: 5 inputs missing or unusable: ZEL_CONFIG, ZEL_BOOTLOADER, ZEL_SMOKE_CALL, "
      "ZEL_SMOKE_EXPECTED, ZEL_SMOKE_CALLS\n",
      "packaged_host_call_runs: configuration check failed: configuration image " + long_image +
          ": invalid device data: bad configuration image size: ",
      "packaged_host_call_runs: cannot read bootloader " + missing + ".elf: No such file or directory (os error 2)\n",
      "packaged_host_call_runs: input check failed: host call nope: invalid device data: unknown host call nope: ",
      "packaged_host_call_runs: cannot read expected output " + missing + ".expected: No such file or directory",
      "packaged_host_call_runs: input check failed: call input " + calls_dir +
          "/stream.input: 10 bytes, but host call stream takes exactly 256 bytes",
      "packaged_host_call_runs: cannot read expected output " + calls_dir + "/stream.expected: No such file",
      "packaged_host_call_runs: input check failed: host call other: invalid device data: unknown host call other",
  };
  std::size_t from = 0;
  for (const std::string& line : lines) {
    const auto at = run.output.find(line, from);
    EXPECT_NE(at, std::string::npos) << line << "\n" << run.output;
    if (at != std::string::npos) from = at;
  }
}

// A link planted at a report's path is refused before the run, never followed nor replaced: what
// it pointed at is untouched, the link stays, and no temporary file is left behind.
TEST_F(SmokeUnderSim, ReportsRefuseALinkAtTheirPathAndNeverWriteThroughIt) {
  const fs::path victim_json = dir_ / "victim.json";
  const fs::path victim_xml = dir_ / "victim.xml";
  write_text("victim.json", "precious json");
  write_text("victim.xml", "precious xml");
  fs::create_directories(dir_ / "reports");
  const fs::path json_path = dir_ / "reports" / "r.json";
  const fs::path junit_path = dir_ / "reports" / "j.xml";
  fs::create_symlink(victim_json, json_path);
  fs::create_symlink(victim_xml, junit_path);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--report=json:" + json_path.string()},
        std::vector<std::string>{"--junit", junit_path.string()}}) {
    std::vector<std::string> command{"--include-ignored", "device_initializes"};
    command.insert(command.end(), args.begin(), args.end());
    const auto run = smoke(command, {{"ZEL_CONFIG", configuration({})}});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find(": not a regular file (a symbolic link)"), std::string::npos) << run.output;
  }
  EXPECT_EQ(read_text(victim_json), "precious json");
  EXPECT_EQ(read_text(victim_xml), "precious xml");
  EXPECT_TRUE(fs::is_symlink(json_path));
  EXPECT_TRUE(fs::is_symlink(junit_path));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "reports")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"j.xml", "r.json"}));
}

// The check made before the run truncates nothing: a run that ends in a usage error after it
// leaves the previous reports as they were; a path holding a FIFO is refused without waiting.
TEST_F(SmokeUnderSim, ThePreRunCheckOfReportPathsChangesNothing) {
  const std::string junit = write_text("old.xml", "previous junit");
  const std::string json = write_text("old.json", "previous json");
  const auto refused =
      smoke({"--include-ignored", "device_initializes", "--junit", junit, "--report=json:" + json},
            {{"ZEL_CONFIG", configuration({})}, {"ZEL_LOG", "loud"}});
  EXPECT_EQ(refused.exit_code, 2) << refused.output;
  EXPECT_EQ(read_text(junit), "previous junit");

  const std::string fifo = (dir_ / "report.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--junit", fifo}, std::vector<std::string>{"--report=json:" + fifo}}) {
    const auto run = smoke(args, {{"ZEL_CONFIG", configuration({})}});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find(fifo + ": not a regular file"), std::string::npos) << run.output;
  }
}

// A dashboard reading the JUnit report tells a broken device (<failure>) from inputs that told
// nothing (<error type="undetermined">) and checks that did not run (<skipped>), with every text
// escaped.
TEST_F(SmokeUnderSim, JUnitTellsFailedUndeterminedAndNotRunApart) {
  const std::string junit = (dir_ / "j.xml").string();
  const std::string odd_path = (dir_ / "a<b>&\"c'\x01.zelcfg").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> faults;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {"failed",
       {"--include-ignored"},
       {{"ZEL_CONFIG", configuration({})}},
       {"icu-response=0x40790000"},
       {R"(tests="1" failures="1" errors="0" skipped="0")", R"(<failure type="failed" message="bring-up failed: )",
        R"(Driver(Invalid(&quot;unexpected ICU reset response&quot;))</failure>)"}},
      {"undetermined",
       {"--include-ignored"},
       {{"ZEL_CONFIG", odd_path}},
       {},
       {R"(tests="1" failures="0" errors="1" skipped="0")",
        R"(<error type="undetermined" message="cannot read configuration image )",
        "a&lt;b&gt;&amp;&quot;c&apos;\\x01.zelcfg: No such file"}},
      {"not run",
       {},
       {{"ZEL_CONFIG", configuration({})}},
       {},
       {R"(tests="1" failures="0" errors="0" skipped="1")", R"(<skipped message="ignored: requires an attached ZEL"/>)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"device_initializes", "--junit", junit});
    const auto run = smoke(args, c.env, c.faults);
    const std::string xml = read_text(junit);
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << c.name << "\n" << xml;
    EXPECT_NE(xml.find("<testsuite name=\"hardware_smoke\""), std::string::npos) << c.name << "\n" << xml;
    EXPECT_NE(xml.find(" hostname=\""), std::string::npos) << c.name << "\n" << xml;
    for (const std::string& shows : c.shows) {
      EXPECT_NE(xml.find(shows), std::string::npos) << c.name << ": " << shows << "\n" << xml;
    }
    EXPECT_EQ(xml.find('\x01'), std::string::npos) << c.name;
  }
}

// `timeout` and a terminal's process group deliver the same signal more than once: the copies
// are one interruption, which ends the stalled load through the release paths and is written as
// such in the JUnit report. A separate signal ends the process at once.
TEST_F(PackagedCallUnderSim, CopiesOfOneSignalCountOnceAndAnotherSignalExitsAtOnce) {
  const std::string junit = (dir_ / "interrupted.xml").string();
  auto env = env_;
  env["ZEL_SIM_TIME"] = "real";  // in virtual time the stalled wait would end before the signal
  {
    auto child = start_smoke({"--include-ignored", "packaged_host_call_runs", "--progress", "--junit", junit}, env,
                             "batch-never-cleared=0");
    ASSERT_TRUE(child->wait_for_stderr("progress: packaged_host_call_runs: load, batch 1 of 2")) << child->err();
    // The copy arrives once the first has been taken, as the process group's copy does; sent
    // while the first is still pending, the kernel would merge the two.
    child->signal(SIGTERM);
    while (signal_pending(child->pid(), SIGTERM)) ::sched_yield();
    child->signal(SIGTERM);
    EXPECT_EQ(child->finish(), 143) << child->out() << child->err();
    EXPECT_EQ(child->err().find("second signal"), std::string::npos) << child->err();
    EXPECT_NE(child->out().find("hardware_smoke: interrupted (exit 143): interrupted by SIGTERM"), std::string::npos)
        << child->out();
    EXPECT_NE(sim_report().find(kNothingLeft), std::string::npos) << sim_report();
    const std::string xml = read_text(junit);
    EXPECT_NE(xml.find(R"(<error type="interrupted" message="interrupted by SIGTERM during load)"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find(R"(errors="1")"), std::string::npos) << xml;
  }
  {
    // Held stopped while both arrive, so that both are pending when it runs again: whichever of
    // the two the kernel hands over first, the other is a signal of its own and ends the run at
    // once with its own status. (Which one comes first depends on whether the stop took hold
    // before the first signal was taken.)
    auto child = start_smoke({"--include-ignored", "packaged_host_call_runs", "--progress"}, env,
                             "batch-never-cleared=0");
    ASSERT_TRUE(child->wait_for_stderr("progress: packaged_host_call_runs: load, batch 1 of 2")) << child->err();
    child->signal(SIGSTOP);
    child->signal(SIGTERM);
    child->signal(SIGINT);
    child->signal(SIGCONT);
    EXPECT_THAT(child->finish(), testing::AnyOf(128 + SIGINT, 128 + SIGTERM)) << child->out() << child->err();
    EXPECT_NE(child->err().find("hardware_smoke: second signal, exiting at once"), std::string::npos) << child->err();
  }
}

// A report path that is already an input or the device node (by any name: a hard link counts) is
// refused before anything is written, so the input is still whole for the next run.
TEST_F(PackagedCallUnderSim, AReportIsNeverWrittenOverAnInputOrTheDevice) {
  const std::string package = env_["ZEL_SMOKE_PACKAGE"];
  const std::string expected = env_["ZEL_SMOKE_EXPECTED"];
  const std::string package_bytes = read_text(package);
  const std::string expected_bytes = read_text(expected);
  const std::string linked_expected = (dir_ / "expected-link.bin").string();
  fs::create_hard_link(expected, linked_expected);
  const std::string json_twin = write_text("twin.json", "previous");
  const std::string junit_twin = (dir_ / "twin.xml").string();
  fs::create_hard_link(json_twin, junit_twin);
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const Case cases[] = {
      {{"--report=json:" + package}, "the JSON report " + package + " is the same file as ZEL_SMOKE_PACKAGE " + package},
      {{"--report", "prometheus:" + env_["ZEL_CONFIG"]},
       "the Prometheus report " + env_["ZEL_CONFIG"] + " is the same file as ZEL_CONFIG"},
      {{"--junit", linked_expected}, "the JUnit report " + linked_expected + " is the same file as ZEL_SMOKE_EXPECTED"},
      {{"--junit", junit_twin, "--report=json:" + json_twin}, "the JUnit and JSON reports need different files"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--include-ignored"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = smoke(args, env_);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find("hardware_smoke: " + c.refusal), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the simulated device was not used"), std::string::npos) << run.output;
  }
  EXPECT_EQ(read_text(package), package_bytes);
  EXPECT_EQ(read_text(expected), expected_bytes);
  EXPECT_EQ(read_text(json_twin), "previous");
}

}  // namespace
