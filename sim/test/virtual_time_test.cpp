// The simulator's clock: sleeps of the host on a stalled device pass in virtual time, and only
// those.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "raw_host.h"

namespace zel_sim::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t autoloader_control = 0x2068;
constexpr std::uint32_t hsp_mark = 0x302C;

std::chrono::nanoseconds realtime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
};

// A host that polls a held autoloader every 100 µs against a 10-second deadline: the deadline is
// reached exactly, on the monotonic clock the host reads, while the real clock barely moves.
TEST_F(VirtualTime, AHostPollingAHeldAutoloaderReachesItsDeadlineInVirtualTime) {
  FaultPlan busy;
  busy.autoloader_busy = true;
  reset(default_node, busy);
  Host host;
  ASSERT_TRUE(host.ready());
  host.write(autoloader_control, 0x00100100);
  let_device_run();

  const auto skipped_before = skipped_time();
  const auto real_start = realtime_now();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 10s;
  std::size_t polls = 0;
  while ((host.read(autoloader_control) & 0x100) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100us);
    ++polls;
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto skipped = skipped_time() - skipped_before;
  const auto real = realtime_now() - real_start;

  EXPECT_NE(host.read(autoloader_control) & 0x100, 0u) << "the autoloader stays busy";
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 10s + 100ms) << "the deadline is reached, not overshot";
  EXPECT_EQ(skipped, std::chrono::nanoseconds(100us) * static_cast<std::int64_t>(polls));
  EXPECT_LT(real, waited - skipped + 1s) << "the realtime clock is not shifted";
}

// The host's own write ends a stall at once: its next sleep is real until the device looked.
TEST_F(VirtualTime, AHostWriteEndsTheStallBeforeTheDeviceSawIt) {
  Host host;
  ASSERT_TRUE(host.ready());
  test_device_waits_for_host(watched_state());
  auto skipped = skipped_time();
  std::this_thread::sleep_for(100us);
  EXPECT_EQ(skipped_time() - skipped, 100us) << "stalled: the sleep passes in virtual time";

  host.write(hsp_mark, 1);
  skipped = skipped_time();
  std::this_thread::sleep_for(100us);
  EXPECT_EQ(skipped_time(), skipped) << "the write changed what the device watches";

  // The test device looks again and decides anew.
  test_device_waits_for_host(watched_state());
  std::this_thread::sleep_for(100us);
  EXPECT_EQ(skipped_time() - skipped, 100us);
  // A request changes what the device sees just as well.
  ASSERT_NE(host.detach_buffer(7), 0);
  skipped = skipped_time();
  std::this_thread::sleep_for(100us);
  EXPECT_EQ(skipped_time(), skipped);
  test_device_active();
}

TEST_F(VirtualTime, OnlyTheHostThreadSkipsAndRealTimeKeepsEverySleep) {
  Host host;
  ASSERT_TRUE(host.ready());
  test_device_waits_for_host(watched_state());
  const auto skipped = skipped_time();
  std::thread other([] { std::this_thread::sleep_for(1ms); });
  other.join();
  EXPECT_EQ(skipped_time(), skipped) << "another thread sleeps for real";

  set_time(Time::real);
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(skipped_time(), skipped) << "ZEL_SIM_TIME=real";
  set_time(Time::virtual_when_stalled);
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(skipped_time() - skipped, 1ms);
  test_device_active();
}

TEST_F(VirtualTime, EverySleepOfTheHostIsCovered) {
  Host host;
  ASSERT_TRUE(host.ready());
  test_device_waits_for_host(watched_state());
  auto skipped = skipped_time();
  const timespec second{1, 0};
  EXPECT_EQ(::nanosleep(&second, nullptr), 0);
  EXPECT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, 0, &second, nullptr), 0);
  EXPECT_EQ(::usleep(250'000), 0);
  EXPECT_EQ(skipped_time() - skipped, 2250ms);

  // A deadline on the monotonic clock is reached exactly.
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
  const timespec deadline{now.tv_sec + 5, now.tv_nsec};
  EXPECT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr), 0);
  timespec after{};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &after), 0);
  EXPECT_TRUE(after.tv_sec > deadline.tv_sec || (after.tv_sec == deadline.tv_sec && after.tv_nsec >= deadline.tv_nsec));
  EXPECT_LT(after.tv_sec, deadline.tv_sec + 1);

  // Sleeps on the realtime clock stay real.
  skipped = skipped_time();
  const timespec short_sleep{0, 1'000'000};
  EXPECT_EQ(::clock_nanosleep(CLOCK_REALTIME, 0, &short_sleep, nullptr), 0);
  EXPECT_EQ(skipped_time(), skipped);
  test_device_active();
}

}  // namespace
}  // namespace zel_sim::testing
