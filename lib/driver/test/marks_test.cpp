// HSP marks and the autoloader wait on the simulated device. The test plays the device side
// through zel_sim's register access where a wait needs a device that answers.
#include <zel_driver/device.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

using namespace std::chrono_literals;
using test::Events;
using test::expect_event;
using zel_diag::Level;

// The first case breaks both rules and gets the mark error, which fixes the order of the checks.
// Of the registers tried, 0x302C and 0x3030 are accepted.
TEST(WriteSyncMark, ChecksMarkThenRegisterThenWrites) {
  struct Case {
    std::uint32_t reg;
    std::uint32_t mark;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{0x3034, 0x10000, "HSP mark out of range"},
                        Case{0x302C, 0x10000, "HSP mark out of range"},
                        Case{0x3034, 1, "0x3034 is not an HSP synchronization control register"},
                        Case{0x2000, 0, "0x2000 is not an HSP synchronization control register"},
                        Case{0x302C, 0xFFFF, std::nullopt}, Case{0x3030, 1, std::nullopt},
                        Case{0x3030, 0, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.reg << " " << c.mark);
    Device device = test::open_sim();
    // A nonzero upper half with a zero low half makes a stray write visible in any of the four
    // registers, and shows below which half the device keeps.
    for (std::uint32_t reg : {0x2000u, 0x302Cu, 0x3030u, 0x3034u}) zel_sim::write_register(reg, 0xABCD0000);
    auto r = device.write_sync_mark(c.reg, c.mark);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::invalid(*c.error));
      for (std::uint32_t reg : {0x2000u, 0x302Cu, 0x3030u, 0x3034u}) {
        EXPECT_EQ(zel_sim::read_register(reg), 0xABCD0000u) << "register " << reg << " written";
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug_string();
      // The whole register is written, mark in the low half and upper half 0, then read back once.
      // (The register's upper half is the device's and keeps its value.)
      const auto seen = zel_sim::bar_accesses();
      // Guards the size() - 2 below, which would wrap around with fewer than two accesses.
      ASSERT_GE(seen.size(), 2u);
      const auto& write = seen[seen.size() - 2];
      const auto& read = seen.back();
      EXPECT_TRUE(write.write);
      EXPECT_EQ(write.offset, c.reg);
      // The value sent is the bare mark, not merged with what the register held; the register then
      // reads 0xABCDFFFF for mark 0xFFFF because the device keeps its own half.
      EXPECT_EQ(write.value, c.mark);
      EXPECT_FALSE(read.write);
      EXPECT_EQ(read.offset, c.reg);
      EXPECT_EQ(zel_sim::read_register(c.reg), 0xABCD0000u | c.mark);
    }
  }
}

TEST(SetMark, WritesRegister302C) {
  Device device = test::open_sim();
  ASSERT_TRUE(device.set_mark(5).has_value());
  EXPECT_EQ(zel_sim::read_register(0x302C), 5u);
  // The neighbouring synchronization register stays 0: set_mark is tied to 0x302C.
  EXPECT_EQ(zel_sim::read_register(0x3030), 0u);
  auto r = device.set_mark(0x10000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::invalid("HSP mark out of range"));
  // The refused mark was not cut down to 16 bits and written, which would have left 0 here instead
  // of 5.
  EXPECT_EQ(zel_sim::read_register(0x302C), 5u);
}

TEST(WaitMark, ZeroTimeoutReadsOnceAndComparesTheLowHalf) {
  struct Case {
    std::uint32_t reg;
    std::uint32_t value;     // what the register holds
    std::uint32_t expected;
    std::optional<std::string> timeout;
  };
  // Only the observed value is reduced to its low half: 0xFFFF0007 matches 7, but an expected
  // 0x10000 can never match, since the 0 observed is compared with the full 65536.
  for (const Case& c : {Case{0x302C, 0, 0, std::nullopt}, Case{0x302C, 0x00010000, 0, std::nullopt},
                        Case{0x3030, 0xFFFF0007, 7, std::nullopt},
                        Case{0x302C, 3, 0, "HSP register 0x302c: expected 0, observed 3"},
                        Case{0x3030, 0x00020001, 2, "HSP register 0x3030: expected 2, observed 1"},
                        Case{0x302C, 0x00010000, 0x10000, "HSP register 0x302c: expected 65536, observed 0"}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.reg << " holds " << c.value);
    Device device = test::open_sim();
    zel_sim::write_register(c.reg, c.value);
    Events events;
    // A timeout of 0 still takes one look, so a mark already in place succeeds and does not time
    // out.
    auto r = device.wait_mark(c.reg, c.expected, 0ns);
    const std::string reg = c.reg == 0x302C ? "0x302c" : "0x3030";
    // Logged whatever the outcome; "observed HSP mark" follows only when the wait succeeds, with
    // the low half as its value.
    expect_event(events, "waiting for HSP mark", Level::trace,
                 {{"register", reg}, {"expected", std::to_string(c.expected)}, {"timeout_ms", "0"}});
    if (c.timeout) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::timeout(*c.timeout));
      EXPECT_EQ(r.error().to_string(), "device timeout: " + *c.timeout);
      EXPECT_TRUE(events.with_message("observed HSP mark").empty());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug_string();
      expect_event(events, "observed HSP mark", Level::trace,
                   {{"register", reg}, {"observed", std::to_string(c.value & 0xFFFF)}});
    }
  }
}

TEST(WaitMark, TimeoutFieldIsWholeMillisecondsTruncated) {
  Device device = test::open_sim();
  // Rounded down and not to the nearest: 1,999,999 ns gives 1 and 999,999 ns gives 0. This
  // concerns the logged field.
  for (const auto& [timeout, text] : {std::pair{std::chrono::nanoseconds(1999999), "1"},
                                      std::pair{std::chrono::nanoseconds(10s), "10000"},
                                      std::pair{std::chrono::nanoseconds(999999), "0"}}) {
    Events events;
    // The register is 0 on a newly opened device, so the wait succeeds at once and the 10-second
    // case costs no time.
    ASSERT_TRUE(device.wait_mark(0x302C, 0, timeout).has_value());
    const auto e = events.with_message("waiting for HSP mark");
    ASSERT_EQ(e.size(), 1u);
    ASSERT_NE(e[0].field("timeout_ms"), nullptr);
    EXPECT_EQ(*e[0].field("timeout_ms"), text);
  }
}

TEST(WaitMark, SeesTheDeviceClearTheMark) {
  Device device = test::open_sim();
  ASSERT_TRUE(device.set_mark(1).has_value());
  // The device takes the mark while the host is already waiting; the wait allows far longer.
  std::atomic<bool> waiting{false};
  std::thread player([&] {
    while (!waiting.load()) std::this_thread::yield();
    // The flag is raised just before wait_mark is called, so the pause gives the host time to be
    // polling. If the write came early the wait would still succeed, so timing cannot fail the
    // test.
    std::this_thread::sleep_for(2ms);
    zel_sim::write_register(0x302C, 0x00050000);  // low half cleared; upper half does not count
  });
  waiting = true;
  auto r = device.wait_mark(0x302C, 0, 60s);
  // Joined before the result is checked, because destroying a thread that is still joinable ends
  // the program.
  player.join();
  EXPECT_TRUE(r.has_value()) << r.error().debug_string();
}

TEST(WaitMark, InvalidRegisterFailsWithTheOffsetError) {
  Device device = test::open_sim();
  // 0x302E lies two bytes into 0x302C. The bad offset comes back as its own error and not as a
  // timeout.
  auto r = device.wait_mark(0x302E, 0, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriverError::invalid("configuration offset 0x302e"));
}

TEST(WaitAutoloader, LooksOnlyAtBit8) {
  struct Case {
    std::uint32_t control;
    bool idle;
  };
  // Bit 8 is 0x100. 0xFFFFFEFF has every other bit set and counts as idle, while 0x100 alone
  // counts as busy.
  for (const Case c : {Case{0xFFFFFEFF, true}, Case{0, true}, Case{0x100, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.control);
    zel_sim::FaultPlan plan;
    plan.autoloader_busy = true;  // the simulated autoloader leaves the register alone
    Device device = test::open_sim(plan);
    zel_sim::write_register(0x2068, c.control);
    Events events;
    auto r = device.wait_autoloader(0ns);
    if (c.idle) {
      EXPECT_TRUE(r.has_value()) << r.error().debug_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::timeout("hardware autoloader"));
      EXPECT_EQ(r.error().to_string(), "device timeout: hardware autoloader");
    }
    // Unlike wait_mark, this wait logs no event, whether it succeeds or times out.
    EXPECT_TRUE(events.all().empty());
  }
}

TEST(WaitAutoloader, SeesTheAutoloaderFinish) {
  zel_sim::FaultPlan plan;
  plan.autoloader_busy = true;
  Device device = test::open_sim(plan);
  // The held autoloader stalls the device, but this test's player changes the register from
  // another thread: the host's sleeps must be real for the player to come in time.
  zel_sim::set_time(zel_sim::Time::real);
  // Set before the player starts; written afterwards it could overwrite the player's value and
  // leave the autoloader busy for the full 60 seconds.
  zel_sim::write_register(0x2068, 0x100);
  std::thread player([] {
    std::this_thread::sleep_for(2ms);
    // Bit 8 is clear in 0x3F, which is enough for idle although lower bits are set.
    zel_sim::write_register(0x2068, 0x3F);
  });
  auto r = device.wait_autoloader(60s);
  player.join();
  EXPECT_TRUE(r.has_value()) << r.error().debug_string();
}

}  // namespace
}  // namespace zel_driver
