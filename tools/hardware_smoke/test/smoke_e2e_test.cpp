// The real hardware_smoke binary, run under `zel-sim run` as an operator would run it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <zel_testing/config_image.h>
#include <zel_testing/package_builder.h>
#include <zel_testing/process.h>
#include <zel_version.h>

#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;

// The command line alone: no device is touched by any of these.
TEST_F(SmokeUnderSim, CommandLineIsTheRunnersOwn) {
  // An existing folder given as a report file, for the case that must end in "Is a directory".
  const std::string junit_dir = (dir_ / "reports").string();
  fs::create_directories(junit_dir);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Looked for anywhere in the output, so a case may give just the telling part of a longer
    // message.
    std::string shows;
  };
  // Exit 0 is for help and version alone; the rest are usage errors with exit 2. The case with
  // r.xml and ./r.xml spells one file in two ways, so comparing the paths as plain text would miss
  // the clash. For the status line, 8 lies below the lowest accepted value of 16.
  const Case cases[] = {
      {{"--inclde-ignored"}, 2, "hardware_smoke: unknown option --inclde-ignored\n"},
      {{"-x"}, 2, "unknown option -x"},
      {{"--gtest_bogus"}, 2, "unknown option --gtest_bogus"},
      {{"--gtest_filter=*"}, 2, "unknown option --gtest_filter=*"},
      {{"nope"}, 2, "no check named nope (see --list)"},
      {{"--version"}, 0, fmt::format("hardware_smoke {}\n", zel::version)},
      {{"--help"}, 0, "130  interrupted by SIGINT"},
      {{"-h"}, 0, "Usage: hardware_smoke [OPTION]... [CHECK]..."},
      {{"--report", "yaml"}, 2, "--report takes json, json:FILE or prometheus:FILE, not \"yaml\""},
      {{"--report"}, 2, "--report needs a value"},
      {{"--report=json:" + (dir_ / "no-dir" / "r.json").string()}, 2,
       "cannot write JSON report " + (dir_ / "no-dir" / "r.json").string() + ": No such file or directory"},
      {{"--gtest_output=xml:" + junit_dir}, 2, "cannot write JUnit report " + junit_dir + ": Is a directory"},
      {{"--junit", "/dev/null"}, 2, "cannot write JUnit report /dev/null: not a regular file"},
      {{"--gtest_output=xml:a.xml", "--junit", "b.xml"}, 2, "only one JUnit report can be written (given twice)"},
      {{"--gtest_output=json:a.json"}, 2, "--gtest_output takes xml:FILE"},
      {{"--report", "json", "--report", "json:x"}, 2, "--report given twice"},
      {{"--junit", (dir_ / "r.xml").string(), "--report=json:" + (dir_ / "." / "r.xml").string()}, 2,
       "the JUnit and JSON reports need different files"},
      {{"--report", "prometheus:"}, 2, "--report takes json, json:FILE or prometheus:FILE, not \"prometheus:\""},
      {{"--report", "prometheus:" + (dir_ / "a.prom").string(), "--report=prometheus:" + (dir_ / "b.prom").string()},
       2,
       "--report prometheus given twice"},
      {{"--report=json:" + (dir_ / "r.prom").string(), "--report", "prometheus:" + (dir_ / "r.prom").string()}, 2,
       "the Prometheus report needs a file of its own"},
      {{"--status-line=8"}, 2, "--status-line takes a number of bytes from 16 to 4096, not \"8\""},
      {{"--status-line=80", "--report", "json"}, 2, "--status-line and --report json both want standard output"},
  };
  for (const Case& c : cases) {
    // The binary is started directly, not under the simulator, so these cases have no simulated
    // device to fall back on.
    std::vector<std::string> argv = {kSmoke};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = zel_testing::run_process(argv, {}, kCheckVariables);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << "\n" << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << c.args[0] << "\n" << run.output;
    // GoogleTest prints this marker when a test starts. Its absence shows that the command line
    // was settled before any check began.
    EXPECT_EQ(run.output.find("[ RUN"), std::string::npos) << c.args[0] << "\n" << run.output;
  }
  // A report path in a folder that does not exist is refused, and the folder is not created on the
  // way.
  EXPECT_FALSE(fs::exists(dir_ / "no-dir"));
}

// A usage error is an outcome too: the JSON report asked for says what was wrong.
TEST_F(SmokeUnderSim, UsageErrorsStillGiveTheJsonReportAskedFor) {
  // Used by the one case that sends its report to a file; the others print it on standard output.
  const std::string file = (dir_ / "usage.json").string();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string usage_error;
  };
  // The report option stands after the bad argument in the first case and before it in others, so
  // it has to be honoured even when parsing has already met an error. The third case has a correct
  // command line and a bad environment variable.
  const Case cases[] = {
      {{"--bogus", "--report", "json"}, {}, "unknown option --bogus"},
      {{"--report=json", "nope"}, {}, "no check named nope (see --list)"},
      {{"--report", "json"}, {{"ZEL_LOG", "loud"}}, "ZEL_LOG: unknown log level \"loud\""},
      {{"--report=json:" + file, "-x"}, {}, "unknown option -x"},
  };
  for (const Case& c : cases) {
    // Removes what an earlier round may have left, so an old report cannot pass for a new one.
    // Removing a file that does not exist is no error here.
    fs::remove(file);
    // Started through start_smoke because the two output streams must be told apart: the message
    // belongs on standard error, the document on standard output.
    auto child = start_smoke(c.args, c.env);
    EXPECT_EQ(child->finish(), 2) << c.args[0] << "\n" << child->err();
    EXPECT_NE(child->err().find("hardware_smoke: " + c.usage_error), std::string::npos) << child->err();
    std::string document = child->out();
    // Nothing on standard output means that the report was asked for in a file, so it is read from
    // there.
    if (document.empty()) {
      std::ifstream in(file);
      document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Parsing throws on anything but one valid document, which fails the test, so a stray console
    // line in the output would be noticed too.
    const auto report = nlohmann::json::parse(document);
    EXPECT_EQ(report["outcome"], "undetermined") << c.args[0];
    EXPECT_EQ(report["exit_status"], 2) << c.args[0];
    // The list is present but empty: the run ended before any check was selected.
    EXPECT_TRUE(report["checks"].empty()) << c.args[0];
    // Compared as a prefix, which leaves room for further text after the message.
    EXPECT_TRUE(report["usage_error"].get<std::string>().starts_with(c.usage_error)) << report.dump(2);
  }
}

TEST_F(SmokeUnderSim, ZelSimAnswersHelpAndVersionAndNeverAborts) {
  // A regular file. A path below it cannot be made into a folder, which gives `demo` an error at
  // run time (exit 1) as opposed to a usage error (exit 2).
  const std::string a_file = write_text("plain-file", "x");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string shows;
  };
  // Help and version are asked for both at the top level and after `demo`, where an option could
  // be mistaken for the DIR argument.
  const Case cases[] = {
      {{"-h"}, 0, "zel-sim run [OPTION]... [--] COMMAND [ARGUMENT]...\n"},
      {{"--help"}, 0, "Exit status:\n"},
      {{"--version"}, 0, fmt::format("zel-sim {}\n", zel::version)},
      {{"demo", "--help"}, 0, "Usage: zel-sim demo DIR\n"},
      {{"demo", "-h"}, 0, "Usage: zel-sim demo DIR\n"},
      {{"demo", "--version"}, 0, fmt::format("zel-sim {}\n", zel::version)},
      {{"demo", "-x"}, 2, "zel-sim demo: unknown option"},
      {{"demo"}, 2, "zel-sim demo: needs one DIR"},
      {{"demo", a_file + "/sub"}, 1, "zel-sim demo: "},
      {{"frobnicate"}, 2, "zel-sim: unknown subcommand 'frobnicate'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kSim};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The simulator's program is run by itself, with no `run` subcommand and no program under it.
    const auto run = zel_testing::run_process(argv);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << "\n" << run.output;
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << c.args[0] << "\n" << run.output;
  }
  // A `demo` that took its option for DIR would leave a folder of that name. The relative paths
  // look for it in the test's working directory.
  EXPECT_FALSE(fs::exists("--help"));
  EXPECT_FALSE(fs::exists("-h"));
}

TEST_F(SmokeUnderSim, ARunInWhichNoCheckRanIsNotAPass) {
  // First with no selection, which covers both checks, then with one named. Naming an ignored
  // check is not enough to run it; that takes --include-ignored, which is left out here.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"device_initializes"}}) {
    // A configuration is supplied, so exit 2 cannot be blamed on ZEL_CONFIG being unset.
    const auto run = smoke(args, {{"ZEL_CONFIG", configuration({})}});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    // The line break right after "ZEL" matters: it matches the line of device_initializes and not
    // the longer reason of the other check, which goes on with "and a known-good package".
    EXPECT_NE(run.output.find("ignored: requires an attached ZEL\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("hardware_smoke: undetermined (exit 2): no check ran"), std::string::npos)
        << run.output;
    // The simulator's own report confirms from the device's side that nothing was opened.
    EXPECT_NE(run.output.find("the simulated device was not used"), std::string::npos) << run.output;
  }
  const auto both = smoke({}, {{"ZEL_CONFIG", configuration({})}});
  EXPECT_NE(both.output.find("ignored: requires an attached ZEL and a known-good package"), std::string::npos);
  // The counts must add up to the selection: 2 selected, 2 not run, and zero everywhere else.
  EXPECT_NE(both.output.find("2 checks selected: 0 passed, 0 failed, 0 undetermined, 0 interrupted, 2 not run"),
            std::string::npos)
      << both.output;

  // Listing needs no device, so the binary runs without the simulator. The prefix comparison fixes
  // the order of the two checks, on which the report's checks[0] and checks[1] depend elsewhere.
  const auto list = zel_testing::run_process({kSmoke, "--list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_TRUE(list.output.starts_with(
      "device_initializes: ignored, requires an attached ZEL\n"
      "packaged_host_call_runs: ignored, requires an attached ZEL and a known-good package\n"))
      << list.output;
}

TEST_F(SmokeUnderSim, DeviceInitializesPassesWithReportsFreeOfBuildPaths) {
  const std::string junit = (dir_ / "report.xml").string();
  const std::string json_path = (dir_ / "report.json").string();
  // The JUnit report is requested with GoogleTest's spelling and the JSON report with the runner's
  // own, so one run covers both forms.
  const auto run = smoke({"--include-ignored", "device_initializes", "--gtest_output=xml:" + junit,
                          "--report=json:" + json_path},
                         {{"ZEL_CONFIG", configuration({{0x1000, 1}, {0x302C, 5}, {0x3030, 6}, {0x3044, 0x800}})}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[       OK ] hardware_smoke.device_initializes (passed, "), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("steps: input files read "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(", bring-up "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("hardware_smoke: passed (exit 0)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
  // The simulator reports a host's breach of the device protocol with this word, so a passing run
  // must not contain it.
  EXPECT_EQ(run.output.find("protocol"), std::string::npos) << run.output;
  std::ifstream xml(junit);
  const std::string junit_text((std::istreambuf_iterator<char>(xml)), std::istreambuf_iterator<char>());
  EXPECT_NE(junit_text.find(R"(name="device_initializes")"), std::string::npos) << junit_text;
  // GoogleTest's own XML gives the source file here, with the path it was built from. The report
  // must carry the program's name in its place.
  EXPECT_NE(junit_text.find(R"(file="hardware_smoke")"), std::string::npos) << junit_text;
  EXPECT_FALSE(shows_build_paths(junit_text)) << junit_text;

  std::ifstream json_file(json_path);
  // Parsing the whole file throws if it is cut short or has anything after the document.
  const auto report = nlohmann::json::parse(json_file);
  EXPECT_EQ(report["schema"], "zel-hardware-smoke-report");
  EXPECT_EQ(report["tool"]["version"], std::string(zel::version));
  EXPECT_EQ(report["device"], "/dev/zel0");
  EXPECT_EQ(report["outcome"], "passed");
  EXPECT_EQ(report["exit_status"], 0);
  // The host name depends on the machine running the test, so it is only required to be there.
  EXPECT_FALSE(report["host"].get<std::string>().empty());
  // An assertion, because indexing a constant JSON array past its end is undefined behaviour, and
  // the lines below use element 0.
  ASSERT_EQ(report["checks"].size(), 1u);
  EXPECT_EQ(report["checks"][0]["name"], "device_initializes");
  EXPECT_EQ(report["checks"][0]["status"], "passed");
  // Step 0 is the reading of the input files, as in the console's step line, so bring-up is at
  // index 1.
  EXPECT_EQ(report["checks"][0]["steps"][1]["name"], "bring-up");
  EXPECT_TRUE(report["checks"][0]["steps"][1]["duration_ms"].is_number());
  // The error member is present and null on a pass, so a reader of the report need not test for a
  // missing key.
  EXPECT_TRUE(report["checks"][0]["error"].is_null());
}

TEST_F(SmokeUnderSim, JsonReportOnStandardOutputKeepsTheConsoleOnStandardError) {
  // GoogleTest's own variables change nothing: the runner owns selection and reports.
  auto child = start_smoke({"--include-ignored", "device_initializes", "--report", "json"},
                           {{"ZEL_CONFIG", (dir_ / "missing.zelcfg").string()},
                            {"GTEST_FILTER", "nothing"},
                            {"GTEST_OUTPUT", "xml:" + (dir_ / "no-dir" / "x.xml").string()}});
  // The configuration does not exist, so the check ends undetermined. That gives both streams
  // something to show: an error in the report and a result line on the console. A filter obeyed
  // from the environment would select nothing, and the output path points into a folder that does
  // not exist.
  const int status = child->finish();
  EXPECT_EQ(status, 2) << child->err();
  // The whole of standard output is parsed as one document, so a single console line mixed into it
  // would fail here.
  const auto report = nlohmann::json::parse(child->out());
  EXPECT_EQ(report["outcome"], "undetermined");
  EXPECT_EQ(report["checks"][0]["status"], "undetermined");
  EXPECT_NE(report["checks"][0]["error"]["summary"].get<std::string>().find("cannot read configuration image"),
            std::string::npos);
  // The human-readable result is still printed, on the other stream.
  EXPECT_NE(child->err().find("[  UNKNOWN ] hardware_smoke.device_initializes (undetermined, "), std::string::npos)
      << child->err();
}

TEST_F(SmokeUnderSim, DiagnosticEventsOnRequestWithTimestampsAndDurations) {
  // The only record of this configuration is for offset 0x302C, a register that also takes part in
  // the host's synchronisation. The driver drops the write instead of replaying it, which is the
  // one skipped write counted in the debug event below.
  const auto run = smoke({"--include-ignored", "device_initializes"},
                         {{"ZEL_CONFIG", configuration({{0x302C, 5}})}, {"ZEL_LOG", "debug"}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("INFO zel_driver: opening ZEL device path=/dev/zel0"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(
                "DEBUG zel_driver: discarded captured HSP protocol writes skipped_host_sync_writes=1"),
            std::string::npos)
      << run.output;

  // The same configuration again, now as JSON and at level info. The debug event seen in the first
  // run is therefore one that the level has to hold back.
  const auto json = smoke({"--include-ignored", "device_initializes"},
                          {{"ZEL_CONFIG", configuration({{0x302C, 5}})}, {"ZEL_LOG", "json:info"}});
  EXPECT_EQ(json.exit_code, 0) << json.output;
  std::istringstream lines(json.output);
  int events = 0;
  // Stays false if the completion event never appears, so the last expectation catches a missing
  // event as well as one without a duration.
  bool timed_completion = false;
  for (std::string line; std::getline(lines, line);) {
    // Events and console lines share this output. A line that does not open with a brace is
    // console text and is skipped.
    if (!line.starts_with("{")) continue;
    const auto event = nlohmann::json::parse(line);
    ++events;
    const std::string timestamp = event["timestamp"];
    // A date of 10 characters, a T, a time of 8, a point with six decimals and the closing Z: 10 +
    // 1 + 8 + 7 + 1 = 27. A fixed width keeps the events aligned and sortable as text.
    EXPECT_EQ(timestamp.size(), 27u) << line;
    EXPECT_TRUE(timestamp.ends_with("Z")) << line;
    // Level info must leave out the debug events.
    EXPECT_NE(event["level"], "debug") << line;
    if (event["message"] == "ZEL device initialized") timed_completion = event["duration_ms"].is_number();
  }
  // A lower bound only, so new events can be added without changing the test. It also fails when
  // no line was recognised as an event and the loop body checked nothing.
  EXPECT_GE(events, 3) << json.output;
  EXPECT_TRUE(timed_completion) << json.output;
}

TEST_F(SmokeUnderSim, BringUpFailuresNameTheInputAndKeepTheExactErrorForm) {
  std::vector<std::uint8_t> eleven(11, 0);
  const std::string short_image = write_file("short.zelcfg", eleven);
  const std::string empty_image = write_file("empty.zelcfg", {});
  const std::string good = configuration({{0x1000, 1}});
  // A valid image with one byte appended: its content is right, so only a check of the exact size
  // can refuse it.
  std::vector<std::uint8_t> long_bytes = zel_testing::config_image(std::vector<ConfigRecord>{{0x1000, 1}});
  long_bytes.push_back(0);
  const std::string long_image = write_file("long.zelcfg", long_bytes);
  // The first record is valid and the second has offset 0x1002, which is not a multiple of 4. The
  // check has to go through all the records, not just look at the first.
  const std::string unaligned = write_file(
      "unaligned.zelcfg", zel_testing::config_image(std::vector<ConfigRecord>{{0x1000, 1}, {0x1002, 2}}));
  const std::string missing_node = (dir_ / "zel9").string();
  // A FIFO, because opening one can block until something opens the other end. The run has to find
  // out what the path is and report it, not hang.
  const std::string fifo = (dir_ / "fifo").string();
  // Without the FIFO its case would fail as a missing node, for the wrong reason, so the test
  // stops here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Faults handed to the simulator; empty when the input alone is wrong.
    std::vector<std::string> faults;
    // Either the failure text from its start or, when it begins with ": ", only the tail that
    // carries the exact error.
    std::string shows;
    // Whether the simulator must have seen the device in use. It shows that a bad input was
    // refused before the device was opened.
    bool device_used;
    int exit_code;
  };
  // Exit 2 stands for a mistake in the inputs and exit 1 for a device that failed. The missing
  // device node is the case that separates the two fields: the device was never used, yet the exit
  // status is 1. The byte 0xff cannot occur in valid UTF-8, so appending it spoils an otherwise
  // good value.
  const Case cases[] = {
      {"no ZEL_CONFIG", {}, {}, "ZEL_CONFIG must be set for hardware smoke tests", false, 2},
      {"ZEL_CONFIG not UTF-8", {{"ZEL_CONFIG", good + "\xff"}}, {}, "ZEL_CONFIG is set but not valid UTF-8", false, 2},
      {"ZEL_DEVICE not UTF-8", {{"ZEL_CONFIG", good}, {"ZEL_DEVICE", "/dev/zel\xff"}}, {},
       "ZEL_DEVICE is set but not valid UTF-8", false, 2},
      {"unreadable configuration", {{"ZEL_CONFIG", (dir_ / "missing.zelcfg").string()}}, {},
       "cannot read configuration image " + (dir_ / "missing.zelcfg").string() +
           ": No such file or directory (os error 2)",
       false, 2},
      // A path that is no device node is never mapped nor sent requests: the operator's mistake.
      {"device path is a regular file", {{"ZEL_CONFIG", good}, {"ZEL_DEVICE", good}}, {},
       "bring-up failed: device " + good +
           R"(: not a character device (a regular file): Driver(Io { operation: "check ZEL device node", )",
       false, 2},
      {"device path is a FIFO", {{"ZEL_CONFIG", good}, {"ZEL_DEVICE", fifo}}, {},
       "bring-up failed: device " + fifo + R"(: not a character device (a FIFO): )", false, 2},
      {"missing device node", {{"ZEL_CONFIG", good}, {"ZEL_DEVICE", missing_node}}, {},
       "bring-up failed: device " + missing_node +
           R"(: open ZEL device: No such file or directory: Driver(Io { operation: "open ZEL device", source: Os { code: 2, )",
       false, 1},
      // A malformed configuration image is refused by the driver's own rules before the device is
      // opened, let alone reset.
      {"11-byte configuration", {{"ZEL_CONFIG", short_image}}, {},
       "configuration check failed: configuration image " + short_image +
           R"(: not a configuration image: Driver(Invalid("bad configuration image")))",
       false, 2},
      {"empty configuration", {{"ZEL_CONFIG", empty_image}}, {},
       "configuration check failed: configuration image " + empty_image +
           R"(: empty file: Driver(Invalid("bad configuration image")))",
       false, 2},
      {"one byte too many", {{"ZEL_CONFIG", long_image}}, {},
       "configuration check failed: configuration image " + long_image +
           R"(: invalid device data: bad configuration image size: Driver(Invalid("bad configuration image size")))",
       false, 2},
      {"unaligned record", {{"ZEL_CONFIG", unaligned}}, {},
       "configuration check failed: configuration image " + unaligned +
           R"(: invalid device data: configuration offset 0x1002: Driver(Invalid("configuration offset 0x1002")))",
       false, 2},
      {"ICU answers another word", {{"ZEL_CONFIG", good}}, {"icu-response=0x40790000"},
       R"(bring-up failed: device /dev/zel0: invalid device data: unexpected ICU reset response: Driver(Invalid("unexpected ICU reset response")))",
       true, 1},
      {"set-ID request fails", {{"ZEL_CONFIG", good}}, {"request=0xc008ed0e:errno=EIO"},
       R"(: Driver(Io { operation: "set ZEL ID", source: Os { code: 5, )", true, 1},
      {"notify-reset request returns 1", {{"ZEL_CONFIG", good}}, {"request=0x4004ed2d:result=1"},
       R"(: Driver(Io { operation: "notify reset", )", true, 1},
      {"BAR mapping fails", {{"ZEL_CONFIG", good}}, {"map-error=ENOMEM"},
       R"(: Driver(Io { operation: "map configuration BAR", )", true, 1},
  };
  for (const Case& c : cases) {
    const auto run = smoke({"--include-ignored", "device_initializes"}, c.env, c.faults);
    // The failure line: the check's name, then what failed.
    const std::string shows = c.shows.starts_with(": ") ? "bring-up failed: device /dev/zel0" : c.shows;
    // A case that gives only a tail is matched in two parts: the common head, with the check's
    // name, here, and the tail in the next line. For the set-ID fault these are "bring-up failed:
    // device /dev/zel0" and then the text from ": Driver(Io {" on.
    expect_failure(run, "device_initializes", shows, c.device_used, c.exit_code, c.name);
    EXPECT_NE(run.output.find(c.shows), std::string::npos) << c.name << "\n" << run.output;
  }
}

// At the simulator's default pace the device answers each mark after 9 s of its clock, which the
// host's monotonic clock reads and which runs far ahead of real time: every line that gives times
// on it says so, and the simulator's report puts its time beside real time.
TEST_F(PackagedCallUnderSim, BothChecksPassOnTheDemoSetWithTheirStepTimesOnTheClockNamed) {
  const std::string report_path = (dir_ / "report.json").string();
  // The demo environment is complete, so both checks run in one process and can be counted
  // together.
  const auto run = smoke({"--include-ignored", "--report=json:" + report_path}, env_);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("2 checks selected: 2 passed, 0 failed"), std::string::npos) << run.output;
  for (const char* step : {"steps (device clock): package read ", ", input files read ", ", bring-up ",
                           ", bootloader install ", ", load ", " (2 batches, ", ", session start ", ", call ",
                           " (graph), ", ", output comparison "}) {
    // Each label is looked for in the whole output, so this proves that the steps are present, not
    // their order.
    EXPECT_NE(run.output.find(step), std::string::npos) << step << "\n" << run.output;
  }
  // The durations between these fragments vary from run to run, so the fixed text around them is
  // matched piece by piece.
  for (const char* clocks :
       {"[       OK ] hardware_smoke.packaged_host_call_runs (passed, ", " s device clock, ", " wall clock)\n",
        "hardware_smoke: times are on the device clock (the monotonic clock the device waits run on), which ran ",
        "zel-sim: time: ", " s on the simulated device's clock (the program's monotonic clock), ",
        " s real (ZEL_SIM_PACE=slow, ZEL_SIM_TIME=virtual)\n"}) {
    EXPECT_NE(run.output.find(clocks), std::string::npos) << clocks << "\n" << run.output;
  }
  // The report gives the wall clock beside the device clock, which counted every late answer.
  std::ifstream in(report_path);
  // Throws on an invalid document, which fails the test.
  const auto report = nlohmann::json::parse(in);
  // The packaged call is the second check, in the order that --list gives.
  const auto& check = report["checks"][1];
  // Twelve waits of 9 s make 108 s, or 108,000 ms on the device clock, so the bound of 100,000
  // leaves a little room. A duration taken from the wall clock would fall far short, because
  // virtual time does not really wait.
  EXPECT_GE(check["duration_ms"].get<double>(), 100'000) << "12 mark waits of 9 s at least";
  // The run contains the check, and both are on the same clock, so its duration cannot be smaller.
  EXPECT_GE(report["duration_ms"].get<double>(), check["duration_ms"].get<double>());
  // The run and the check each carry the second duration, so the same two tests are applied to
  // both objects.
  for (const auto* timed : {&report, &check}) {
    ASSERT_TRUE((*timed)["wall_duration_ms"].is_number()) << timed->dump();
    // Only the sign is tested: how long the run really takes depends on the machine.
    EXPECT_GE((*timed)["wall_duration_ms"].get<double>(), 0);
  }
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("protocol"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("progress:"), std::string::npos) << run.output;  // stderr is no terminal

  // Without ZEL_SMOKE_CALL the call named "graph" runs; without ZEL_SMOKE_EXPECTED nothing is
  // compared, and the run says so.
  const auto default_call = run_call({}, {"ZEL_SMOKE_CALL"});
  // The expected output is still set in this run, so exit 0 also requires that the call chosen by
  // default returns the right bytes.
  EXPECT_EQ(default_call.exit_code, 0) << default_call.output;
  const auto uncompared = run_call({}, {"ZEL_SMOKE_EXPECTED"});
  // Leaving out the comparison is allowed and does not make the run undetermined, which is why the
  // note below has to be printed.
  EXPECT_EQ(uncompared.exit_code, 0) << uncompared.output;
  EXPECT_NE(uncompared.output.find("packaged_host_call_runs: output not compared: ZEL_SMOKE_EXPECTED is unset "
                                   "(host call graph returned "),
            std::string::npos)
      << uncompared.output;
}

TEST_F(PackagedCallUnderSim, ProgressLineOnRequest) {
  // Standard error is not a terminal here, so the option alone turns the progress on.
  const auto run = smoke({"--include-ignored", "packaged_host_call_runs", "--progress"}, env_);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Each update is a line of its own ending in a line break, unlike the line rewritten in place on
  // a terminal. The load line is matched only up to its comma, because the text after it varies.
  for (const char* line : {"progress: packaged_host_call_runs: package read\n",
                           "progress: packaged_host_call_runs: load, batch 1 of 2, ",
                           "progress: packaged_host_call_runs: call, graph\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

// On a terminal the progress line is shown by default, rewritten in place and cleared before the
// check's own lines; --no-progress and diagnostic events on the terminal turn it off.
TEST_F(PackagedCallUnderSim, ProgressLineOnATerminalByDefault) {
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, std::string> changes;
    // Whether the line rewritten in place must appear; it is tested in both directions, so a line
    // that shows up uninvited fails as well.
    bool shown;
  };
  // The default first, then the two ways to turn the line off, one at a time.
  const Case cases[] = {{{}, {}, true}, {{"--no-progress"}, {}, false}, {{}, {{"ZEL_LOG", "info"}}, false}};
  for (const Case& c : cases) {
    // The full command is built here, simulator included, because the terminal runner starts
    // exactly the arguments it is given.
    std::vector<std::string> argv = {kSim, "run", "--", kSmoke, "--include-ignored", "packaged_host_call_runs"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // A copy, so a variable set for one case does not carry over to the next.
    auto env = env_;
    for (const auto& [name, value] : c.changes) env[name] = value;
    const auto run = zel_testing::run_on_terminal(argv, env, kCheckVariables);
    const std::string what = c.options.empty() ? (c.changes.empty() ? "default" : "ZEL_LOG") : c.options[0];
    EXPECT_EQ(run.exit_code, 0) << what << "\n" << run.output;
    EXPECT_NE(run.output.find("hardware_smoke: passed (exit 0)"), std::string::npos) << what << "\n" << run.output;
    // The prefixed form belongs to output that is no terminal, so it must be absent in all three
    // cases, including the one that shows progress.
    EXPECT_EQ(run.output.find("progress:"), std::string::npos) << what << "\n" << run.output;
    // A carriage return followed by the terminal sequence that erases to the end of the line: the
    // text is drawn over the previous update.
    const bool shown = run.output.find("\r\x1b[Kpackaged_host_call_runs: load, batch 1 of 2, ") != std::string::npos;
    EXPECT_EQ(shown, c.shown) << what << "\n" << run.output;
    if (c.shown) {
      // Cleared before the check's result line is printed.
      EXPECT_NE(run.output.find("\r\x1b[K[       OK ] hardware_smoke.packaged_host_call_runs"), std::string::npos)
          << run.output;
    }
  }
}

TEST_F(PackagedCallUnderSim, OutputThatDiffersInOneByteShowsTheDifferenceFirst) {
  auto expected = read(env_["ZEL_SMOKE_EXPECTED"]);
  // Guards the index in the next line.
  ASSERT_GT(expected.size(), 100u);
  // Flips the lowest bit, so the byte differs whatever it was. Index 100 is the offset 100 (0x64)
  // in the expected message.
  expected[100] ^= 0x01;
  // Written under a new name, so the demo's own expected output stays as it was.
  const std::string wrong = write_file("wrong.expected", expected);
  const auto run = run_call({{"ZEL_SMOKE_EXPECTED", wrong}});
  // Both sizes are equal because only a value was changed. The message must therefore point at the
  // byte, not at the length.
  expect_failure(run, "packaged_host_call_runs",
                 fmt::format("output comparison failed: expected output {}: first difference at offset 100 (0x64); "
                             "output {} bytes, expected {} bytes\n",
                             wrong, expected.size(), expected.size()),
                 true, 1, "one byte differs");
  // The bytes themselves are left out by default; the second run asks for them.
  EXPECT_EQ(run.output.find("output:   "), std::string::npos) << run.output;

  const auto full = run_call({{"ZEL_SMOKE_EXPECTED", wrong}, {"ZEL_SMOKE_FULL_OUTPUT", "1"}});
  EXPECT_EQ(full.exit_code, 1);
  // Printed only with ZEL_SMOKE_FULL_OUTPUT set. Both sides are shown with their sizes, so they
  // can be compared by eye.
  EXPECT_NE(full.output.find(fmt::format("output:   {} bytes [", expected.size())), std::string::npos) << full.output;
  EXPECT_NE(full.output.find(fmt::format("expected: {} bytes [", expected.size())), std::string::npos);
}

TEST_F(PackagedCallUnderSim, FailuresNameTheInputAndKeepTheExactErrorForm) {
  auto input = read(env_["ZEL_SMOKE_INPUT"]);
  // Taken before the last byte is removed, because the messages quote both the size given and the
  // size the call takes.
  const std::size_t input_size = input.size();
  input.pop_back();
  const std::string short_input = write_file("short.input", input);
  auto package = read(env_["ZEL_SMOKE_PACKAGE"]);
  package.resize(package.size() / 2);
  // The first half of a real package. It gets a decoding error, while the text file below is told
  // to be no package at all, so the two messages stay distinct.
  const std::string truncated_package = write_file("truncated.zelpkg", package);
  const std::string text_package = write_text("text.zelpkg", "this is not a package\n");
  const std::string empty_package = write_file("empty.zelpkg", {});
  // A readable file that does not start as an ELF file does.
  const std::string text_bootloader = write_text("text.elf", "#!/bin/sh\n");
  const std::string empty_bootloader = write_file("empty.elf", {});
  // A good record, then one at offset 0x80000. The image is well formed and aligned, so only the
  // range check can refuse it.
  const std::string beyond = configuration({{0x1000, 1}, {0x80000, 2}});
  // A valid package of 2 tiles, not whole loader batches of 64: the sample's first two.
  const std::string two_tiles = (dir_ / "two-tiles.zelpkg").string();
  auto manifest = nlohmann::json::parse(std::ifstream(SAMPLE_MANIFEST));
  // Erases from the third tile to the end. The manifest stays consistent, so the package builds
  // and reads correctly and fails only at the loader's rule of whole batches of 64.
  manifest["tiles"].erase(manifest["tiles"].begin() + 2, manifest["tiles"].end());
  // The temporary stream is closed when this statement ends, so the manifest is on disk before the
  // package tool reads it.
  std::ofstream(dir_ / "manifest.json") << manifest.dump();
  const auto built = zel_testing::run_process({ZEL_PACKAGE_PATH, "build", (dir_ / "manifest.json").string(), "-o",
                                               two_tiles});
  // If the build failed, the 2-tile case below would report an unreadable package, so the test
  // stops here with the tool's output.
  ASSERT_EQ(built.exit_code, 0) << built.output;

  struct Case {
    const char* name;
    // Variables set on top of the demo environment.
    std::map<std::string, std::string> changes;
    // Variables taken out of it, since unset and empty are different states to the program.
    std::vector<std::string> removed;
    std::string shows;
    bool device_used;
    int exit_code;
  };
  // Every case expects the device unused and exit 2: whatever is wrong with an input is found
  // before anything is loaded. In the two UTF-8 cases, the bytes 0xe9 and 0xe4 each announce a
  // longer sequence that does not follow, so the strings are invalid.
  const Case cases[] = {
      {"unknown call", {{"ZEL_SMOKE_CALL", "nope"}}, {},
       R"(input check failed: host call nope: invalid device data: unknown host call nope: Invalid("unknown host call nope"))",
       false, 2},
      // Unset means no input, which a call that takes input cannot run with: the input is missing.
      {"no input for a call that takes some", {}, {"ZEL_SMOKE_INPUT"},
       fmt::format("ZEL_SMOKE_INPUT must be set for hardware smoke tests: host call graph takes exactly {} bytes of "
                   "input",
                   input_size),
       false, 2},
      {"input one byte short", {{"ZEL_SMOKE_INPUT", short_input}}, {},
       fmt::format(R"(input check failed: call input {}: {} bytes, but host call graph takes exactly {} bytes: Invalid("graph expects {} bytes"))",
                   short_input, input_size - 1, input_size, input_size),
       false, 2},
      {"package that does not decode", {{"ZEL_SMOKE_PACKAGE", truncated_package}}, {},
       "package read failed: package " + truncated_package + ": Cap'n Proto error: ", false, 2},
      {"text file as package", {{"ZEL_SMOKE_PACKAGE", text_package}}, {},
       "package read failed: package " + text_package + ": not a ZEL package: Capnp(", false, 2},
      {"empty package", {{"ZEL_SMOKE_PACKAGE", empty_package}}, {},
       "package read failed: package " + empty_package + ": empty file: ", false, 2},
      {"text file as bootloader", {{"ZEL_BOOTLOADER", text_bootloader}}, {},
       "bootloader check failed: bootloader " + text_bootloader + ": not an ELF file: Driver(Elf(", false, 2},
      {"empty bootloader", {{"ZEL_BOOTLOADER", empty_bootloader}}, {},
       "bootloader check failed: bootloader " + empty_bootloader + ": empty file: Driver(Elf(", false, 2},
      {"package of 2 tiles", {{"ZEL_SMOKE_PACKAGE", two_tiles}}, {},
       "package check failed: package " + two_tiles +
           R"(: 2 tiles, but the loader takes whole batches of 64 tiles, at most 2048: Driver(Invalid("tile count is not complete loader batches")))",
       false, 2},
      {"directory as package", {{"ZEL_SMOKE_PACKAGE", dir_.string()}}, {},
       "cannot read package " + dir_.string() + ": not a regular file (a directory)", false, 2},
      {"configuration image with a record beyond the configuration space", {{"ZEL_CONFIG", beyond}}, {},
       "configuration check failed: configuration image " + beyond +
           R"(: invalid device data: configuration offset 0x80000: Driver(Invalid("configuration offset 0x80000")))",
       false, 2},
      {"directory as bootloader", {{"ZEL_BOOTLOADER", dir_.string()}}, {},
       "cannot read bootloader " + dir_.string() + ": not a regular file (a directory)", false, 2},
      {"no package", {}, {"ZEL_SMOKE_PACKAGE"}, "ZEL_SMOKE_PACKAGE must be set for hardware smoke tests", false, 2},
      {"no bootloader", {}, {"ZEL_BOOTLOADER"}, "ZEL_BOOTLOADER must be set for hardware smoke tests", false, 2},
      {"expected output path not UTF-8", {{"ZEL_SMOKE_EXPECTED", env_["ZEL_SMOKE_EXPECTED"] + "\xe9"}}, {},
       "ZEL_SMOKE_EXPECTED is set but not valid UTF-8", false, 2},
      {"call name not UTF-8", {{"ZEL_SMOKE_CALL", "gr\xe4ph"}}, {}, "ZEL_SMOKE_CALL is set but not valid UTF-8",
       false, 2},
      {"unreadable input", {{"ZEL_SMOKE_INPUT", (dir_ / "missing.input").string()}}, {},
       "cannot read call input " + (dir_ / "missing.input").string() + ": No such file or directory (os error 2)",
       false, 2},
      {"expected output file missing", {{"ZEL_SMOKE_EXPECTED", (dir_ / "missing.expected").string()}}, {},
       "cannot read expected output", false, 2},
  };
  for (const Case& c : cases) {
    expect_failure(run_call(c.changes, c.removed), "packaged_host_call_runs", c.shows, c.device_used, c.exit_code,
                   c.name);
  }
}

// A device or kernel driver that fails part-way: the check names the step and the exact error,
// the device reports no protocol violation of the host, and the host leaves nothing open,
// mapped or attached.
TEST_F(PackagedCallUnderSim, DeviceFaultsFailTheCheckAtTheirStepAndLeaveNothingBehind) {
  struct Case {
    // The simulator's fault, which also serves as the label of the case.
    const char* fault;
    std::string shows;
  };
  // Kept apart because the expected message contains it twice, once in the readable summary and
  // once inside the exact error form after it.
  const std::string observed_7 = "device timeout: HSP register 0x302c: expected 0, observed 7";
  // The cases follow the run: load, session start, call. The load's error is wrapped in
  // Driver(...), while those of the session and the call are not, so the wrapping also shows which
  // layer reported it. The phase fault with value 1 appears in the message as phase 1/3.
  const Case cases[] = {
      {"busy-before-sentinel=7",
       "load failed: device /dev/zel0: device timeout: before execute sentinel: " + observed_7 +
           R"(: Driver(Timeout("before execute sentinel: )" + observed_7 + R"("))"},
      {"request=0xed12:errno=EIO",
       R"(session start failed: device /dev/zel0: detach all host buffers: Input/output error: Io { operation: "detach all host buffers", source: Os { code: 5, message: "Input/output error" } })"},
      {"attach-fails=3",
       R"(session start failed: device /dev/zel0: attach host buffer: Invalid argument: Io { operation: "attach host buffer", source: Os { code: 22, message: "Invalid argument" } })"},
      {"silent-after-startup",
       R"(session start failed: device /dev/zel0: device timeout: HSP register 0x3030: expected 0, observed 1: Timeout("HSP register 0x3030: expected 0, observed 1"))"},
      {"call-phase-never-cleared=1",
       R"(call failed: host call graph: device timeout: host call graph phase 1/3: device timeout: HSP register 0x3030: expected 0, observed 1: Timeout("host call graph phase 1/3: device timeout: HSP register 0x3030: expected 0, observed 1"))"},
  };
  for (const Case& c : cases) {
    const auto run = run_call({}, {}, {c.fault});
    // The device was used and failed, so the run ends with exit 1 and not with the 2 of a bad
    // input.
    expect_failure(run, "packaged_host_call_runs", c.shows, true, 1, c.fault);
    // The fault is the device's own, so the simulator must not blame the host for a breach of the
    // protocol while the host cleans up after it.
    EXPECT_EQ(run.output.find("zel-sim: protocol:"), std::string::npos) << c.fault << "\n" << run.output;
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
  // The first case applies from the first detach on and so stops the load. The other two start
  // with call 2: the load's detach goes through and the first detach of the session's release
  // fails, which is why they name buffer 4. A return value of 2 has no errno, so its source reads
  // Returned and not Os.
  const Case cases[] = {
      {"the load's transport", "request=0xc008ed0c:errno=EIO",
       R"(load failed: device /dev/zel0: detach host buffer 0: Input/output error: Driver(Io { operation: "detach host buffer", buffer_index: 0, source: Os { code: 5, )"},
      {"the session's last attached page", "request=detach-buffer:errno=EIO:from-call=2",
       R"(session release failed: device /dev/zel0: detach host buffer 4: Input/output error: Io { operation: "detach host buffer", buffer_index: 4, source: Os { code: 5, )"},
      {"a detach that returns 2", "request=detach-buffer:result=2:from-call=2",
       R"(session release failed: device /dev/zel0: detach host buffer 4: request returned 2: Io { operation: "detach host buffer", buffer_index: 4, source: Returned { value: 2 } })"},
  };
  for (const Case& c : cases) {
    const auto run = smoke({"--include-ignored", "packaged_host_call_runs"}, env_, {c.fault});
    // A buffer that could not be detached fails the check even when everything before it passed.
    expect_failure(run, "packaged_host_call_runs", c.shows, true, 1, c.name);
    // The device keeps what it was not detached from; none of it was unmapped under it. What the
    // fault kept attached is the fault's doing: the host that asked for the detach is not charged.
    EXPECT_EQ(run.output.find("zel-sim: protocol:"), std::string::npos) << c.name << "\n" << run.output;
    EXPECT_EQ(run.output.find("left attached at close"), std::string::npos) << c.name << "\n" << run.output;
    // Unmapping memory that the device is still attached to would let the device reach pages the
    // host has given back, so the mapping must be kept.
    EXPECT_EQ(run.output.find("unmapped while attached"), std::string::npos) << c.name << "\n" << run.output;
  }
}

// SIGINT, SIGTERM and SIGHUP during a stalled load: the wait ends at once, everything is
// released, the run says where it was interrupted and exits with 128 + the signal.
TEST_F(PackagedCallUnderSim, SignalsEndAStalledLoadThroughTheReleasePaths) {
  struct Case {
    int signal;
    const char* name;
    // By the shell's convention, 128 plus the signal's number: 128 + 2 = 130 for SIGINT, 128 + 15
    // = 143 for SIGTERM and 128 + 1 = 129 for SIGHUP.
    int exit_code;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT", 130}, Case{SIGTERM, "SIGTERM", 143}, Case{SIGHUP, "SIGHUP", 129}}) {
    const std::string json_path = (dir_ / "interrupted.json").string();
    // Real time: in the simulator's virtual time the stalled wait would end before the signal.
    auto env = env_;
    env["ZEL_SIM_TIME"] = "real";
    // The fault counts batches from 0 and the progress line from 1, so batch 0 here is "batch 1 of
    // 2" below.
    auto child = start_smoke({"--include-ignored", "packaged_host_call_runs", "--progress", "--report=json:" + json_path}, env,
                             "batch-never-cleared=0");
    // The signal is sent only once the run says that it is in the stalled load. Sent earlier, it
    // could arrive in another step, or before the program handles signals.
    ASSERT_TRUE(child->wait_for_stderr("progress: packaged_host_call_runs: load, batch 1 of 2")) << child->err();
    child->signal(c.signal);
    EXPECT_EQ(child->finish(), c.exit_code) << c.name << "\n" << child->out() << child->err();
    EXPECT_NE(child->out().find(fmt::format("packaged_host_call_runs: interrupted by {} during load, batch 1 of 2, ",
                                            c.name)),
              std::string::npos)
        << child->out();
    // The text before this gives the time taken to stop, which varies; the bracket opens the
    // description of what was under way.
    EXPECT_NE(child->out().find(" after the signal ("), std::string::npos) << child->out();
    EXPECT_NE(child->out().find("[  STOPPED ] hardware_smoke.packaged_host_call_runs (interrupted, "), std::string::npos)
        << child->out();
    EXPECT_NE(child->out().find(fmt::format("hardware_smoke: interrupted (exit {}): interrupted by {}", c.exit_code,
                                            c.name)),
              std::string::npos)
        << child->out();
    // Read after the child has ended, when the simulator's account of open files, mappings and
    // attached buffers is final.
    EXPECT_NE(sim_report().find(kNothingLeft), std::string::npos) << sim_report();
    std::ifstream json_file(json_path);
    const auto report = nlohmann::json::parse(json_file);
    EXPECT_EQ(report["outcome"], "interrupted");
    EXPECT_EQ(report["interrupted_by"], c.name);
    EXPECT_EQ(report["checks"][0]["status"], "interrupted");
    // The wait itself was cut short; an error from a timeout would read differently.
    EXPECT_NE(report["checks"][0]["error"]["debug"].get<std::string>().find("interrupted device wait"),
              std::string::npos)
        << report.dump(2);
  }
}

// A package of `decoded` bytes of zeros in one zstd blob: a few kilobytes of file that take the
// reader seconds to decode and hash. Its stored digest is that of other bytes, so that a read
// that is not stopped ends in "blob digest mismatch" rather than in a load.
std::vector<std::uint8_t> package_of_zeros(std::size_t decoded) {
  // 64 MiB, the unit in which the content is built. The size asked for should be a whole multiple
  // of it, because frames are repeated whole while the blob declares exactly the size given.
  constexpr std::size_t frame_bytes = std::size_t{64} << 20;
  // One frame of 64 MiB of zeros, fed to the compressor 1 MiB at a time: the same frame as from one
  // call, without faulting in 64 MiB to hold the zeros.
  const std::vector<std::uint8_t> zeros(std::size_t{1} << 20);
  // The bound is the largest size that one frame of this input can take, so the output buffer
  // cannot run out in the loop.
  std::vector<std::uint8_t> frame(ZSTD_compressBound(frame_bytes));
  // Frees the context on every way out of the function.
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1);
  // Declares the total before the first piece, so the compressor knows the frame's size in advance
  // as it would in a single call. zstd reports an error if the bytes fed do not add up to it.
  ZSTD_CCtx_setPledgedSrcSize(context.get(), frame_bytes);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // 64 rounds of 1 MiB, each feeding the same zeros.
  for (std::size_t fed = 0; fed < frame_bytes; fed += zeros.size()) {
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    // Only the last piece may end the frame; ending it earlier would contradict the size declared
    // above.
    const bool last = fed + zeros.size() == frame_bytes;
    std::size_t left;
    // One call need not finish the work. For a middle piece the loop repeats until its input is
    // consumed; for the last it repeats until 0 is returned, meaning that the frame is complete
    // and flushed. An error ends the loop and is reported below.
    do left = ZSTD_compressStream2(context.get(), &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
    while (!ZSTD_isError(left) && (last ? left != 0 : in.pos < in.size));
    EXPECT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
  }
  // Cuts the buffer from the worst-case bound down to the bytes actually written.
  frame.resize(out.pos);
  std::vector<std::uint8_t> stream;
  // Frames placed one after another decode to their contents joined together. For 1 GiB that is
  // 1024 / 64 = 16 copies of one small frame, and compression is done only once.
  for (std::size_t at = 0; at < decoded; at += frame_bytes) stream.insert(stream.end(), frame.begin(), frame.end());
  zel_testing::BlobOptions blob;
  blob.storage = zel_testing::BlobStorage::zstd;
  // The size after decoding, not the size of the stored bytes.
  blob.uncompressed_size = decoded;
  blob.stored_data = std::move(stream);
  zel_testing::PackageOptions options;
  options.blobs = {blob};
  return zel_testing::build_package(zel_testing::sample_application(), options);
}

// SIGINT, SIGTERM and SIGHUP while an input of gigabytes is being read: the read ends at the next
// piece, before the device is opened, the line says which file was being read, and the exit
// status is 128 + the signal.
TEST_F(PackagedCallUnderSim, SignalsEndTheReadingOfLargeInputs) {
  // 1 GiB after decoding. The file is built once and shared by all the cases, since none of them
  // changes it.
  const std::string large_package = write_file("large.zelpkg", package_of_zeros(std::size_t{1} << 30));
  struct Case {
    int signal;
    const char* name;
    int exit_code;
    std::map<std::string, std::string> changes;
    std::string step;
    std::string reading;  // what the line says was under way
    std::string error_debug;  // of the error behind the interruption, or "" when there is none
  };
  // One case for each signal on the same file. The first spells out the line with the full error
  // form, the other two stop at "interrupted: " and leave the exact form to the report.
  const Case cases[] = {
      {SIGINT, "SIGINT", 130, {{"ZEL_SMOKE_PACKAGE", large_package}}, "package read",
       "package read failed: package " + large_package +
           R"(: interrupted: Io(IoError { description: "interrupted package read" }))",
       R"(Io(IoError { description: "interrupted package read" }))"},
      {SIGTERM, "SIGTERM", 143, {{"ZEL_SMOKE_PACKAGE", large_package}}, "package read",
       "package read failed: package " + large_package + ": interrupted: ",
       R"(Io(IoError { description: "interrupted package read" }))"},
      {SIGHUP, "SIGHUP", 129, {{"ZEL_SMOKE_PACKAGE", large_package}}, "package read",
       "package read failed: package " + large_package + ": interrupted: ",
       R"(Io(IoError { description: "interrupted package read" }))"},
  };
  for (const Case& c : cases) {
    const std::string json_path = (dir_ / "interrupted.json").string();
    auto env = env_;
    for (const auto& [name, value] : c.changes) env[name] = value;
    env["ZEL_SIM_TIME"] = "real";
    auto child = start_smoke({"--include-ignored", "packaged_host_call_runs", "--progress", "--report=json:" + json_path},
                             env);
    // As soon as the step is announced the signal is sent, so it arrives while the package is
    // still being decoded and hashed.
    ASSERT_TRUE(child->wait_for_stderr("progress: packaged_host_call_runs: " + c.step)) << child->err();
    child->signal(c.signal);
    EXPECT_EQ(child->finish(), c.exit_code) << c.name << "\n" << child->out() << child->err();
    // Here "stopped" follows the step directly, as reading has no batch or other position to give,
    // unlike a load.
    EXPECT_NE(child->out().find(fmt::format("packaged_host_call_runs: interrupted by {} during {}; stopped ", c.name,
                                            c.step)),
              std::string::npos)
        << c.name << "\n" << child->out();
    EXPECT_NE(child->out().find(" after the signal (" + c.reading), std::string::npos) << c.name << "\n" << child->out();
    // Interrupted before the device was opened: the simulator has nothing to report.
    EXPECT_EQ(sim_report(), "") << c.name;
    std::ifstream json_file(json_path);
    const auto report = nlohmann::json::parse(json_file);
    EXPECT_EQ(report["outcome"], "interrupted") << c.name;
    EXPECT_EQ(report["exit_status"], c.exit_code) << c.name;
    EXPECT_EQ(report["checks"][0]["status"], "interrupted") << c.name;
    const auto debug = c.error_debug.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.error_debug);
    // Compared as a whole, so a read that ran to its end and reported a digest mismatch would fail
    // here.
    EXPECT_EQ(report["checks"][0]["error"]["debug"], debug) << c.name << "\n" << report.dump(2);
  }
}

// A report file holds a valid document even when the run is killed before it can finish.
TEST_F(PackagedCallUnderSim, AKilledRunLeavesAValidIncompleteReport) {
  const std::string json_path = (dir_ / "killed.json").string();
  auto env = env_;
  env["ZEL_SIM_TIME"] = "real";  // the stalled wait must outlast the kill
  auto child = start_smoke({"--include-ignored", "packaged_host_call_runs", "--progress", "--report=json:" + json_path},
                           env, "batch-never-cleared=0");
  // By now the check is under way, so the report file must already hold its first document.
  ASSERT_TRUE(child->wait_for_stderr("progress: packaged_host_call_runs: load, batch 1 of 2")) << child->err();
  // SIGKILL cannot be caught, so nothing in the program can complete the report after this point.
  child->signal(SIGKILL);
  // 128 + 9 = 137, the status a shell gives for a killed program.
  EXPECT_EQ(child->finish(), 128 + SIGKILL);
  std::ifstream json_file(json_path);
  // A file that was empty or half written would throw here.
  const auto report = nlohmann::json::parse(json_file);
  EXPECT_EQ(report["outcome"], "incomplete");
  // No exit status was known when the document was written, so it is null and cannot be mistaken
  // for a 0.
  EXPECT_TRUE(report["exit_status"].is_null());
  // The check had started, yet it reads as not run: the document records finished results, and
  // this check had none.
  EXPECT_EQ(report["checks"][0]["status"], "not_run");
}

}  // namespace
