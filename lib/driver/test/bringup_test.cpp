// Device bring-up on the simulated device: the ICU reset and the requests around it, the
// configuration image replay and the HSP register clearing, with every event and error text.
#include <zel_driver/device.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zel_driver/kernel.h>
#include <zel_testing/config_image.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

using test::Events;
using test::expect_event;
using zel_diag::Level;
using zel_testing::ConfigRecord;

// The order matters: the tests compare whole lists against it, and the failure test takes its
// first i + 1 entries as what must have been sent.
const std::vector<unsigned long> initialize_requests = {
    kernel::stop_monitoring,   kernel::mailbox,      kernel::start_monitoring,
    kernel::accumulate_errors, kernel::notify_reset, kernel::set_secondary_id};

// The requests sent after Device::open's attach and set-ID.
std::vector<unsigned long> requests_after_open() {
  // Needs at least the two requests of a successful open in the log; with fewer, begin() + 2 would
  // run past the end.
  auto all = test::request_numbers();
  return {all.begin() + 2, all.end()};
}

TEST(Initialize, SendsTheRequestsInOrderAroundTheIcuReset) {
  Device device = test::open_sim();
  Events events;
  auto r = device.initialize();
  ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  EXPECT_EQ(requests_after_open(), initialize_requests);
  // This log is the full one, with open's two requests at 0 and 1, so entry i of
  // initialize_requests stands at i + 2: notify_reset, entry 4, is requests[6].
  const auto requests = zel_sim::requests();
  EXPECT_EQ(requests[2].argument, 0u);  // stop monitoring
  EXPECT_EQ(requests[6].argument, 0u);  // notify reset takes the integer 0, not an address
  EXPECT_NE(requests[7].argument, 0u);  // set secondary ID takes the address of a 0
  EXPECT_TRUE(zel_sim::protocol_log().empty()) << zel_sim::report();
  EXPECT_EQ(events.messages(), (std::vector<std::string>{"initializing ZEL device", "ZEL device initialized"}));
  expect_event(events, "initializing ZEL device", Level::info, {});
  expect_event(events, "ZEL device initialized", Level::info, {});
}

TEST(Initialize, EachFailingRequestEndsItWithItsOperationText) {
  // Must keep the order of initialize_requests, because index i is used for both. The texts are
  // the operation names that the errors report.
  const std::vector<std::pair<unsigned long, const char*>> steps = {
      {kernel::stop_monitoring, "stop monitoring"}, {kernel::mailbox, "ICU mailbox transaction"},
      {kernel::start_monitoring, "start monitoring"}, {kernel::accumulate_errors, "accumulate errors"},
      {kernel::notify_reset, "notify reset"},         {kernel::set_secondary_id, "set secondary ZEL ID"}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Two ways to fail: the request fails with EIO, or it sets no error but returns the positive
    // value 2. Both must end the bring-up.
    for (const auto& [error, result] : {std::pair{EIO, 0}, std::pair{0, 2}}) {
      SCOPED_TRACE(testing::Message() << steps[i].second << " errno " << error << " result " << result);
      Device device = test::open_sim(test::failing_request(steps[i].first, error, result));
      Events events;
      auto r = device.initialize();
      ASSERT_FALSE(r.has_value());
      const IoFailure* io = r.error().get<IoFailure>();
      ASSERT_NE(io, nullptr) << r.error().debug_string();
      EXPECT_EQ(io->operation, steps[i].second);
      // A request that returned a positive value says so, not what errno happened to hold.
      EXPECT_EQ(r.error(), error != 0 ? DriverError::io(steps[i].second, error)
                                      : DriverError::io(steps[i].second, RequestReturned{result}));
      // Nothing after the failing request is sent, and nothing is undone.
      EXPECT_EQ(requests_after_open(),
                std::vector<unsigned long>(initialize_requests.begin(), initialize_requests.begin() + i + 1));
      EXPECT_TRUE(events.with_message("ZEL device initialized").empty());
    }
  }
}

TEST(Initialize, IcuResponseIsJudgedByTheUpperHalfOfWordZero) {
  struct Case {
    std::uint32_t word;
    bool accepted;
  };
  // The accepted words have 0x4078 on top, with low halves 0x0000, 0xFFFF and 0x020E. Three of the
  // refused ones, 0x4079, 0xC078 and 0x4068, differ from that upper half in a single bit, so a
  // comparison that ignored one of these bits would be noticed.
  for (const Case c : {Case{0x40780000, true}, Case{0x4078FFFF, true}, Case{0x4078020E, true},
                       Case{0x4079020E, false}, Case{0xC078020E, false}, Case{0x0000020E, false},
                       Case{0x4068020E, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    zel_sim::FaultPlan plan;
    plan.icu_response = c.word;
    {
      // The mailbox call hands back the response as it came, even for the words refused below;
      // judging it is left to initialize. The inner scope ends this device's life before the
      // simulator is reset.
      Device device = test::open_sim(plan);
      auto response = device.mailbox(kernel::MailboxMessage{{0x4078020E, 0, 0, 0, 0}});
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->words[0], c.word);
    }

    // Starts a new request log under the same fault plan. Otherwise the direct mailbox request
    // above would turn up in requests_after_open.
    zel_sim::reset(zel_sim::default_node, plan);
    Device fresh = Device::open(zel_sim::default_node).value();
    auto r = fresh.initialize();
    if (c.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error().debug_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::invalid("unexpected ICU reset response"));
      EXPECT_EQ(r.error().to_string(), "invalid device data: unexpected ICU reset response");
      // Monitoring has been stopped and is not started again on this path: start_monitoring comes
      // after the response check in the sequence.
      EXPECT_EQ(requests_after_open(), (std::vector<unsigned long>{kernel::stop_monitoring, kernel::mailbox}));
    }
  }
}

// --- configuration replay ----------------------------------------------------------------------

TEST(ReplayConfiguration, WritesRecordsInOrderSkippingHspTraffic) {
  Device device = test::open_sim();
  // Nonzero values, so that reading 0 at the end shows the registers were cleared and not merely
  // left alone.
  zel_sim::write_register(0x302C, 9);
  zel_sim::write_register(0x3030, 4);
  // The records for 0x302C and 0x3030 are dropped from the replay, leaving four writes, of which
  // two go to 0x100. 0x7FFFC is the last word-aligned offset below 0x80000, which a later test
  // expects to be refused.
  const std::vector<ConfigRecord> records = {{0x3044, 0x800}, {0x302C, 0x1234}, {0x100, 1},
                                             {0x3030, 0xFFFF}, {0x100, 2}, {0x7FFFC, 0xCAFEF00D}};
  // The check without a device takes what the replay takes, captured HSP records included.
  EXPECT_TRUE(check_configuration_image(zel_testing::config_image(records)).has_value());
  Events events;
  auto r = device.replay_configuration(zel_testing::config_image(records));
  ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  EXPECT_EQ(zel_sim::read_register(0x3044), 0x800u);
  EXPECT_EQ(zel_sim::read_register(0x100), 2u);  // the later record wins: file order
  EXPECT_EQ(zel_sim::read_register(0x7FFFC), 0xCAFEF00Du);
  EXPECT_EQ(zel_sim::read_register(0x302C), 0u);
  EXPECT_EQ(zel_sim::read_register(0x3030), 0u);
  EXPECT_EQ(events.messages(),
            (std::vector<std::string>{"replaying device configuration", "discarded captured HSP protocol writes"}));
  // register_writes is the record count of the image, so it says 6 although 2 of those are
  // skipped.
  expect_event(events, "replaying device configuration", Level::info, {{"register_writes", "6"}});
  expect_event(events, "discarded captured HSP protocol writes", Level::debug, {{"skipped_host_sync_writes", "2"}});
}

TEST(ReplayConfiguration, EmptyImageStillClearsBothHspRegisters) {
  Device device = test::open_sim();
  zel_sim::write_register(0x302C, 0x00070003);
  zel_sim::write_register(0x3030, 1);
  // A header with count 0 is a valid image, unlike an image of no bytes at all, which is refused
  // as malformed.
  EXPECT_TRUE(check_configuration_image(zel_testing::config_image({})).has_value());
  Events events;
  ASSERT_TRUE(device.replay_configuration(zel_testing::config_image({})).has_value());
  // The low halves are cleared; the upper half is the device's and keeps its value.
  EXPECT_EQ(zel_sim::read_register(0x302C), 0x00070000u);
  EXPECT_EQ(zel_sim::read_register(0x3030), 0u);
  expect_event(events, "replaying device configuration", Level::info, {{"register_writes", "0"}});
  expect_event(events, "discarded captured HSP protocol writes", Level::debug, {{"skipped_host_sync_writes", "0"}});
}

TEST(ReplayConfiguration, MalformedImagesFailBeforeAnythingIsWritten) {
  using zel_testing::ConfigImageOptions;
  const std::vector<ConfigRecord> two = {{0x100, 5}, {0x104, 6}};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> image;
    const char* text;
    std::optional<std::string> announced;  // register_writes of the info event, if it is emitted
  };
  // An image is 12 bytes of header, 8 of magic and 4 of count, plus 8 per record: two records make
  // 28, hence the cases with 27 and 29. 11 bytes cannot hold the header, so no count is announced.
  // Once the magic matches, the count is announced before the size is refused, which is why even
  // 4294967295 shows up in an event.
  const std::vector<Case> cases = {
      {"11 bytes", zel_testing::config_image({}, {.magic = {}, .count = {}, .trailing_bytes = 0, .truncate = 1}),
       "bad configuration image", std::nullopt},
      {"empty", {}, "bad configuration image", std::nullopt},
      {"blank for the NUL of the magic",
       zel_testing::config_image(two, {.magic = std::array<std::uint8_t, 8>{'Z', 'E', 'L', 'C', 'F', 'G', '1', ' '},
                                       .count = {}, .trailing_bytes = 0, .truncate = 0}),
       "bad configuration image", std::nullopt},
      {"count 2, 27 bytes", zel_testing::config_image(two, {.magic = {}, .count = {}, .trailing_bytes = 0, .truncate = 1}),
       "bad configuration image size", "2"},
      {"count 2, 29 bytes", zel_testing::config_image(two, {.magic = {}, .count = {}, .trailing_bytes = 1, .truncate = 0}),
       "bad configuration image size", "2"},
      {"huge count", zel_testing::config_image(two, {.magic = {}, .count = 0xFFFFFFFF, .trailing_bytes = 0, .truncate = 0}),
       "bad configuration image size", "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device = test::open_sim();
    // The replay clears this register after the records, so a value still standing shows that a
    // refused image did not get that far.
    zel_sim::write_register(0x302C, 3);
    Events events;
    auto r = device.replay_configuration(c.image);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::invalid(c.text));
    // Found as well without a device, with the same error.
    EXPECT_EQ(check_configuration_image(c.image), std::unexpected(DriverError::invalid(c.text)));
    EXPECT_EQ(zel_sim::read_register(0x100), 0u);
    EXPECT_EQ(zel_sim::read_register(0x302C), 3u);  // not cleared either
    if (c.announced) {
      expect_event(events, "replaying device configuration", Level::info, {{"register_writes", *c.announced}});
    } else {
      EXPECT_TRUE(events.all().empty());
    }
  }
}

TEST(ReplayConfiguration, BadRecordOffsetStopsAfterTheEarlierRecords) {
  struct Case {
    std::uint32_t offset;
    const char* text;
  };
  // 0x1002 is not a multiple of 4, and 0x80000 is one word past 0x7FFFC, which is accepted.
  for (const Case c : {Case{0x1002, "configuration offset 0x1002"}, Case{0x80000, "configuration offset 0x80000"}}) {
    Device device = test::open_sim();
    zel_sim::write_register(0x302C, 3);
    const std::vector<ConfigRecord> records = {{0x100, 1}, {0x3030, 2}, {0x104, 3}, {c.offset, 4}, {0x108, 5}};
    Events events;
    auto r = device.replay_configuration(zel_testing::config_image(records));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::invalid(c.text));
    // Without a device the same record is refused, before anything could be written.
    EXPECT_EQ(check_configuration_image(zel_testing::config_image(records)),
              std::unexpected(DriverError::invalid(c.text)));
    // There is no rollback: the records before the bad one stay written, so after this error the
    // device is partly configured. A caller who wants to avoid that can run
    // check_configuration_image first, which refuses the same record without a device.
    EXPECT_EQ(zel_sim::read_register(0x100), 1u);
    EXPECT_EQ(zel_sim::read_register(0x104), 3u);
    EXPECT_EQ(zel_sim::read_register(0x108), 0u);
    EXPECT_EQ(zel_sim::read_register(0x302C), 3u);
    EXPECT_TRUE(events.with_message("discarded captured HSP protocol writes").empty());
  }
}

TEST(ClearHostSyncMarks, StuckRegisterFailsWithItsObservedLowHalf) {
  // low is the value the stuck register keeps in its low half; second_cleared says whether the
  // clearing gets as far as 0x3030, which comes second.
  struct Case {
    std::uint32_t reg;
    std::uint16_t low;
    const char* text;
    bool second_cleared;
  };
  for (const Case c : {Case{0x302C, 5, "HSP register 0x302c did not clear: observed 5", false},
                       Case{0x3030, 0xFFFF, "HSP register 0x3030 did not clear: observed 65535", true}}) {
    zel_sim::FaultPlan plan;
    plan.hsp_stuck = std::pair{c.reg, c.low};
    {
      Device device = test::open_sim(plan);
      zel_sim::write_register(0x3030, 0x40);
      auto r = device.clear_host_sync_marks();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::invalid(c.text));
      // When 0x302C does not clear, 0x3030 is not touched.
      if (!c.second_cleared) {
        EXPECT_EQ(zel_sim::read_register(0x3030), 0x40u);
      }
    }

    // The same fault reached through a replay: an image without records goes straight to the
    // clearing, whose error must come back unchanged. The discard event belongs to a successful
    // clearing, so it is missing here.
    zel_sim::reset(zel_sim::default_node, plan);
    Device again = Device::open(zel_sim::default_node).value();
    Events events;
    auto replay = again.replay_configuration(zel_testing::config_image({}));
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error(), DriverError::invalid(c.text));
    EXPECT_TRUE(events.with_message("discarded captured HSP protocol writes").empty());
  }
}

}  // namespace
}  // namespace zel_driver
