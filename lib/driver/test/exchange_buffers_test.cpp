// Exchange buffer register offsets and control words, and the guard that holds the registers in
// their load-time state, on the simulated device.
#include <zel_driver/exchange_buffers.h>

#include <vector>

#include <gtest/gtest.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

// Instances 0 to 7, spaced 0x400 apart: 0x5404 + 7 * 0x400 = 0x7004. The addresses are spelled out
// so that a mistake in the address arithmetic cannot repeat itself in the expectation.
const std::vector<std::uint32_t> primary = {0x5404, 0x5804, 0x5C04, 0x6004, 0x6404, 0x6804, 0x6C04, 0x7004};
const std::vector<std::uint32_t> secondary = {0x1B804, 0x1BC04, 0x1C004, 0x1C404,
                                              0x1C804, 0x1CC04, 0x1D004, 0x1D404};

TEST(Xb, AddressOfEveryInstance) {
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(xb::address(i), primary[i]) << i;
    EXPECT_EQ(xb::address(i + 8), secondary[i]) << i + 8;
  }
}

TEST(Xb, ControlWordRepeatsTheLowSixBitsOfTheRequestId) {
  struct Case {
    std::uint32_t request_id;
    std::uint32_t word;
  };
  // The six bits are placed at bits 3, 9, 15 and 21, and bit 1 is set in every word. Request 1
  // gives 0x8 + 0x200 + 0x8000 + 0x200000 + 0x2 = 0x0020820A. Higher bits of the request are
  // dropped, so 64 gives the word of 0 and 0x41 the word of 1.
  for (const Case c : {Case{0, 0x00000002}, Case{1, 0x0020820A}, Case{63, 0x07FFFFFA}, Case{64, 0x00000002},
                       Case{0x41, 0x0020820A}, Case{0xFFFFFFFF, 0x07FFFFFA}, Case{0x2A, 0x05555552}}) {
    EXPECT_EQ(xb::control(c.request_id), c.word) << c.request_id;
  }
}

// Register values of the sixteen instances, in instance order.
std::vector<std::uint32_t> instances() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t r : primary) out.push_back(zel_sim::read_register(r));
  for (std::uint32_t r : secondary) out.push_back(zel_sim::read_register(r));
  return out;
}

// Builds the expectation in the order instances() reads: eight primary values, then eight
// secondary ones. resize fills only the added elements, so the first eight keep their value.
std::vector<std::uint32_t> repeated(std::uint32_t first8, std::uint32_t last8) {
  std::vector<std::uint32_t> out(8, first8);
  out.resize(16, last8);
  return out;
}

TEST(ExchangeBufferGuard, LoadStateThenPrimaryThenAllRestored) {
  struct Case {
    std::uint32_t ccsr;
    std::uint32_t load_ccsr;
  };
  // The load-time value is the old one with bits 1 and 10 (0x402) cleared and the rest kept:
  // 0x12345678 has only bit 10 of the two set and becomes 0x12345278.
  for (const Case c : {Case{0xFFFFFFFF, 0xFFFFFBFD}, Case{0x00000402, 0}, Case{0x12345678, 0x12345278}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ccsr);
    Device device = test::open_sim();
    zel_sim::write_register(0x2000, c.ccsr);
    {
      auto guard = ExchangeBufferGuard::create(device);
      ASSERT_TRUE(guard.has_value()) << guard.error().debug_string();
      EXPECT_EQ(guard->saved_ccsr(), c.ccsr);
      // The operational words are control(0) = 2 for the primary instances and control(1) =
      // 0x0020820A for the secondary ones. During the load all sixteen hold control(63) =
      // 0x07FFFFFA instead.
      EXPECT_EQ(guard->operational(), (std::array<std::uint32_t, 16>{2, 2, 2, 2, 2, 2, 2, 2, 0x0020820A, 0x0020820A,
                                                                    0x0020820A, 0x0020820A, 0x0020820A, 0x0020820A,
                                                                    0x0020820A, 0x0020820A}));
      EXPECT_EQ(instances(), repeated(0x07FFFFFA, 0x07FFFFFA));
      EXPECT_EQ(zel_sim::read_register(0x2000), c.load_ccsr);

      ASSERT_TRUE(guard->restore_primary().has_value());
      EXPECT_EQ(instances(), repeated(0x00000002, 0x07FFFFFA));
      // Restoring the primary instances must leave register 0x2000 at its load-time value; only
      // restore_all puts the saved one back.
      EXPECT_EQ(zel_sim::read_register(0x2000), c.load_ccsr);

      ASSERT_TRUE(guard->restore_all().has_value());
      EXPECT_EQ(instances(), repeated(0x00000002, 0x0020820A));
      EXPECT_EQ(zel_sim::read_register(0x2000), c.ccsr);

      // Release writes the same seventeen registers again: make them differ to see it.
      for (std::uint32_t r : secondary) zel_sim::write_register(r, 0);
      zel_sim::write_register(0x2000, 0);
    }
    // The guard is gone by now. The secondary registers and 0x2000 were zeroed after restore_all,
    // so their values here can only come from its release.
    EXPECT_EQ(instances(), repeated(0x00000002, 0x0020820A));
    EXPECT_EQ(zel_sim::read_register(0x2000), c.ccsr);
  }
}

TEST(ExchangeBufferGuard, ReleaseRestoresWhenTheLoadStopsHalfway) {
  Device device = test::open_sim();
  zel_sim::write_register(0x2000, 0x402);
  {
    auto guard = ExchangeBufferGuard::create(device).value();
    ExchangeBufferGuard moved = std::move(guard);  // only the last owner restores
    // Moving the guard must not restore anything: the registers stay in the load state until
    // `moved` leaves the scope. No restore method is called in this test, so the values checked
    // after the scope come from the release alone.
    EXPECT_EQ(instances(), repeated(0x07FFFFFA, 0x07FFFFFA));
  }
  EXPECT_EQ(instances(), repeated(0x00000002, 0x0020820A));
  EXPECT_EQ(zel_sim::read_register(0x2000), 0x402u);
}

}  // namespace
}  // namespace zel_driver
