// The device's recorder: a recorded device's run reads back as a trace of everything done with the
// device in order, a trace file cut off anywhere still reads, a flight recorder writes only when
// asked and within its bound, and recording never changes what the device layer does.
#include <zel_driver/recorder.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <zel_driver/device.h>
#include <zel_driver/kernel.h>
#include <zel_driver/registers.h>
#include <zel_trace/trace_file.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Recording : public testing::Test {
 protected:
  void SetUp() override {
    zel_sim::reset();
    dir_ = fs::temp_directory_path() / ("zel-recorder-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    test::expect_nothing_held();
    fs::remove_all(dir_);
  }

  // Opens, resets the ICU, waits for a mark that never comes back, attaches and detaches a buffer.
  static void run_on(std::shared_ptr<Recorder> recorder) {
    auto device = Device::open(zel_sim::default_node, {}, std::move(recorder));
    ASSERT_TRUE(device.has_value()) << device.error().debug_string();
    ASSERT_TRUE(device->initialize().has_value());
    ASSERT_TRUE(device->write_sync_mark(reg::hsp_mark, 5).has_value());
    EXPECT_FALSE(device->wait_mark(reg::hsp_mark, 9, 2ms).has_value());
    std::vector<std::uint8_t> memory(4096);
    ASSERT_TRUE(device->attach_buffer(3, reinterpret_cast<std::uintptr_t>(memory.data()), memory.size()).has_value());
    ASSERT_TRUE(device->detach_buffer_checked(3).has_value());
  }

  fs::path dir_;
};

template <class Kind>
std::vector<Kind> all_of(const zel_trace::Trace& trace) {
  std::vector<Kind> found;
  for (const auto& record : trace.records) {
    if (const auto* kind = std::get_if<Kind>(&record.event)) found.push_back(*kind);
  }
  return found;
}

TEST_F(Recording, ARecordedRunReadsBackInOrder) {
  const fs::path path = dir_ / "zel0.zeltrace";
  auto recorder = Recorder::to_file(path, zel_sim::default_node, "recorder_test 1");
  ASSERT_TRUE(recorder.has_value()) << recorder.error().debug_string();
  run_on(*recorder);
  ASSERT_TRUE((*recorder)->finish().has_value());

  const auto trace = zel_trace::read_trace(read_file(path));
  ASSERT_TRUE(trace.has_value()) << trace.error().text;
  EXPECT_FALSE(trace->cut_off);
  EXPECT_EQ(trace->header.device, zel_sim::default_node);
  EXPECT_EQ(trace->header.program, "recorder_test 1");
  ASSERT_GE(trace->records.size(), 6u);
  EXPECT_EQ(trace->records.front().event, zel_trace::Event(zel_trace::Open{zel_sim::default_node, 0}));
  EXPECT_EQ(trace->records[1].event, zel_trace::Event(zel_trace::Map{0}));
  EXPECT_EQ(trace->records.back().event, zel_trace::Event(zel_trace::Close{}));
  // Attach and set ID, in that order, as the open sends them.
  const auto requests = all_of<zel_trace::Request>(*trace);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].number, kernel::attach);
  EXPECT_EQ(requests[1].number, kernel::set_id);
  // A record is as long as the caller passed it, whatever the request number's size field says.
  const auto secondary = std::find_if(requests.begin(), requests.end(),
                                      [](const auto& r) { return r.number == kernel::set_secondary_id; });
  ASSERT_NE(secondary, requests.end());
  EXPECT_EQ(secondary->argument.size(), sizeof(std::uint32_t));
  EXPECT_EQ(secondary->returned.size(), sizeof(std::uint32_t));
  // The mark written, then the wait that timed out on it, its polls folded into few reads.
  const auto waits = all_of<zel_trace::Wait>(*trace);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].offset, reg::hsp_mark);
  EXPECT_EQ(waits[0].expected, 9u);
  EXPECT_EQ(waits[0].end, zel_trace::WaitEnd::timed_out);
  EXPECT_GE(waits[0].polls, 1u);
  const auto writes = all_of<zel_trace::Write>(*trace);
  EXPECT_NE(std::find(writes.begin(), writes.end(), zel_trace::Write{reg::hsp_mark, 5}), writes.end());
  EXPECT_EQ(all_of<zel_trace::Attach>(*trace), (std::vector<zel_trace::Attach>{{3, 4096}}));
  EXPECT_EQ(all_of<zel_trace::Detach>(*trace), (std::vector<zel_trace::Detach>{{3}}));
  // Times never go back.
  for (std::size_t i = 1; i < trace->records.size(); ++i) {
    EXPECT_LE(trace->records[i - 1].time_ns, trace->records[i].time_ns) << i;
  }
}

// A failed open is recorded too, and an existing file is never replaced.
TEST_F(Recording, AFailedOpenIsRecordedAndNoTraceIsWrittenOver) {
  const fs::path path = dir_ / "missing.zeltrace";
  auto recorder = Recorder::to_file(path, "/nonexistent/zel9", "recorder_test 1");
  ASSERT_TRUE(recorder.has_value());
  EXPECT_FALSE(Device::open("/nonexistent/zel9", {}, *recorder).has_value());
  ASSERT_TRUE((*recorder)->finish().has_value());
  const auto trace = zel_trace::read_trace(read_file(path));
  ASSERT_TRUE(trace.has_value()) << trace.error().text;
  EXPECT_EQ(trace->records.size(), 1u);
  EXPECT_EQ(trace->records.front().event, zel_trace::Event(zel_trace::Open{"/nonexistent/zel9", ENOENT}));

  const auto again = Recorder::to_file(path, "/dev/zel0", "recorder_test 1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "create trace file: File exists");
}

TEST_F(Recording, AFlightRecorderWritesOnlyWhenAskedAndKeepsTheLatest) {
  auto recorder = Recorder::in_memory(std::size_t{1} << 20, zel_sim::default_node, "recorder_test 1");
  run_on(recorder);
  EXPECT_TRUE(fs::is_empty(dir_));
  const fs::path path = dir_ / "flight.zeltrace";
  ASSERT_TRUE(recorder->save(path).has_value());
  const auto trace = zel_trace::read_trace(read_file(path));
  ASSERT_TRUE(trace.has_value()) << trace.error().text;
  EXPECT_EQ(recorder->dropped_records(), 0u);
  EXPECT_EQ(trace->records.back().event, zel_trace::Event(zel_trace::Close{}));

  // A bound below one frame keeps only the latest frame: the trace still reads, its start is gone.
  auto small = Recorder::in_memory(1, zel_sim::default_node, "recorder_test 1");
  run_on(small);
  ASSERT_TRUE(small->save(dir_ / "small.zeltrace").has_value());
  const auto latest = zel_trace::read_trace(read_file(dir_ / "small.zeltrace"));
  ASSERT_TRUE(latest.has_value()) << latest.error().text;
  EXPECT_GT(small->dropped_records(), 0u);
  EXPECT_EQ(latest->records.size() + small->dropped_records(), trace->records.size());
  EXPECT_EQ(latest->records.back().event, zel_trace::Event(zel_trace::Close{}));
}

}  // namespace
}  // namespace zel_driver
