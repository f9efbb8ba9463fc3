// Plain host calls: input, poison and command word before the first phase, one handshake per
// phase, output after the last; the errors of call lookup, lengths and pages; timeout wrapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <zel_driver/registers.h>
#include <zel_driver/session.h>

#include "device_responder.h"
#include "sim_device_test.h"
#include "host_exchange_fixtures.h"

namespace zel_driver {
namespace {

using namespace zel_driver::testing;

constexpr std::uint32_t command_page = 1;
constexpr std::uint32_t input_page = 2;
constexpr std::uint32_t output_page = 3;
constexpr std::uint64_t command_offset = 12;

// "add" takes 16 input bytes in two slices with a gap between them in the page, and returns each
// byte plus one in one output slice; the device computes at the last of its three phases.
HostCall add_call() {
  return call("add", {slice(input_page, 0, 0, 8), slice(input_page, 16, 8, 8)},
              {slice(output_page, 4, 0, 16)}, 3, 0x11223344);
}

HostExchange plain_exchange(std::vector<HostCall> calls) {
  HostExchange exchange;
  exchange.command_page = command_page;
  exchange.command_offset = command_offset;
  exchange.pages = {{command_page, 64}, {input_page, 256}, {output_page, 256}};
  exchange.attach_order = {command_page, input_page, output_page};
  exchange.calls = std::move(calls);
  return exchange;
}

// What the device saw of one call: the command word and the output area at its first phase.
// `first_handover` is the hand-over that starts the next call (the session's start is 0).
struct DeviceView {
  std::atomic<std::size_t> first_handover{1};
  std::mutex mutex;
  std::vector<std::uint32_t> commands;
  std::vector<std::vector<std::uint8_t>> output_areas;
};

// The "add" application: phases counted from `view.first_handover`, calls back to back.
DeviceResponder::Handler add_application(DeviceView& view, std::uint32_t phases) {
  return [&view, phases](std::size_t handover) {
    if (handover < view.first_handover) return true;
    const std::size_t phase = (handover - view.first_handover) % phases;
    auto command = DeviceResponder::page(command_page).subspan(command_offset, 4);
    auto input = DeviceResponder::page(input_page);
    auto output = DeviceResponder::page(output_page).subspan(4, 16);
    if (phase == 0) {
      std::lock_guard lock(view.mutex);
      view.commands.push_back(le32(command));
      view.output_areas.emplace_back(output.begin(), output.end());
    }
    if (phase == phases - 1) {
      for (std::size_t i = 0; i < 8; ++i) output[i] = static_cast<std::uint8_t>(input[i] + 1);
      for (std::size_t i = 0; i < 8; ++i) output[8 + i] = static_cast<std::uint8_t>(input[16 + i] + 1);
    }
    return true;
  };
}

std::vector<std::uint8_t> plus_one(std::vector<std::uint8_t> bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(b + 1);
  return bytes;
}

class PlainCallTest : public SimDeviceTest {
 protected:
  // A started session over `exchange`, answered by `handler`.
  void start(HostExchange exchange, DeviceResponder::Handler handler) {
    responder.emplace(std::move(handler));
    auto created = HostSession::create(*device, std::move(exchange));
    ASSERT_TRUE(created.has_value()) << error_text(created);
    session.emplace(std::move(*created));
    ASSERT_TRUE(session->start().has_value());
  }

  void TearDown() override {
    session.reset();
    responder.reset();
    SimDeviceTest::TearDown();
  }

  std::optional<DeviceResponder> responder;
  std::optional<HostSession> session;
};

TEST_F(PlainCallTest, RunsThroughItsPhasesAndReturnsTheDevicesOutput) {
  DeviceView view;
  ASSERT_NO_FATAL_FAILURE(start(plain_exchange({add_call()}), add_application(view, 3)));
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scoped(sink, Level::info);

  const auto input = counting_bytes(16, 10);
  const auto output = session->invoke("add", input);
  ASSERT_TRUE(output.has_value()) << error_text(output);
  EXPECT_EQ(*output, plus_one(input));
  EXPECT_EQ(responder->handovers(), 1u + 3u);

  // Before the first phase the device saw the command word and poisoned output areas.
  ASSERT_EQ(view.commands.size(), 1u);
  EXPECT_EQ(view.commands[0], 0x11223344u);
  EXPECT_EQ(view.output_areas[0], std::vector<std::uint8_t>(16, poison_byte));

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "invoking host exchange call");
  EXPECT_EQ(*events[0].field("call"), "add");
  EXPECT_EQ(*events[0].field("command"), "287454020");
  EXPECT_EQ(*events[0].field("phases"), "3");
  EXPECT_EQ(events[1].message, "host exchange call completed");
  EXPECT_EQ(*events[1].field("call"), "add");
  EXPECT_EQ(*events[1].field("output_bytes"), "16");

  // A second call overwrites what it needs: the output is computed from the new input.
  const auto again = session->invoke("add", counting_bytes(16, 200));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, plus_one(counting_bytes(16, 200)));
  EXPECT_EQ(view.output_areas.at(1), std::vector<std::uint8_t>(16, poison_byte));
}

TEST_F(PlainCallTest, RefusedCallsTouchNeitherPagesNorDevice) {
  HostExchange exchange = plain_exchange({add_call()});
  HostCall huge = call("huge", {}, {slice(output_page, 0, max_host_output_bytes, 1)}, 1);
  HostCall lost_input = call("lost_input", {slice(9, 0, 0, 4)}, {}, 1);
  HostCall lost_output = call("lost_output", {}, {slice(9, 0, 0, 4)}, 1);
  HostCall outside = call("outside", {slice(output_page, 250, 0, 8)}, {}, 1);  // output page is last
  exchange.calls.insert(exchange.calls.end(), {huge, lost_input, lost_output, outside});
  ASSERT_NO_FATAL_FAILURE(start(exchange, [](std::size_t) { return true; }));
  struct Case {
    const char* name;
    std::size_t input_size;
    std::string error;
  };
  const Case cases[] = {
      {"sub", 16, invalid("unknown host call sub")},
      {"ad", 16, invalid("unknown host call ad")},
      {"add", 15, invalid("add expects 16 bytes")},
      {"add", 17, invalid("add expects 16 bytes")},
      {"huge", 0, invalid("host call huge output too large")},
      {"lost_input", 4, invalid("missing input page")},
      {"lost_output", 0, invalid("missing output page")},
      {"outside", 8, invalid("host slice outside host page storage")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(session->invoke(c.name, counting_bytes(c.input_size))), c.error);
    EXPECT_TRUE(std::all_of(session->storage().bytes().begin(), session->storage().bytes().end(),
                            [](std::uint8_t b) { return b == 0; }))
        << "pages written by a refused call";
    EXPECT_EQ(responder->handovers(), 1u) << "the device was handed a refused call";
  }
}

TEST_F(PlainCallTest, CommandWordMustLieInStorage) {
  struct Case {
    std::uint32_t command_page;
    std::uint64_t command_offset;
    std::string error;
  };
  const Case cases[] = {
      {9, 0, invalid("missing command page")},
      {output_page, 256 - 3, invalid("host command word outside host page storage")},
      {output_page, std::numeric_limits<std::uint64_t>::max() - 1,
       invalid("host command word outside host page storage")},
  };
  for (const Case& c : cases) {
    HostExchange exchange = plain_exchange({call("nothing", {}, {}, 1, 7)});
    exchange.command_page = c.command_page;
    exchange.command_offset = c.command_offset;
    auto created = HostSession::create(*device, exchange);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(error_text(created->write_command(exchange.calls[0])), c.error);
    // The unstarted session refuses the call before it gets that far.
    EXPECT_EQ(error_text(created->invoke("nothing", {})), invalid("host session not attached"));
  }
}

TEST_F(PlainCallTest, ZeroPhasesReadsThePagesBackWithoutTheDevice) {
  HostCall echo = call("echo", {slice(input_page, 0, 0, 4)}, {slice(output_page, 0, 0, 6)}, 0, 5);
  ASSERT_NO_FATAL_FAILURE(start(plain_exchange({echo}), [](std::size_t) { return true; }));
  const auto output = session->invoke("echo", std::vector<std::uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(output.has_value()) << error_text(output);
  EXPECT_EQ(*output, std::vector<std::uint8_t>(6, poison_byte));
  EXPECT_EQ(responder->handovers(), 1u);
  const auto storage = session->storage().bytes();
  const auto input_at = session->pages().at(input_page).offset;
  const auto command_at = session->pages().at(command_page).offset + command_offset;
  EXPECT_EQ(std::vector<std::uint8_t>(storage.begin() + static_cast<std::ptrdiff_t>(input_at),
                                      storage.begin() + static_cast<std::ptrdiff_t>(input_at + 4)),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<std::uint8_t>(storage.begin() + static_cast<std::ptrdiff_t>(command_at),
                                      storage.begin() + static_cast<std::ptrdiff_t>(command_at + 4)),
            (std::vector<std::uint8_t>{5, 0, 0, 0}));
}

TEST_F(PlainCallTest, TheFirstCallOfANameIsUsedAndCallerOverlapStaysPlain) {
  DeviceView view;
  HostCall shadowed = add_call();
  shadowed.command = 0xDEAD;
  // Output slices overlapping in the caller's output only: the later slice wins, no streaming.
  HostCall overlap = call("overlap", {}, {slice(output_page, 0, 0, 4), slice(output_page, 8, 2, 4)}, 0);
  ASSERT_NO_FATAL_FAILURE(
      start(plain_exchange({add_call(), shadowed, overlap}), add_application(view, 3)));
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scoped(sink, Level::info);

  ASSERT_TRUE(session->invoke("add", counting_bytes(16)).has_value());
  ASSERT_EQ(view.commands.size(), 1u);
  EXPECT_EQ(view.commands[0], 0x11223344u);

  const auto output = session->invoke("overlap", {});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, std::vector<std::uint8_t>(6, poison_byte));
  EXPECT_EQ(sink->with_message("invoking host exchange call").size(), 2u);
  EXPECT_TRUE(sink->with_message("invoking streaming host exchange call").empty());
}

TEST_F(SimDeviceTest, UnstartedSessionRunsCallsOnlyWithAnEmptyAttachOrder) {
  HostExchange exchange = plain_exchange({call("echo", {slice(input_page, 0, 0, 2)},
                                               {slice(input_page, 0, 0, 2)}, 0)});
  exchange.calls.push_back(call("plain", {slice(input_page, 0, 0, 2)}, {slice(output_page, 0, 0, 2)}, 0));
  auto session = HostSession::create(*device, exchange);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(error_text(session->invoke("plain", counting_bytes(2))), invalid("host session not attached"));
  EXPECT_EQ(error_text(session->invoke("echo", counting_bytes(2))), invalid("host session not attached"));
  EXPECT_EQ(error_text(session->invoke_streaming_deferred("echo", counting_bytes(2))),
            invalid("host session not attached"));

  exchange.attach_order.clear();
  auto unattached = HostSession::create(*device, exchange);
  ASSERT_TRUE(unattached.has_value());
  EXPECT_EQ(unattached->invoke("plain", counting_bytes(2)), std::vector<std::uint8_t>(2, poison_byte));
}

TEST_F(SimDeviceTest, CallPlansMoveWithTheSessionAndYieldToACallersOwnSlices) {
  // Zero-phase calls on sessions that attach nothing. "peek" copies its input to the input page
  // and returns the command word the session wrote, read back through its output slice.
  HostExchange exchange = plain_exchange(
      {call("peek", {slice(input_page, 4, 0, 4)}, {slice(command_page, command_offset, 0, 4)}, 0, 0x0A0B0C0D)});
  exchange.attach_order.clear();
  // Another session's "peek" over one small page: its storage and its plan differ.
  HostExchange small;
  small.command_page = command_page;
  small.command_offset = 0;
  small.pages = {{command_page, 16}};
  small.calls = {call("peek", {slice(command_page, 8, 0, 4)}, {slice(command_page, 0, 0, 4)}, 0, 0x01020304)};
  const std::vector<std::uint8_t> command_bytes{0x0D, 0x0C, 0x0B, 0x0A};

  auto created = HostSession::create(*device, exchange);
  auto other = HostSession::create(*device, small);
  ASSERT_TRUE(created.has_value() && other.has_value());
  *other = std::move(*created);
  HostSession moved(std::move(*other));
  EXPECT_EQ(moved.invoke("peek", std::vector<std::uint8_t>{1, 2, 3, 4}), command_bytes);
  const auto input_at = static_cast<std::ptrdiff_t>(moved.pages().at(input_page).offset + 4);
  EXPECT_EQ(std::vector<std::uint8_t>(moved.storage().bytes().begin() + input_at,
                                      moved.storage().bytes().begin() + input_at + 4),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));

  // A call handed to collect with other output slices than the protocol's is copied by its own.
  auto prepared = moved.prepare("peek", std::vector<std::uint8_t>{5, 6, 7, 8});
  ASSERT_TRUE(prepared.has_value()) << error_text(prepared);
  HostCall shifted = *prepared;
  shifted.outputs = {slice(command_page, command_offset, 1, 3)};
  EXPECT_EQ(moved.collect(shifted), (std::vector<std::uint8_t>{0, 0x0D, 0x0C, 0x0B}));
  shifted.outputs = {slice(9, 0, 0, 1)};
  EXPECT_EQ(error_text(moved.collect(shifted)), invalid("missing output page"));
  EXPECT_EQ(moved.collect(*prepared), command_bytes);
}

// Performs `action` on the host thread right after the `nth` event with `message` (from 0).
class TriggerSink final : public zel_diag::Sink {
 public:
  TriggerSink(std::string message, std::size_t nth, std::function<void()> action)
      : message_(std::move(message)), nth_(nth), action_(std::move(action)) {}
  void write(const zel_diag::Event& event) override {
    if (event.message == message_ && seen_++ == nth_) action_();
  }

 private:
  std::string message_;
  std::size_t nth_;
  std::size_t seen_ = 0;
  std::function<void()> action_;
};

// Each of these waits out the 10-second handshake timeout once.
TEST_F(PlainCallTest, TimeoutsAfterTheHostsMarkAreWrappedWithTheirPhase) {
  DeviceView view;
  auto answer = add_application(view, 3);
  ASSERT_NO_FATAL_FAILURE(start(plain_exchange({add_call()}), [answer](std::size_t handover) {
    return handover == 1 ? false : answer(handover);  // never answers phase 0 of the call
  }));
  const auto output = session->invoke("add", counting_bytes(16));
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(),
            DriverError::timeout(
                "host call add phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1"));
  EXPECT_EQ(session->attached_pages().size(), 3u) << "a failed call must leave the session started";
}

TEST_F(PlainCallTest, TimeoutsBeforeThePhaseAreReportedUnchanged) {
  DeviceView view;
  ASSERT_NO_FATAL_FAILURE(start(plain_exchange({add_call()}), add_application(view, 3)));
  // Phase 0 and phase 1 each observe two marks; right after the fourth, the device holds 0x3030
  // at 7, so the wait at the start of phase 2 never sees 0.
  auto trigger = std::make_shared<TriggerSink>("observed HSP mark", 3, [] {
    zel_sim::write_register(reg::hsp_exchange, 7);
  });
  {
    ScopedSink scoped(trigger, Level::trace);
    EXPECT_EQ(error_text(session->invoke("add", counting_bytes(16))),
              timeout("HSP register 0x3030: expected 0, observed 7"));
  }
  EXPECT_EQ(responder->handovers(), 1u + 2u);

  // The session stays started: once the device lets go, the next call runs from the beginning.
  view.first_handover = responder->handovers();
  zel_sim::write_register(reg::hsp_exchange, 0);
  const auto output = session->invoke("add", counting_bytes(16, 40));
  ASSERT_TRUE(output.has_value()) << error_text(output);
  EXPECT_EQ(*output, plus_one(counting_bytes(16, 40)));
}

}  // namespace
}  // namespace zel_driver
