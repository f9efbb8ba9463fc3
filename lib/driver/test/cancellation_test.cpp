// A cancellation request ends the device waits at once, as an interrupted wait, whatever their
// deadline; a value that is already there still wins, and clearing the request restores waiting.
#include <zel_driver/cancellation.h>
#include <zel_driver/device.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

using namespace std::chrono_literals;

// Withdraws the request whatever the test's outcome, so that no other test sees it.
struct Cancelled {
  Cancelled() { request_cancellation(); }
  ~Cancelled() { clear_cancellation(); }
};

TEST(Cancellation, EndsMarkAndAutoloaderWaitsAsAnInterruptedWait) {
  zel_sim::FaultPlan plan;
  plan.autoloader_busy = true;  // the simulated autoloader leaves its register to the test
  Device device = test::open_sim(plan);
  zel_sim::write_register(0x302C, 1);
  {
    const Cancelled cancelled;
    EXPECT_TRUE(cancellation_requested());
    // Far longer deadlines than the test could wait out: only the request can end them.
    auto mark = device.wait_mark(0x302C, 0, 1h);
    ASSERT_FALSE(mark.has_value());
    EXPECT_EQ(mark.error(), DriverError::io("interrupted device wait", EINTR));
    EXPECT_EQ(mark.error().to_string(), "interrupted device wait: Interrupted system call");

    zel_sim::write_register(0x2068, 0x100);  // autoloader busy
    auto autoloader = device.wait_autoloader(1h);
    ASSERT_FALSE(autoloader.has_value());
    EXPECT_EQ(autoloader.error(), DriverError::io("interrupted device wait", EINTR));

    // A mark that is already there is seen before the request is looked at.
    EXPECT_TRUE(device.wait_mark(0x302C, 1, 1h).has_value());
  }
  EXPECT_FALSE(cancellation_requested());
  zel_sim::write_register(0x302C, 0);
  EXPECT_TRUE(device.wait_mark(0x302C, 0, 0ms).has_value());
}

}  // namespace
}  // namespace zel_driver
