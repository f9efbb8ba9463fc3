// HSP synchronization marks and the hardware autoloader wait. Every wait polls one register on
// the caller's thread against a monotonic deadline, reading at least once before the deadline is
// looked at, so that a zero timeout still sees a value that is already there. A cancellation
// request (zel_driver/cancellation.h) ends a wait like its deadline, as an interrupted wait.
#include <zel_driver/device.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_driver/cancellation.h>
#include <zel_driver/operations.h>
#include <zel_driver/registers.h>

namespace zel_driver {

namespace {

constexpr std::string_view target = "zel_driver";
constexpr std::uint32_t mark_limit = 0xFFFF;  // a mark lives in the low half of its register
constexpr std::uint32_t autoloader_busy = 0x100;
constexpr auto poll_interval = std::chrono::microseconds(100);

using Clock = std::chrono::steady_clock;

// now + timeout, saturating instead of overflowing for absurdly long timeouts.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  return timeout >= room ? Clock::time_point::max()
                         : now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Reads `reg` until `done(value)` holds or the deadline has passed after a read that did not.
// Returns the last value read, or nullopt on timeout; a failing read ends the poll at once, and a
// cancellation request ends it as Io { operation: "interrupted device wait", EINTR }. A recorded
// device gets one wait record, with `expected` (what `done` looks for) and how the wait ended.
template <class Done>
Result<std::optional<std::uint32_t>> poll(const Device& device, std::uint32_t reg, std::uint32_t expected,
                                          std::chrono::nanoseconds timeout, Done done) {
  const auto deadline = deadline_after(timeout);
  std::uint64_t polls = 0;
  std::uint32_t last = 0;
  const auto ended = [&](WaitOutcome outcome) {
    if (Recorder* recorder = device.recorder()) recorder->wait(reg, expected, timeout, outcome, polls, last);
  };
  for (;;) {
    auto value = device.read_config(reg);
    if (!value) return std::unexpected(std::move(value.error()));
    ++polls;
    last = *value;
    if (done(*value)) {
      ended(WaitOutcome::matched);
      return std::optional<std::uint32_t>(*value);
    }
    if (Clock::now() >= deadline) {
      ended(WaitOutcome::timed_out);
      return std::optional<std::uint32_t>();
    }
    if (cancellation_requested()) {
      ended(WaitOutcome::interrupted);
      return std::unexpected(DriverError::io(operation::interrupted_wait, EINTR));
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace

Result<void> Device::set_mark(std::uint32_t mark) const { return write_sync_mark(reg::hsp_mark, mark); }

Result<void> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) const {
  if (mark > mark_limit) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (reg != reg::hsp_mark && reg != reg::hsp_exchange) {
    return std::unexpected(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
  }
  if (auto r = write_config(reg, mark); !r) return r;
  // The read-back makes the write reach the device before anything that follows.
  if (auto r = read_config(reg); !r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                               std::chrono::nanoseconds timeout) const {
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  zel_diag::emit(zel_diag::Level::trace, target, "waiting for HSP mark",
                 {{"register", zel_diag::Hex{reg}}, {"expected", expected}, {"timeout_ms", timeout_ms}});
  std::uint32_t observed = 0;
  auto matched = poll(*this, reg, expected, timeout, [&](std::uint32_t value) {
    observed = value & mark_limit;
    return observed == expected;
  });
  if (!matched) return std::unexpected(std::move(matched.error()));
  if (!*matched) {
    return std::unexpected(DriverError::timeout(
        fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
  }
  zel_diag::emit(zel_diag::Level::trace, target, "observed HSP mark",
                 {{"register", zel_diag::Hex{reg}}, {"observed", observed}});
  return {};
}

Result<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  auto idle = poll(*this, reg::autoloader_control, 0, timeout,
                   [](std::uint32_t value) { return (value & autoloader_busy) == 0; });
  if (!idle) return std::unexpected(std::move(idle.error()));
  if (!*idle) return std::unexpected(DriverError::timeout("hardware autoloader"));
  return {};
}

}  // namespace zel_driver
