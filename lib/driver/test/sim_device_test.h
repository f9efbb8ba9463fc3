// A test fixture over the simulated device: reset and opened before each test, and checked
// after it for anything left attached, open or mapped.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include <zel_driver/device.h>
#include <zel_sim/sim.h>

namespace zel_driver::testing {

// A freshly reset simulated device, opened; after each test nothing may be left attached, open
// or mapped.
class SimDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zel_sim::reset();
    auto opened = Device::open(zel_sim::default_node);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    device.emplace(std::move(*opened));
  }

  void TearDown() override {
    device.reset();
    const zel_sim::Accounting left = zel_sim::accounting();
    EXPECT_EQ(left.attachments, 0u);
    EXPECT_EQ(left.attachments_dropped, 0u) << "a buffer was still attached when the device closed";
    EXPECT_EQ(left.open_descriptors, 0u);
    EXPECT_EQ(left.mappings, 0u);
  }

  std::optional<Device> device;
};

}  // namespace zel_driver::testing
