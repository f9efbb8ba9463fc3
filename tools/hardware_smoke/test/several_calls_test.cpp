// hardware_smoke running the demo's every call on one session: the check's own call, then each
// call of ZEL_SMOKE_CALLS with its files from ZEL_SMOKE_CALLS_DIR, each compared.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "smoke_fixtures.h"

namespace {

using namespace hardware_smoke_test;

TEST_F(PackagedCallUnderSim, TheDemoRunsEveryCallOnOneSessionEachCompared) {
  // The step labels searched for below spell out these three calls in this order, so a demo set
  // with another list has to stop the test here.
  ASSERT_EQ(env_["ZEL_SMOKE_CALLS"], "stream,scatter,relay");
  const auto run = run_call({});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // One session, started once and released once, with every call and its comparison in between.
  const std::string steps = ", session start ";
  const auto start = run.output.find(steps);
  // An assertion, because this position is the base of the searches that follow; npos would make
  // them meaningless.
  ASSERT_NE(start, std::string::npos) << run.output;
  // Searching again from one character past the first match finds a second session start, if there
  // is one.
  EXPECT_EQ(run.output.find(steps, start + 1), std::string::npos) << run.output;
  // This only moves forward: each search starts at the previous match, so finding every label also
  // proves their order. A label begins with the name that closes one call's entry and ends with
  // the step that follows it.
  std::size_t at = start;
  for (const char* step : {" (graph), output comparison ", " (stream), output comparison ", " (stream), call ",
                           " (scatter), output comparison ", " (scatter), call ", " (relay), output comparison ",
                           " (relay), session release "}) {
    const auto found = run.output.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << "\n" << run.output;
    // A label that is not found leaves the position alone, so the remaining labels are still
    // checked from the last good match.
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(run.output.find(kNothingLeft), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("protocol"), std::string::npos) << run.output;

  // Without the list, the check makes its one call, as always.
  const auto one = run_call({}, {"ZEL_SMOKE_CALLS", "ZEL_SMOKE_CALLS_DIR"});
  // The demo's ordinary call still has to pass, and no listed call's name may show up in its
  // steps.
  EXPECT_EQ(one.exit_code, 0) << one.output;
  EXPECT_EQ(one.output.find("(stream)"), std::string::npos) << one.output;
}

// Each listed call's output is compared with its own expected file, and a difference names it.
TEST_F(PackagedCallUnderSim, AListedCallWhoseOutputDiffersFailsNamingItsFile) {
  // The first and the last call of the list, so a difference is caught at either end of the
  // session.
  for (const std::string call : {"stream", "relay"}) {
    const fs::path other = dir_ / ("other-" + call);
    // Each round gets its own full copy of the files with a single expected output changed, so the
    // named file can be the only cause.
    fs::create_directories(other);
    for (const char* name : {"stream", "scatter", "relay"}) {
      fs::copy_file(dir_ / (std::string(name) + ".input"), other / (std::string(name) + ".input"));
      fs::copy_file(dir_ / (std::string(name) + ".expected"), other / (std::string(name) + ".expected"));
    }
    auto expected = read((other / (call + ".expected")).string());
    ASSERT_GT(expected.size(), 10u);
    // Flipping one bit guarantees that the byte differs whatever its value; index 10 is the offset
    // 10 (0xa) expected below.
    expected[10] ^= 0x40;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the run reads it.
    std::ofstream(other / (call + ".expected"), std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    const auto run = run_call({{"ZEL_SMOKE_CALLS_DIR", other.string()}});
    expect_failure(run, "packaged_host_call_runs",
                   fmt::format("output comparison failed: expected output {}: first difference at offset 10 (0xa); ",
                               (other / (call + ".expected")).string()),
                   true, 1, call.c_str());
  }
}

// What is wrong with the list or its files is found before the device is opened.
TEST_F(PackagedCallUnderSim, ListedCallsAreCheckedBeforeTheDeviceIsOpened) {
  // This folder holds a good expected output beside a 10-byte input, so the input's size is the
  // only thing wrong with the stream call, and the relay call has no files here.
  const std::string short_input = (dir_ / "short").string();
  fs::create_directories(short_input);
  fs::copy_file(dir_ / "stream.expected", fs::path(short_input) / "stream.expected");
  write_file("short/stream.input", std::vector<std::uint8_t>(10, 1));
  std::string many;
  // One more than the 64 calls allowed. The name itself is valid, so only the count can be
  // refused.
  for (int i = 0; i < 65; ++i) many += "stream ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::vector<std::string> removed;
    std::string shows;
  };
  const Case cases[] = {
      {"no folder", {}, {"ZEL_SMOKE_CALLS_DIR"}, "ZEL_SMOKE_CALLS_DIR must be set for hardware smoke tests"},
      {"unknown call", {{"ZEL_SMOKE_CALLS", "stream, nope"}}, {},
       R"(input check failed: host call nope: invalid device data: unknown host call nope: Invalid("unknown host call nope"))"},
      {"a name that leads out of the folder", {{"ZEL_SMOKE_CALLS", "../graph"}}, {},
       "input check failed: ZEL_SMOKE_CALLS: host call ../graph cannot name a file"},
      {"missing input", {{"ZEL_SMOKE_CALLS_DIR", dir_.string() + "/short"}, {"ZEL_SMOKE_CALLS", "relay"}},
       {}, "cannot read call input " + dir_.string() + "/short/relay.input: No such file or directory"},
      {"input of the wrong size", {{"ZEL_SMOKE_CALLS_DIR", short_input}, {"ZEL_SMOKE_CALLS", "stream"}}, {},
       "input check failed: call input " + short_input + "/stream.input: 10 bytes, but host call stream takes exactly "
       "256 bytes"},
      {"too many", {{"ZEL_SMOKE_CALLS", many}}, {}, "input check failed: ZEL_SMOKE_CALLS: 65 calls listed, at most 64"},
  };
  for (const Case& c : cases) {
    const auto run = run_call(c.changes, c.removed);
    // The false and the 2 are the point of the test: the device was not used, and the run ends as
    // undetermined rather than failed.
    expect_failure(run, "packaged_host_call_runs", c.shows, false, 2, c.name);
  }
  // An expected output that is missing is refused before the load too.
  fs::remove(fs::path(short_input) / "stream.expected");
  // The input gets its proper size back, so the run passes the size check and reaches the expected
  // output removed above.
  write_file("short/stream.input", read((dir_ / "stream.input").string()));
  const auto missing = run_call({{"ZEL_SMOKE_CALLS_DIR", short_input}, {"ZEL_SMOKE_CALLS", "stream"}});
  expect_failure(missing, "packaged_host_call_runs",
                 "cannot read expected output " + short_input + "/stream.expected: No such file or directory", false, 2,
                 "missing expected output");
}

}  // namespace
