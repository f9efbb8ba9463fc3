// Streaming host calls: the phase schedule of input and output batches through shared page bytes,
// the deferred collection, and what a failed streaming call leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <zel_driver/session.h>

#include "device_responder.h"
#include "sim_device_test.h"
#include "host_exchange_fixtures.h"

namespace zel_driver {
namespace {

using namespace zel_driver::testing;

constexpr std::uint32_t command_page = 1;
constexpr std::uint32_t window_page = 2;  // the bytes every streaming call below passes through
constexpr std::uint32_t plain_page = 3;
constexpr std::size_t window = 8;         // window bytes [0, 8) of the window page

// What the device writes over the window in phase p: distinct per phase and per byte, and never
// one of the input bytes used below (1 to 16).
std::vector<std::uint8_t> pattern(std::size_t phase) {
  std::vector<std::uint8_t> bytes(window);
  for (std::size_t i = 0; i < window; ++i) bytes[i] = static_cast<std::uint8_t>(0x60 + phase * 8 + i);
  return bytes;
}

// The streaming application: in every phase it overwrites the window with pattern(phase), and
// in the first phase of a call it records the command word.
struct ScramblingDevice {
  std::atomic<std::size_t> first_handover{1};  // hand-over that is phase 0 of the next call
  std::mutex mutex;
  std::vector<std::uint32_t> commands;

  DeviceResponder::Handler handler() {
    return [this](std::size_t handover) {
      if (handover < first_handover) return true;
      const std::size_t phase = handover - first_handover;
      if (phase == 0) {
        const auto command = DeviceResponder::page(command_page);
        std::lock_guard lock(mutex);
        commands.push_back(le32(command));
      }
      const auto next = pattern(phase);
      std::copy(next.begin(), next.end(), DeviceResponder::page(window_page).begin());
      return true;
    };
  }
};

// Looks at the window at the instant of each hand-over, on the host's thread: a session with a
// write jitter reports its delay right before it writes the mark. The probe records the window
// as the host hands it over, then stamps it with 0xEE: whatever the host moves after its mark
// instead of before meets the stamp and shows up as a wrong output. Every event also goes on to
// `next`.
class HandOverProbe final : public zel_diag::Sink {
 public:
  HandOverProbe(std::span<std::uint8_t> window_bytes, std::shared_ptr<zel_diag::Sink> next)
      : window_(window_bytes), next_(std::move(next)) {}
  void write(const zel_diag::Event& event) override {
    next_->write(event);
    if (event.message != "delaying host synchronization write") return;
    seen.emplace_back(window_.begin(), window_.end());
    std::fill(window_.begin(), window_.end(), 0xEE);
  }
  std::vector<std::vector<std::uint8_t>> seen;

 private:
  std::span<std::uint8_t> window_;
  std::shared_ptr<zel_diag::Sink> next_;
};

// What the host moves before handing phase p over: nothing, input slices, or output slices.
struct Move {
  char kind = '-';  // '-', 'i' or 'o'
  std::vector<std::size_t> slices;
};
const Move none{};
Move in(std::vector<std::size_t> slices) { return {'i', std::move(slices)}; }
Move out(std::vector<std::size_t> slices) { return {'o', std::move(slices)}; }

struct ScheduleCase {
  const char* what;
  HostCall call;
  std::vector<Move> moves;  // one per phase, as the schedule prescribes
};

// Input slices a, b, c (4 bytes each) all through window bytes [0, 4); outputs likewise.
HostCall unbatched(const char* name, std::uint32_t phases) {
  return call(name, {slice(window_page, 0, 0, 4), slice(window_page, 0, 4, 4), slice(window_page, 0, 8, 4)},
              {slice(window_page, 0, 0, 4), slice(window_page, 0, 4, 4), slice(window_page, 0, 8, 4)},
              phases, 0x5000 + phases);
}

// Four input slices in two batches and three output slices in two batches, two slices per
// batch side by side in the window.
HostCall batched(const char* name, std::uint32_t phases) {
  HostCall c = call(name,
                    {slice(window_page, 0, 0, 4), slice(window_page, 4, 4, 4),
                     slice(window_page, 0, 8, 4), slice(window_page, 4, 12, 4)},
                    {slice(window_page, 4, 0, 4), slice(window_page, 0, 4, 4), slice(window_page, 4, 8, 4)},
                    phases, 0x6000 + phases);
  c.input_batch_ends = {2, 4};
  c.output_batch_ends = {1, 3};
  return c;
}

std::vector<ScheduleCase> schedule_cases() {
  HostCall single = call("single", {slice(window_page, 0, 0, 8)}, {slice(window_page, 0, 0, 8)}, 9, 77);
  // Output slice covering bytes 4-11 only: the first four output bytes are 0, not poison.
  HostCall gapped = call("gapped", {slice(window_page, 0, 0, 4)}, {slice(window_page, 0, 4, 8)}, 5, 78);
  return {
      {"no batch ends: slice k in phase 2k, output j in phase 2(I + 1 + j)",
       unbatched("unbatched", 13),
       {in({0}), none, in({1}), none, in({2}), none, none, none, out({0}), none, out({1}), none, out({2})}},
      {"batch ends on both sides, exactly 2(I + O) + 1 phases",
       batched("batched", 9),
       {in({0, 1}), none, in({2, 3}), none, none, none, out({0}), none, out({1, 2})}},
      {"more phases than batches: later even phases move nothing",
       single,
       {in({0}), none, none, none, out({0}), none, none, none, none}},
      {"fewer phases than 2I - 1: the last input batch is never copied, outputs come from collect",
       unbatched("short", 3),
       {in({0}), none, in({1})}},
      {"phases end between output batches: the rest is collected afterwards",
       batched("cut", 7),
       {in({0, 1}), none, in({2, 3}), none, none, none, out({0})}},
      {"no phases: nothing copied, every output collected from the pages as they stand",
       unbatched("idle", 0),
       {}},
      {"gap in the output stays zero", gapped, {in({0}), none, none, none, out({0})}},
  };
}

HostExchange streaming_exchange(std::vector<HostCall> calls) {
  HostExchange exchange;
  exchange.command_page = command_page;
  exchange.pages = {{command_page, 16}, {window_page, 64}, {plain_page, 64}};
  exchange.attach_order = {command_page, window_page, plain_page};
  exchange.calls = std::move(calls);
  return exchange;
}

class StreamingCallTest : public SimDeviceTest {
 protected:
  void start(HostExchange exchange) {
    responder.emplace(device_model.handler());
    auto created = HostSession::create(*device, std::move(exchange));
    ASSERT_TRUE(created.has_value()) << error_text(created);
    session.emplace(std::move(*created));
    ASSERT_TRUE(session->start().has_value());
  }

  std::vector<std::uint8_t> window_bytes() const {
    const auto bytes = session->storage().bytes().subspan(session->pages().at(window_page).offset, window);
    return {bytes.begin(), bytes.end()};
  }

  void TearDown() override {
    session.reset();
    responder.reset();
    SimDeviceTest::TearDown();
  }

  ScramblingDevice device_model;
  std::optional<DeviceResponder> responder;
  std::optional<HostSession> session;
};

TEST_F(StreamingCallTest, MovesEachBatchInItsPhase) {
  const auto cases = schedule_cases();
  std::vector<HostCall> calls;
  for (const ScheduleCase& c : cases) calls.push_back(c.call);
  ASSERT_NO_FATAL_FAILURE(start(streaming_exchange(calls)));
  session->set_write_jitter(1, std::chrono::nanoseconds(0));
  auto sink = std::make_shared<CaptureSink>();

  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_call_reuses_storage(c.call));
    ASSERT_EQ(c.moves.size(), c.call.phases);
    const auto input = counting_bytes(static_cast<std::size_t>(*host_input_extent(c.call)), 1);

    // What the device must see in each phase, and what the call must return, by the schedule.
    std::vector<std::uint8_t> state = window_bytes();
    std::vector<std::vector<std::uint8_t>> expected_seen;
    std::vector<std::uint8_t> expected_output(static_cast<std::size_t>(*host_output_extent(c.call)), 0);
    std::size_t captured = 0;
    const auto capture = [&](std::size_t index) {
      const HostSlice& s = c.call.outputs[index];
      std::copy_n(state.begin() + static_cast<std::ptrdiff_t>(s.page_offset), s.size,
                  expected_output.begin() + static_cast<std::ptrdiff_t>(s.file_offset));
      captured = index + 1;
    };
    for (std::size_t phase = 0; phase < c.moves.size(); ++phase) {
      for (const std::size_t index : c.moves[phase].slices) {
        if (c.moves[phase].kind == 'i') {
          const HostSlice& s = c.call.inputs[index];
          std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(s.file_offset), s.size,
                      state.begin() + static_cast<std::ptrdiff_t>(s.page_offset));
        } else {
          capture(index);
        }
      }
      expected_seen.push_back(state);
      state = pattern(phase);
    }
    for (std::size_t index = captured; index < c.call.outputs.size(); ++index) capture(index);

    device_model.first_handover = responder->handovers();
    const std::size_t handovers_before = responder->handovers();
    sink->clear();
    auto probe = std::make_shared<HandOverProbe>(
        std::span(const_cast<std::uint8_t*>(session->storage().data()) +
                      session->pages().at(window_page).offset,
                  window),
        sink);
    std::optional<ScopedSink> probing(std::in_place, probe, Level::trace);
    const auto output = session->invoke(c.call.name, input);
    probing.reset();
    ASSERT_TRUE(output.has_value()) << error_text(output);
    EXPECT_EQ(*output, expected_output);
    EXPECT_EQ(responder->handovers() - handovers_before, c.call.phases);
    EXPECT_FALSE(session->streamed_output().has_value());
    EXPECT_EQ(probe->seen, expected_seen);
    if (c.call.phases > 0) {
      std::lock_guard lock(device_model.mutex);
      EXPECT_EQ(device_model.commands.back(), c.call.command);
    } else {
      EXPECT_EQ(window_bytes(), state) << "a call without phases copied input";
    }

    const auto events = sink->with_message("invoking streaming host exchange call");
    EXPECT_TRUE(sink->with_message("host exchange call completed").empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("call"), c.call.name);
    EXPECT_EQ(*events[0].field("command"), std::to_string(c.call.command));
    EXPECT_EQ(*events[0].field("phases"), std::to_string(c.call.phases));
  }
}

TEST_F(StreamingCallTest, DeferredCaptureIsTakenByCollect) {
  ASSERT_NO_FATAL_FAILURE(start(streaming_exchange({unbatched("stream", 11)})));
  const auto input = counting_bytes(12);
  auto call = session->invoke_streaming_deferred("stream", input);
  ASSERT_TRUE(call.has_value()) << error_text(call);
  EXPECT_EQ(*call, unbatched("stream", 11));
  // Phases 8 and 10 captured outputs 0 and 1; output 2 waits for collect.
  ASSERT_TRUE(session->streamed_output().has_value());
  EXPECT_EQ(session->streamed_output()->captured, 2u);
  std::vector<std::uint8_t> partial = pattern(7);
  partial.resize(4);
  const auto nine = pattern(9);
  partial.insert(partial.end(), nine.begin(), nine.begin() + 4);
  partial.resize(12, 0);
  EXPECT_EQ(session->streamed_output()->bytes, partial);

  const auto output = session->collect(*call);
  ASSERT_TRUE(output.has_value());
  const auto last = pattern(10);
  std::copy_n(last.begin(), 4, partial.begin() + 8);
  EXPECT_EQ(*output, partial);
  EXPECT_FALSE(session->streamed_output().has_value());
}

TEST_F(StreamingCallTest, RefusedStreamingCallsMoveNothing) {
  HostCall wrong_ends = unbatched("wrong_ends", 3);
  wrong_ends.input_batch_ends = {2, 5};
  HostCall reversed = unbatched("reversed", 3);
  reversed.output_batch_ends = {2, 1, 3};
  HostCall huge = unbatched("huge", 3);
  huge.outputs.push_back(slice(window_page, 0, max_host_output_bytes, 4));
  ASSERT_NO_FATAL_FAILURE(start(streaming_exchange({unbatched("stream", 13), wrong_ends, reversed, huge})));
  struct Case {
    const char* name;
    std::size_t input_size;
    std::string error;
    bool direct;  // through invoke_streaming_deferred rather than invoke
  };
  const Case cases[] = {
      {"stream", 11, invalid("stream expects 12 bytes"), false},
      {"stream", 13, invalid("stream expects 12 bytes"), true},
      {"missing", 0, invalid("unknown host call missing"), true},
      {"wrong_ends", 12, invalid("host batch outside host call slices"), false},
      {"reversed", 12, invalid("host batch outside host call slices"), false},
      {"huge", 12, invalid("host call huge output too large"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = window_bytes();
    const auto input = counting_bytes(c.input_size);
    if (c.direct) {
      EXPECT_EQ(error_text(session->invoke_streaming_deferred(c.name, input)), c.error);
    } else {
      EXPECT_EQ(error_text(session->invoke(c.name, input)), c.error);
    }
    EXPECT_EQ(window_bytes(), before) << "pages written by a refused call";
    EXPECT_EQ(responder->handovers(), 1u) << "the device was handed a refused call";
    EXPECT_FALSE(session->streamed_output().has_value());
  }
}

TEST_F(StreamingCallTest, AFailedStreamingCallLeavesNoCaptureForTheNextCall) {
  // Output 0 is captured in phase 4; output 1 names a page the session does not have (a host
  // exchange that skipped validation) and fails the call in phase 6.
  HostCall broken = call("broken", {slice(window_page, 0, 0, 4)},
                         {slice(window_page, 0, 0, 4), slice(9, 0, 4, 4)}, 7, 90);
  HostCall plain = call("plain", {slice(plain_page, 0, 0, 2)}, {slice(plain_page, 8, 0, 3)}, 0, 91);
  ASSERT_NO_FATAL_FAILURE(start(streaming_exchange({broken, plain})));

  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "invoke_streaming_deferred" : "invoke");
    device_model.first_handover = responder->handovers();
    const auto input = counting_bytes(4);
    const auto failed = direct ? error_text(session->invoke_streaming_deferred("broken", input))
                               : error_text(session->invoke("broken", input));
    EXPECT_EQ(failed, invalid("missing output page"));
    EXPECT_FALSE(session->streamed_output().has_value()) << "partial capture kept";

    const auto output = session->invoke("plain", counting_bytes(2));
    ASSERT_TRUE(output.has_value()) << error_text(output);
    EXPECT_EQ(*output, std::vector<std::uint8_t>(3, poison_byte));
  }
}

TEST_F(StreamingCallTest, NoCallIsHandedAnotherCallsCapture) {
  // "stream" returns 12 bytes; "plain" returns 20 poison bytes of its own (no phases).
  HostCall plain = call("plain", {slice(plain_page, 0, 0, 2)}, {slice(plain_page, 8, 0, 20)}, 0, 91);
  ASSERT_NO_FATAL_FAILURE(start(streaming_exchange({unbatched("stream", 11), plain})));
  using Next = std::function<Result<std::vector<std::uint8_t>>(HostSession&)>;
  const std::vector<std::pair<const char*, Next>> cases = {
      {"invoke of another call", [](HostSession& s) { return s.invoke("plain", counting_bytes(2)); }},
      {"prepare and drive of another call",
       [](HostSession& s) -> Result<std::vector<std::uint8_t>> {
         auto prepared = s.prepare("plain", counting_bytes(2));
         if (!prepared) return std::unexpected(prepared.error());
         return s.drive(*prepared);
       }},
      {"collect of another call", [&](HostSession& s) { return s.collect(plain); }},
  };
  for (const auto& [what, next] : cases) {
    SCOPED_TRACE(what);
    device_model.first_handover = responder->handovers();
    ASSERT_TRUE(session->invoke_streaming_deferred("stream", counting_bytes(12)).has_value());
    ASSERT_TRUE(session->streamed_output().has_value());
    const auto output = next(*session);
    ASSERT_TRUE(output.has_value()) << error_text(output);
    EXPECT_EQ(*output, std::vector<std::uint8_t>(20, poison_byte));
    EXPECT_FALSE(session->streamed_output().has_value());
  }
}

TEST_F(StreamingCallTest, AnInputOverTheCommandWordIsRefusedBeforeAnyPageIsTouched) {
  // The command word is bytes [0, 4) of the command page.
  const std::vector<HostCall> refused = {
      call("streamed_over", {slice(command_page, 0, 0, 4)}, {slice(command_page, 0, 0, 4)}, 3, 0x11),
      call("plain_over", {slice(plain_page, 0, 0, 2), slice(command_page, 3, 2, 2)},
           {slice(plain_page, 8, 0, 4)}, 1, 0x12),
  };
  const std::vector<HostCall> accepted = {
      call("just_after", {slice(command_page, 4, 0, 4)}, {slice(plain_page, 8, 0, 4)}, 1, 0x13),
      call("empty_inside", {slice(command_page, 2, 0, 0)}, {slice(plain_page, 8, 0, 4)}, 1, 0x14),
  };
  std::vector<HostCall> calls = refused;
  calls.insert(calls.end(), accepted.begin(), accepted.end());
  ASSERT_NO_FATAL_FAILURE(start(streaming_exchange(calls)));
  const auto storage = [&] {
    return std::vector<std::uint8_t>(session->storage().bytes().begin(), session->storage().bytes().end());
  };
  for (const HostCall& c : refused) {
    SCOPED_TRACE(c.name);
    const auto input = std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef};
    const auto before = storage();
    const std::size_t handovers = responder->handovers();
    const std::string error = invalid("host call " + c.name + " input overlaps the command word");
    EXPECT_EQ(error_text(session->invoke(c.name, input)), error);
    EXPECT_EQ(error_text(session->prepare(c.name, input)), error);
    EXPECT_EQ(error_text(session->invoke_streaming_deferred(c.name, input)), error);
    EXPECT_EQ(storage(), before) << "a refused call wrote into the pages";
    EXPECT_EQ(responder->handovers(), handovers) << "the device was handed a refused call";
  }
  for (const HostCall& c : accepted) {
    SCOPED_TRACE(c.name);
    device_model.first_handover = responder->handovers();
    ASSERT_TRUE(session->invoke(c.name, counting_bytes(static_cast<std::size_t>(*host_input_extent(c)))).has_value());
    std::lock_guard lock(device_model.mutex);
    EXPECT_EQ(device_model.commands.back(), c.command);
  }
}

TEST_F(StreamingCallTest, EachPhaseMarkHasItsOwnJitterDelay) {
  ASSERT_NO_FATAL_FAILURE(start(streaming_exchange({unbatched("stream", 5)})));
  session->set_write_jitter(3, std::chrono::microseconds(2));
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scoped(sink, Level::trace);
  device_model.first_handover = responder->handovers();
  ASSERT_TRUE(session->invoke("stream", counting_bytes(12)).has_value());
  // Per phase: wait, delay, mark, wait.
  std::string sequence;
  for (const auto& event : sink->events()) {
    if (event.message == "delaying host synchronization write") sequence += 'd';
    if (event.message == "waiting for HSP mark") sequence += 'w';
  }
  EXPECT_EQ(sequence, "wdwwdwwdwwdwwdw");
}

}  // namespace
}  // namespace zel_driver
