// The host side of the host exchange with a loaded application: host pages in one pinned buffer,
// the command word, and the mark handshake on the host exchange register (0x3030).
//
// A session is created from the open Device and its own copy of the application's HostExchange;
// creating it touches no register. `start` attaches the pages in the package's attach order and
// completes the startup handshake; `invoke` then runs named host calls, plain or streaming.
// Releasing a session detaches its attached pages, last attached first, before the storage behind
// them is unmapped. A page the device could not be detached from may still be written by it: the
// storage then stays mapped for the life of the process, and `close` reports the failure (release
// can only warn). A session must not outlive its Device and is used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zel_driver/call_plan.h>
#include <zel_driver/device.h>
#include <zel_driver/error.h>
#include <zel_driver/host_buffer.h>
#include <zel_driver/transfer.h>
#include <zel_package/application.h>

namespace zel_driver {

// How long each handshake wait of the session allows the device.
inline constexpr std::chrono::seconds host_exchange_timeout{10};

// Where every host page lies in the session's storage, and how large that storage is.
struct HostPageLayout {
  HostPageMap pages;
  std::uint64_t storage_size = 1;
};

// Lays `pages` out in list order, each at the first multiple of `page_size` at or after the end
// of the previous one; a later page with the same index replaces the earlier record, whose space
// stays consumed. The storage is the end of the last page, at least 1 byte, not rounded up.
// Invalid "invalid host page size" unless `page_size` is a positive power of two, and "host page
// arena is too large" when an offset does not fit in 64 bits.
Result<HostPageLayout> layout_host_pages(std::span<const zel_package::HostPage> pages,
                                         long page_size);

// Invalid "unknown host call {}": a session asked for a call its protocol does not have (also
// for callers that look the name up before they reach the device).
DriverError unknown_host_call(std::string_view name);

// A random delay before each host synchronization write, for shaking out timing assumptions.
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::nanoseconds max_delay{0};
};

class HostSession {
 public:
  // Lays out every page of `protocol` in one zero-filled host buffer sized to the layout, and plans
  // the copies of every call over it. Writes no register and attaches nothing.
  static Result<HostSession> create(const Device& device, zel_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&& other) noexcept;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // From now on each host synchronization write is preceded by a delay drawn uniformly from 0 to
  // `max_delay` (whole microseconds, both ends possible) by a generator seeded with `seed`. A
  // negative `max_delay` removes the jitter; zero keeps it, drawing 0 every time.
  void set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay);
  // The jitter delay itself; returns at once when no jitter is set.
  void delay_host_write();

  // Announces the host (mark 1 on 0x302C), attaches every page in attach order and completes the
  // first handshake on 0x3030. A session starts once: a session that was started, or still has
  // pages attached from a failed start, is refused with Invalid "host session already started"
  // before anything is touched.
  Result<void> start();
  // Detaches all buffers of the device, then attaches each page of the attach order. A failed
  // attach detaches every page listed as attached, last first, and empties the list.
  Result<void> attach();
  // Detaches every attached page, last attached first, each one even when an earlier one failed.
  // Returns the first detach failure of the session's life (this call's, or one while rolling back
  // a failed attach): Io "detach host buffer" naming the page. Afterwards nothing is attached;
  // the storage is released with the session.
  Result<void> close();
  // Hands control to the device: the jitter delay, then the mark 1 on 0x3030.
  Result<void> acknowledge_device();

  // Runs the named call and returns its output. A call whose slices share page bytes runs as a
  // streaming call; every other as a plain call. Only a started session runs calls.
  Result<std::vector<std::uint8_t>> invoke(std::string_view name,
                                           std::span<const std::uint8_t> input);

  // Runs the named call as `invoke` does and writes its output into `output`, which must be
  // exactly the call's output extent long (Invalid "host call output buffer of {} bytes, expected
  // {}" otherwise, before the device is asked). Allocates nothing: what a call needs was worked out
  // when the session was created, so a call repeated into one buffer costs only its copies and
  // its handshakes.
  Result<void> invoke_into(std::string_view name, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output);

  // Every call starts from an empty capture: `invoke`, `prepare` and `invoke_streaming_deferred`
  // discard whatever an earlier streaming call left, and `collect` takes a capture only for the
  // call it was made for, so no call is ever handed another call's bytes.

  // The plain call path: copy the input, poison the output areas, write the command word.
  Result<zel_package::HostCall> prepare(std::string_view name, std::span<const std::uint8_t> input);
  // Stores the call's command word in the command page, followed by a full fence.
  Result<void> write_command(const zel_package::HostCall& call);
  // The phases of a prepared plain call, then its output.
  Result<std::vector<std::uint8_t>> drive(zel_package::HostCall call);
  // One handshake per phase: wait for 0x3030 at 0, mark 1, wait for 0 again.
  Result<void> drive_handshake(const zel_package::HostCall& call);
  // The call's output: what a streaming call of this call captured, completed from the pages, or
  // a plain copy. A capture made for another call is discarded.
  Result<std::vector<std::uint8_t>> collect(const zel_package::HostCall& call);

  // The streaming call path: moves input and output batches between the phases and leaves the
  // captured output for `collect`. On failure the partly captured output is discarded.
  Result<zel_package::HostCall> invoke_streaming_deferred(std::string_view name,
                                                          std::span<const std::uint8_t> input);

  const zel_package::HostExchange& protocol() const { return protocol_; }
  const HostBuffer& storage() const { return storage_; }
  const HostPageMap& pages() const { return pages_; }
  std::span<const std::uint32_t> attached_pages() const { return attached_pages_; }
  const std::optional<CapturedOutput>& streamed_output() const { return streamed_output_; }

 private:
  HostSession(const Device& device, zel_package::HostExchange protocol, HostBuffer storage,
              HostPageMap pages);

  // The first call of the protocol named `name` exactly, or nullptr.
  const zel_package::HostCall* find_call(std::string_view name) const;
  // What the session works out once for each call of its protocol: the storage, the page map and
  // the command word never change after create, and neither do these answers.
  struct PlannedCall {
    HostCallPlan copies;
    bool reuses_storage = false;      // host_call_reuses_storage: the call runs as a streaming call
    Result<void> command_word_clear;  // check_command_word_clear
    // host_batch_ranges of its inputs and outputs, as a streaming call moves them.
    std::vector<HostBatch> input_batches;
    std::vector<HostBatch> output_batches;
  };
  std::vector<PlannedCall> plan_calls() const;
  // The plan of a call of the protocol (one that find_call returned).
  const PlannedCall& planned(const zel_package::HostCall& protocol_call) const;
  // A copy of that call, or Invalid "unknown host call {}".
  Result<zel_package::HostCall> copy_call(std::string_view name) const;
  // Invalid "host session not attached" unless every page of the attach order is attached.
  Result<void> check_attached() const;
  // Invalid "host call {} input overlaps the command word" when an input slice covers a byte of
  // the command word in storage: the call's input and its command would overwrite each other.
  Result<void> check_command_word_clear(const zel_package::HostCall& call) const;
  // Where the command word lies in storage: Invalid "missing command page" or "host command word
  // outside host page storage" when it does not.
  Result<std::uint64_t> command_word_position() const;
  // Drops any capture an earlier streaming call left.
  void discard_capture();
  // The phase loop shared by plain and streaming calls: before handing phase p to the device,
  // `move_data(p)` runs once the device has released the pages. A failed wait after the host's
  // mark becomes Timeout "host call {} phase {}/{}: {}".
  Result<void> run_phases(const zel_package::HostCall& call,
                          const std::function<Result<void>(std::uint32_t)>& move_data);
  // The phases of a streaming call: input batches copied from `input`, output batches captured
  // into `output` (the call's output extent), `captured` counting the leading output slices taken.
  Result<void> stream_phases(const zel_package::HostCall& call, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, std::size_t& captured);
  // What one phase of a streaming call moves before it is handed to the device.
  struct StreamMoves;
  Result<void> move_stream_batch(const StreamMoves& moves, std::uint32_t phase);
  // invoke_into's two ways.
  Result<void> plain_call_into(const zel_package::HostCall& call, const PlannedCall& plan,
                               std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
  Result<void> streaming_call_into(const zel_package::HostCall& call, const PlannedCall& plan,
                                   std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
  // Detaches every attached page, last attached first, and empties the list. A page the device
  // could not be detached from keeps the storage mapped for the life of the process; the first such
  // failure is remembered for `close`.
  void detach_attached_pages() noexcept;

  const Device* device_;
  zel_package::HostExchange protocol_;
  HostBuffer storage_;
  HostPageMap pages_;
  // One per call of protocol_.calls, in the same order, made at create: each call's slices are
  // placed and its checks made once, rather than on every call.
  std::vector<PlannedCall> planned_calls_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<CapturedOutput> streamed_output_;
  std::string streamed_call_;  // the call whose output streamed_output_ holds
  bool started_ = false;
  std::optional<DriverError> detach_failure_;
};

}  // namespace zel_driver
