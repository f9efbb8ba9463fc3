// Session storage and page layout, the write jitter, attach and start, and release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <zel_driver/kernel.h>
#include <zel_driver/registers.h>
#include <zel_driver/session.h>

#include "device_responder.h"
#include "sim_device.h"
#include "sim_device_test.h"
#include "host_exchange_fixtures.h"

namespace zel_driver {
namespace {

using namespace zel_driver::testing;

// Drives a host exchange session against the simulated device, from page layout through start to
// release, and compares the outcome with what the simulation recorded. The layout tests call the
// layout function alone; the others create a session on the fixture's device, and where start must
// get past its waits a responder plays the device's side of the registers. Checks read three
// shared records: the request list, the attachment table and captured events. The request list
// keeps growing within a test, so cases that run in a loop compare against a count taken
// beforehand.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(HostPageLayout, PagesFollowListOrderAtPageBoundaries) {
  // Expected offsets follow one rule: a page starts at the previous page's end rounded up to the
  // page size. The storage size is the last page's end, not rounded, and at least 1.
  struct Case {
    const char* what;
    std::vector<HostPage> pages;
    long page_size;
    HostPageMap expected;
    std::uint64_t storage_size;
  };
  // The first case traced with page size 4096: page 7 covers 0 to 100, and 100 rounds up to 4096.
  // Page 2 then ends at 8192, already a boundary. Page 5 is empty, so page 9 shares its offset
  // 8192 and ends at 8202, the storage size. The last case ends at exactly 2^32, the upper limit,
  // which is still accepted.
  const Case cases[] = {
      {"worked example: a zero-size page does not advance the offset",
       {{7, 100}, {2, 4096}, {5, 0}, {9, 10}},
       4096,
       {{7, {0, 100}}, {2, {4096, 4096}}, {5, {8192, 0}}, {9, {8192, 10}}},
       8202},
      {"no pages: one byte of storage", {}, 4096, {}, 1},
      {"one empty page: still one byte", {{3, 0}}, 4096, {{3, {0, 0}}}, 1},
      {"exact multiples lie back to back", {{1, 8192}, {2, 4096}}, 4096, {{1, {0, 8192}}, {2, {8192, 4096}}}, 12288},
      {"a one-byte page leaves a gap to the next boundary", {{1, 1}, {2, 1}}, 4096, {{1, {0, 1}}, {2, {4096, 1}}}, 4097},
      {"list order, not index order", {{9, 5}, {1, 5}}, 16, {{9, {0, 5}}, {1, {16, 5}}}, 21},
      {"a repeated index replaces the record; its space stays used",
       {{4, 10}, {4, 3}},
       16,
       {{4, {16, 3}}},
       19},
      {"alignment 1 packs pages", {{1, 3}, {2, 5}}, 1, {{1, {0, 3}}, {2, {3, 5}}}, 8},
      {"largest arena the session accepts", {{1, 1}, {2, (std::uint64_t{1} << 32) - 4096}}, 4096,
       {{1, {0, 1}}, {2, {4096, (std::uint64_t{1} << 32) - 4096}}}, std::uint64_t{1} << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = layout_host_pages(c.pages, c.page_size);
    // Stops here on a refusal, since the checks below dereference the result.
    ASSERT_TRUE(layout.has_value()) << error_text(layout);
    EXPECT_EQ(layout->pages, c.expected);
    EXPECT_EQ(layout->storage_size, c.storage_size);
  }
}

TEST(HostPageLayout, RefusesBadPageSizesAndArenasTooLarge) {
  struct Case {
    const char* what;
    std::vector<HostPage> pages;
    long page_size;
    std::string error;
  };
  const std::string bad_page_size = invalid("invalid host page size");
  const std::string too_large = invalid("host page arena is too large");
  // The 64-bit cases guard against sums that wrap to a small number. Page 2 of size 2^64 - 101
  // placed at offset 4096 would end at 3995 after wrapping, and rounding 2^64 - 101 up to a
  // multiple of 4096 gives 2^64, which wraps to 0. Either would slip under the 2^32 limit if only
  // the wrapped value were compared. A bad page size is refused even when there are no pages to
  // place.
  const Case cases[] = {
      {"negative page size", {}, -4096, bad_page_size},
      {"zero page size", {}, 0, bad_page_size},
      {"not a power of two", {{1, 1}}, 3, bad_page_size},
      {"one more than a power of two", {{1, 1}}, 4097, bad_page_size},
      {"page end does not fit in 64 bits", {{1, 8}, {2, u64_max - 100}}, 4096, too_large},
      {"rounding up does not fit in 64 bits", {{1, u64_max - 100}, {2, 1}}, 4096, too_large},
      {"one byte more than the largest arena", {{1, (std::uint64_t{1} << 32) + 1}}, 4096, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_text(layout_host_pages(c.pages, c.page_size)), c.error);
  }
}

// Pages 3 (64 bytes), 1 (100 bytes) and 8 (4106 bytes), attached in the order 1, 3, 8; page 6 is
// laid out but never attached.
HostExchange three_page_exchange() {
  HostExchange exchange;
  // 0x51 is 81 in decimal, the form in which the start event shows it.
  exchange.startup_mark = 0x51;
  exchange.command_page = 3;
  exchange.command_offset = 8;
  // List order fixes the offsets and differs from the attach order, so a mix-up of the two shows.
  // With 4096-byte pages the offsets are 0, 4096, 8192 and 12288; page 8 is 10 bytes longer than
  // 4096, so storage ends at 16394.
  exchange.pages = {{3, 64}, {1, 100}, {6, 16}, {8, 4106}};
  exchange.attach_order = {1, 3, 8};
  return exchange;
}

// The indices of the detach requests since reset, after the first `skip` of them.
std::vector<std::uint64_t> detach_requests(std::size_t skip = 0) {
  std::vector<std::uint64_t> indices;
  for (const zel_sim::RequestRecord& record : zel_sim::requests()) {
    // Refused requests are recorded as well, so this lists attempts, not successful detaches.
    if (record.request == kernel::detach_buffer) indices.push_back(record.argument);
  }
  // The skip count is capped at the list's length, so a larger one yields an empty list instead of
  // an iterator past the end.
  indices.erase(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(std::min(skip, indices.size())));
  return indices;
}

std::size_t count_requests(unsigned long request) {
  // Counts from the last reset, so a caller inside a loop has to subtract the count it took before
  // its case.
  const auto records = zel_sim::requests();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                [&](const auto& r) { return r.request == request; }));
}

using HostSessionTest = SimDeviceTest;

TEST_F(HostSessionTest, CreateLaysOutZeroedStorageAndTouchesNoDevice) {
  // Compared as a difference, so requests recorded before this point do not matter.
  const std::size_t requests_before = zel_sim::requests().size();
  auto session = HostSession::create(*device, three_page_exchange());
  ASSERT_TRUE(session.has_value()) << error_text(session);

  // The expected layout uses the running system's page size, as the session does, so the test does
  // not depend on that size being 4096.
  const auto expected = layout_host_pages(three_page_exchange().pages, ::sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(session->pages(), expected->pages);
  EXPECT_EQ(session->storage().size(), expected->storage_size);
  EXPECT_TRUE(std::all_of(session->storage().bytes().begin(), session->storage().bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(session->protocol(), three_page_exchange());
  EXPECT_TRUE(session->attached_pages().empty());
  EXPECT_FALSE(session->streamed_output().has_value());
  EXPECT_EQ(zel_sim::read_register(reg::exchange_setup), 0u);
  EXPECT_EQ(zel_sim::read_register(reg::hsp_mark), 0u);

  // Releasing a session that never started makes no device call either.
  session = std::unexpected(DriverError::invalid("released"));
  EXPECT_EQ(zel_sim::requests().size(), requests_before);
}

TEST_F(HostSessionTest, CreateRefusesAnArenaTooLargeBeforeAllocating) {
  HostExchange exchange;
  // Page 2 cannot start at 0, because page 1 comes first, so adding its size of 2^64 - 11
  // overflows for any usual page size.
  exchange.pages = {{1, 4096}, {2, u64_max - 10}};
  EXPECT_EQ(error_text(HostSession::create(*device, exchange)),
            invalid("host page arena is too large"));
}

TEST_F(HostSessionTest, JitterAbsentOrZeroAndDeterministicPerSeed) {
  auto session = HostSession::create(*device, three_page_exchange());
  ASSERT_TRUE(session.has_value());
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scoped(sink, Level::trace);
  const std::string message = "delaying host synchronization write";

  // The delay is called directly, without a start, so the events counted in this test come from
  // these calls alone.
  session->delay_host_write();
  EXPECT_TRUE(sink->with_message(message).empty()) << "no jitter configured, yet an event";

  // A bound of zero is not the same as no jitter: the delay is still drawn and reported, as 0
  // microseconds, while an unset jitter reports nothing.
  session->set_write_jitter(1, std::chrono::nanoseconds(0));
  for (int i = 0; i < 3; ++i) session->delay_host_write();
  auto events = sink->with_message(message);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event.level, Level::trace);
    EXPECT_EQ(event.target, "zel_driver");
    ASSERT_NE(event.field("delay_micros"), nullptr);
    EXPECT_EQ(*event.field("delay_micros"), "0");
  }

  // Two microseconds at most (999 ns truncate away): draws from {0, 1, 2}, both ends reached, and
  // the same seed draws the same sequence again.
  const auto draws = [&](std::uint64_t seed) {
    // Events of an earlier draw are dropped first, so each result holds just its own 200 values.
    sink->clear();
    // 2999 ns divided by 1000 truncates to 2, and the bound itself can be drawn. Setting the
    // jitter again restarts the sequence from the seed, which is what makes the repeat with seed
    // 42 equal.
    session->set_write_jitter(seed, std::chrono::nanoseconds(2999));
    for (int i = 0; i < 200; ++i) session->delay_host_write();
    std::vector<std::string> values;
    for (const auto& event : sink->with_message(message)) values.push_back(*event.field("delay_micros"));
    return values;
  };
  const auto first = draws(42);
  // The seed is fixed, so whether 200 draws reach all three values does not change from run to
  // run.
  const std::set<std::string> seen(first.begin(), first.end());
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(draws(42), first);
  EXPECT_NE(draws(43), first);

  // Replaces the jitter left by the draws above, so silence afterwards proves removal and not
  // merely that none was set.
  session->set_write_jitter(42, std::chrono::nanoseconds(-1));
  sink->clear();
  session->delay_host_write();
  EXPECT_TRUE(sink->with_message(message).empty()) << "a negative bound removes the jitter";
}

TEST_F(HostSessionTest, StartAttachesInOrderAndCompletesTheHandshake) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scoped(sink, Level::info);
  // Has to exist before start, whose two register waits need an answer from the device's side.
  DeviceResponder responder;
  {
    // The session lives in an inner block so that its release, which detaches the pages, can be
    // checked after the block while the recorded requests are still at hand.
    auto session = HostSession::create(*device, three_page_exchange());
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->start().has_value());

    EXPECT_TRUE(responder.saw_start_mark());
    EXPECT_EQ(responder.handovers(), 1u);
    EXPECT_EQ(zel_sim::read_register(reg::exchange_setup), reg::exchange_setup_value);
    EXPECT_EQ(std::vector<std::uint32_t>(session->attached_pages().begin(),
                                         session->attached_pages().end()),
              (std::vector<std::uint32_t>{1, 3, 8}));
    // Attach begins by clearing the whole attachment table, once, and not once per page.
    EXPECT_EQ(count_requests(kernel::detach_all_buffers), 1u);

    // The device sees each page at its place in storage, with its size; page 6 is not attached.
    const auto table = zel_sim::attachments();
    // The loop below indexes three entries, so a shorter table has to end the test here.
    ASSERT_EQ(table.size(), 3u);
    const std::uint32_t order[] = {1, 3, 8};
    for (std::size_t i = 0; i < 3; ++i) {
      // The table is in attach order while the offsets come from list order. With 4096-byte pages,
      // page 1 comes first in the table but sits at storage offset 4096, and page 3 comes second
      // at offset 0.
      const HostPageRange range = session->pages().at(order[i]);
      EXPECT_EQ(table[i].index, order[i]);
      EXPECT_EQ(table[i].address, session->storage().address() + range.offset);
      EXPECT_EQ(table[i].size, range.size);
    }

    const auto events = sink->events();
    // The sink takes info level and up, so the trace events of the waits are not counted here.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "starting host exchange session");
    EXPECT_EQ(*events[0].field("startup_mark"), "81");
    EXPECT_EQ(events[1].message, "attaching host exchange pages");
    // Counts the attach order, not the layout: four pages are laid out and three are attached.
    EXPECT_EQ(*events[1].field("pages"), "3");
    EXPECT_EQ(events[2].message, "host exchange session started");
    EXPECT_TRUE(events[2].fields.empty());
    for (const auto& event : events) {
      EXPECT_EQ(event.level, Level::info);
      EXPECT_EQ(event.target, "zel_driver");
    }
  }
  // Released: detached last attached first.
  EXPECT_EQ(detach_requests(), (std::vector<std::uint64_t>{8, 3, 1}));
  EXPECT_TRUE(zel_sim::attachments().empty());
}

TEST_F(HostSessionTest, StartWithAnEmptyAttachOrderStillHandshakes) {
  HostExchange exchange = three_page_exchange();
  // The four pages are still laid out in storage; only the list of those to attach is empty. Start
  // must still clear the device's table and hand over control.
  exchange.attach_order.clear();
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scoped(sink, Level::info);
  DeviceResponder responder;
  auto session = HostSession::create(*device, exchange);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  EXPECT_TRUE(responder.saw_start_mark());
  EXPECT_EQ(responder.handovers(), 1u);
  EXPECT_EQ(count_requests(kernel::detach_all_buffers), 1u);
  EXPECT_TRUE(session->attached_pages().empty());
  EXPECT_TRUE(zel_sim::attachments().empty());
  EXPECT_EQ(*sink->with_message("attaching host exchange pages").at(0).field("pages"), "0");
}

TEST_F(HostSessionTest, WriteJitterPrecedesEachStartMark) {
  auto sink = std::make_shared<CaptureSink>();
  // The delay events are at trace level and would not be captured at info.
  ScopedSink scoped(sink, Level::trace);
  DeviceResponder responder;
  auto session = HostSession::create(*device, three_page_exchange());
  ASSERT_TRUE(session.has_value());
  session->set_write_jitter(9, std::chrono::microseconds(3));
  ASSERT_TRUE(session->start().has_value());
  // One delay before the mark on 0x302C and one before the mark on 0x3030, each right before it.
  std::vector<std::string> sequence;
  for (const auto& event : sink->events()) {
    // Other events are filtered out, so the expected sequence fixes only the order of delays,
    // waits and the attach step. A mark written without a delay before it would leave a gap in
    // that sequence.
    if (event.message == "delaying host synchronization write" ||
        event.message == "attaching host exchange pages" ||
        event.message == "waiting for HSP mark") {
      sequence.push_back(event.message);
    }
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{
                          "delaying host synchronization write", "waiting for HSP mark",
                          "attaching host exchange pages", "delaying host synchronization write",
                          "waiting for HSP mark"}));
}

TEST_F(HostSessionTest, AttachFailuresRollBackOrKeepWhatTheSessionKeeps) {
  struct Case {
    const char* what;
    std::vector<HostPage> pages;
    std::vector<std::uint32_t> attach_order;
    // The page index whose attach the simulated driver refuses; without one, the failure comes
    // from the pages themselves.
    std::optional<std::uint32_t> attach_fails;
    std::string error;
    std::vector<std::uint32_t> attached_after;  // still attached and listed after the failure
    std::vector<std::uint64_t> detached;        // detach requests, in order, up to the release
  };
  // Two kinds of failure end differently. When attaching a page fails, the pages attached before
  // it are detached again, last first. When an index in the attach order has no page, start
  // returns without rolling back: with order 2, 7, 1, page 2 stays attached and listed, page 1 is
  // never tried, and page 2 is withdrawn on release.
  const Case cases[] = {
      {"third of four attaches fails: second then first detached, fourth never tried",
       {{1, 8}, {2, 8}, {3, 8}, {4, 8}}, {1, 2, 3, 4}, 3u,
       "attach host buffer: Invalid argument", {}, {2, 1}},
      {"a page of size 0 cannot be attached", {{1, 8}, {2, 0}}, {1, 2}, std::nullopt,
       invalid("empty host buffer"), {}, {1}},
      {"a missing page keeps earlier attachments until release", {{1, 8}, {2, 8}}, {2, 7, 1},
       std::nullopt, invalid("missing host page 7"), {2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zel_sim::FaultPlan faults;
    // Assigned in every case, so a case without an index also clears the fault of the case before
    // it.
    faults.attach_fails_index = c.attach_fails;
    zel_sim::set_faults(faults);
    const std::size_t detaches_before = detach_requests().size();
    const std::size_t attaches_before = count_requests(kernel::attach_buffer);
    DeviceResponder responder;
    HostExchange exchange;
    exchange.pages = c.pages;
    exchange.attach_order = c.attach_order;
    {
      auto session = HostSession::create(*device, exchange);
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(error_text(session->start()), c.error);
      EXPECT_EQ(std::vector<std::uint32_t>(session->attached_pages().begin(),
                                           session->attached_pages().end()),
                c.attached_after);
      EXPECT_EQ(zel_sim::attachments().size(), c.attached_after.size());
      // Checked while the session is alive, because its release adds a detach for the pages it
      // kept.
      EXPECT_EQ(detach_requests(detaches_before), c.detached);
      EXPECT_EQ(responder.handovers(), 0u) << "the device was handed control after a failed attach";
    }
    if (c.attach_fails) {
      // The refused attach counts too: pages 1, 2 and 3 were tried, and page 4 was not.
      EXPECT_EQ(count_requests(kernel::attach_buffer) - attaches_before, 3u);
    }
    EXPECT_TRUE(zel_sim::attachments().empty()) << "left attached after release";
  }
}

// Detaching every buffer is attach's first request: when the kernel driver refuses it, start
// fails with that request's error, and nothing is attached, listed, handed over or detached later.
TEST_F(HostSessionTest, DetachAllFailingEndsTheStartBeforeAnyAttach) {
  struct Case {
    const char* what;
    int error;
    int result;
    DriverError expected;
    const char* shown;
  };
  // A request fails either with an errno or by returning a nonzero result without one. The two
  // give different errors, and both must end the start.
  const Case cases[] = {
      {"fails with EIO", EIO, 0, DriverError::io("detach all host buffers", EIO),
       "detach all host buffers: Input/output error"},
      {"returns 1", 0, 1, DriverError::io("detach all host buffers", RequestReturned{1}),
       "detach all host buffers: request returned 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zel_sim::set_faults(test::failing_request(kernel::detach_all_buffers, c.error, c.result));
    const std::size_t detaches_before = detach_requests().size();
    const std::size_t attaches_before = count_requests(kernel::attach_buffer);
    DeviceResponder responder;
    {
      auto session = HostSession::create(*device, three_page_exchange());
      ASSERT_TRUE(session.has_value());
      const auto started = session->start();
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error(), c.expected) << started.error().debug_string();
      EXPECT_EQ(started.error().to_string(), c.shown);
      EXPECT_TRUE(session->attached_pages().empty());
      EXPECT_EQ(responder.handovers(), 0u);
      // A session whose start failed must refuse calls.
      EXPECT_FALSE(session->invoke("anything", {}).has_value());
    }
    EXPECT_EQ(count_requests(kernel::attach_buffer), attaches_before);
    EXPECT_TRUE(detach_requests(detaches_before).empty()) << "release detached a page never attached";
    EXPECT_TRUE(zel_sim::attachments().empty());
    // The responder plays the device without a loaded application, which the simulated device
    // notes for the start mark; nothing else may stand in its log.
    EXPECT_THAT(zel_sim::protocol_log(),
                ::testing::Each(::testing::HasSubstr("while no bootloader or application runs")))
        << zel_sim::report();
    // Clears the fault so that the last case does not leave the request failing after the loop.
    zel_sim::set_faults({});
  }
}

TEST_F(HostSessionTest, ASecondStartIsRefusedAndDetachesNothing) {
  HostExchange started = three_page_exchange();
  // Gives the started session a call to run at the end of the test, which shows that refused
  // starts did not break it.
  started.calls.push_back(call("noop", {}, {}, 0));
  // Attach order 2, 7, 1 with no page 7: the first start fails with page 2 attached and listed.
  HostExchange half_attached;
  half_attached.pages = {{1, 8}, {2, 8}};
  half_attached.attach_order = {2, 7, 1};
  struct Case {
    const char* what;
    HostExchange exchange;
    std::string first_start;
    std::size_t attached;
  };
  const Case cases[] = {
      {"after a successful start", started, "<succeeded>", 3},
      {"after a failed start that left pages attached", half_attached, invalid("missing host page 7"), 1},
  };
  // One responder serves both cases, so its hand-over count carries on and is compared with a
  // count taken before the second start.
  DeviceResponder responder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = HostSession::create(*device, c.exchange);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(error_text(session->start()), c.first_start);
    const std::size_t requests_before = zel_sim::requests().size();
    const std::size_t handovers_before = responder.handovers();
    auto events = std::make_shared<CaptureSink>();
    {
      // Covers the second start alone, at trace level, so even the first event of a start that got
      // under way would show.
      ScopedSink scoped(events, Level::trace);
      EXPECT_EQ(error_text(session->start()), invalid("host session already started"));
    }
    // The message indexes the first event. That works because the streamed text is evaluated only
    // when the check fails, and then there is at least one event.
    EXPECT_TRUE(events->events().empty()) << "a refused start began: " << events->events()[0].message;
    EXPECT_EQ(zel_sim::requests().size(), requests_before) << "a refused start sent a request";
    EXPECT_EQ(responder.handovers(), handovers_before);
    // A refusal leaves the attachments as they were: three pages after the full start, one after
    // the failed start.
    EXPECT_EQ(session->attached_pages().size(), c.attached);
    EXPECT_EQ(zel_sim::attachments().size(), c.attached);
  }
  // The started session still runs its calls.
  auto session = HostSession::create(*device, started);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  ASSERT_FALSE(session->start().has_value());
  EXPECT_TRUE(session->invoke("noop", {}).has_value());
}

// The two waits of start on a device that never answers: 10 seconds each.
TEST_F(HostSessionTest, StartTimeoutsLeaveNothingOrEverythingAttached) {
  {
    // 0x3030 never reads 0 after the start mark: nothing is attached. (A responder that never
    // answers plays the device, so the 10 seconds pass in virtual time.)
    zel_sim::write_register(reg::hsp_exchange, 1);
    DeviceResponder responder([](std::size_t) { return false; });
    auto session = HostSession::create(*device, three_page_exchange());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(error_text(session->start()),
              timeout("HSP register 0x3030: expected 0, observed 1"));
    EXPECT_TRUE(session->attached_pages().empty());
    // No request to clear the table was sent, which places this timeout before the attach step.
    // The second timeout has the same text, so the attachments are what tells the two apart.
    EXPECT_EQ(count_requests(kernel::detach_all_buffers), 0u);
    EXPECT_TRUE(zel_sim::attachments().empty());
    // Back to 0, or the block below would time out in the first wait instead of the second.
    zel_sim::write_register(reg::hsp_exchange, 0);
  }
  {
    // The device never answers the host's first hand-over: every page stays attached until the
    // session is released, which detaches them last first.
    DeviceResponder responder([](std::size_t) { return false; });
    const std::size_t detaches_before = detach_requests().size();
    {
      auto session = HostSession::create(*device, three_page_exchange());
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(error_text(session->start()),
                timeout("HSP register 0x3030: expected 0, observed 1"));
      EXPECT_EQ(session->attached_pages().size(), 3u);
      EXPECT_EQ(zel_sim::attachments().size(), 3u);
    }
    EXPECT_EQ(detach_requests(detaches_before), (std::vector<std::uint64_t>{8, 3, 1}));
  }
}

TEST_F(HostSessionTest, MovingASessionMovesItsAttachments) {
  DeviceResponder responder;
  auto created = HostSession::create(*device, three_page_exchange());
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->start().has_value());
  const std::size_t detaches_before = detach_requests().size();
  {
    HostSession moved = std::move(*created);
    // Destroys the session that was moved from. It must no longer count the pages as its own, or
    // it would detach pages the new session still uses.
    created = std::unexpected(DriverError::invalid("released"));  // the moved-from shell goes first
    EXPECT_EQ(detach_requests().size(), detaches_before) << "a moved-from session detached pages";
    EXPECT_EQ(moved.attached_pages().size(), 3u);

    // Move-assigning over a started session withdraws its pages before taking the other's.
    auto other = HostSession::create(*device, HostExchange{});
    // This session was never started, so it brings no pages; the three detaches counted below
    // belong to the session being overwritten.
    ASSERT_TRUE(other.has_value());
    moved = std::move(*other);
    EXPECT_EQ(detach_requests().size(), detaches_before + 3);
    EXPECT_TRUE(zel_sim::attachments().empty());
  }
}

TEST_F(HostSessionTest, ClosingReportsAPageTheDeviceWasNotDetachedFrom) {
  struct Case {
    const char* what;
    int error;
    int result;
    // Also decides whether the detach fault is set at all.
    std::optional<DriverError> closed;  // nothing: close succeeds
    bool close_first;                   // false: only the session's release detaches
  };
  // All three detaches fail, but the error names page 8: pages are tried last attached first, and
  // the first failure is the one kept.
  const DriverError eio = DriverError::io("detach host buffer", OsError{EIO}, 8);
  const Case cases[] = {
      {"detach succeeds", 0, 0, std::nullopt, true},
      {"detach fails with EIO", EIO, 0, eio, true},
      {"detach returns 1", 0, 1, DriverError::io("detach host buffer", RequestReturned{1}, 8), true},
      {"detach fails on release alone", EIO, 0, eio, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceResponder responder;
    auto warnings = std::make_shared<CaptureSink>();
    ScopedSink scoped(warnings, Level::warn);
    const std::size_t detaches_before = detach_requests().size();
    {
      auto session = HostSession::create(*device, three_page_exchange());
      ASSERT_TRUE(session.has_value());
      ASSERT_TRUE(session->start().has_value());
      // Set after start has succeeded, so only the withdrawal of the pages meets the fault.
      if (c.closed) zel_sim::set_faults(test::failing_request(kernel::detach_buffer, c.error, c.result));
      if (c.close_first) {
        const auto closed = session->close();
        EXPECT_EQ(closed.has_value(), !c.closed);
        if (c.closed) {
          EXPECT_EQ(closed.error(), *c.closed) << closed.error().debug_string();
          // A second close returns the stored error and does not try the pages again; the list of
          // three detaches checked below would otherwise be longer.
          EXPECT_EQ(session->close().error(), *c.closed) << "the failure was forgotten";
        }
        // The list is emptied even when detaching failed, so the later release has nothing left to
        // try.
        EXPECT_TRUE(session->attached_pages().empty());
        // After a failed detach the driver may still hold the memory, so the storage has to stay
        // mapped even past the session's release.
        EXPECT_EQ(session->storage().kept_mapped(), c.closed.has_value());
      }
    }
    // Every page is tried once, last attached first, whichever of close and release does it.
    EXPECT_EQ(detach_requests(detaches_before), (std::vector<std::uint64_t>{8, 3, 1}));
    const auto warned = warnings->with_message("host buffer detach failed");
    // A release has no result to return, so for the case without a close the warnings, one per
    // page, are the only report of the failure.
    ASSERT_EQ(warned.size(), c.closed ? 3u : 0u);
    if (c.closed) {
      EXPECT_EQ(*warned[0].field("index"), "8");
      EXPECT_EQ(*warned[0].field("error"), c.closed->to_string());
      EXPECT_EQ(*warned[2].field("index"), "1");
    }
    test::expect_nothing_unmapped_under_the_device();
    // The driver still holds the pages whose detach failed; without this the next case would start
    // with them in the table and the fault still set.
    test::detach_what_the_driver_kept(*device);
  }
}

TEST_F(HostSessionTest, ADetachThatFailsWhileRollingBackAnAttachIsReportedOnClose) {
  zel_sim::FaultPlan faults = test::failing_request(kernel::detach_buffer, EIO);
  // Both faults act in one start: page 1 attaches, page 3 is refused, and the detach that should
  // undo page 1 fails as well. Page 8 is not reached.
  faults.attach_fails_index = 3;
  zel_sim::set_faults(faults);
  DeviceResponder responder;
  {
    auto session = HostSession::create(*device, three_page_exchange());
    ASSERT_TRUE(session.has_value());
    // Page 1 was attached before page 3 failed; rolling it back fails in turn.
    EXPECT_EQ(error_text(session->start()), "attach host buffer: Invalid argument");
    // Start reports the attach error, since that is what stopped it. The failed rollback shows in
    // other ways: page 1 is no longer listed, the storage stays mapped, and close returns the
    // detach error with index 1.
    EXPECT_TRUE(session->attached_pages().empty());
    EXPECT_TRUE(session->storage().kept_mapped());
    EXPECT_EQ(session->close().error(), DriverError::io("detach host buffer", OsError{EIO}, 1));
  }
  test::expect_nothing_unmapped_under_the_device();
  test::detach_what_the_driver_kept(*device);
}

}  // namespace
}  // namespace zel_driver
