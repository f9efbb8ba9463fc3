// Control and inspection of the simulated ZEL device, for test executables linked against
// libzel_sim.so (which then answers open/close/ioctl/mmap/munmap on the simulated node from
// underneath the unmodified driver).
//
// Everything here is process-wide: there is one simulated device. Calls are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel_sim {

inline constexpr const char* default_node = "/dev/zel0";

// Makes the `occurrence`-th call (counted from 0) of one kernel request, and every later one,
// fail: with -1 and `error` as errno when `error` is non-zero, else by returning `result` (> 0).
struct RequestFault {
  unsigned long request = 0;
  int error = 0;
  int result = 0;
  unsigned occurrence = 0;
};

// Everything the simulated kernel driver and device can be told to do wrong. Default: nothing.
struct FaultPlan {
  std::vector<RequestFault> requests;
  std::optional<int> map_error;                 // the BAR mapping fails with this errno
  std::optional<std::uint32_t> icu_response;    // word 0 of the ICU's answer to the reset request
  // The register (0x302C or 0x3030) keeps this non-zero low half whatever the host writes.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> hsp_stuck;
  bool autoloader_busy = false;                 // the hardware autoloader never finishes
  std::optional<std::uint32_t> attach_fails_index;  // attaching this buffer index fails (EINVAL)
  std::optional<unsigned> batch_never_cleared;  // the bootloader never clears the mark of batch N
  bool sentinel_never_cleared = false;          // ... nor the execute sentinel's mark
  bool start_never_cleared = false;             // ... nor the start mark
  std::optional<unsigned> call_phase_never_cleared;  // the application never clears 0x3030 at phase N of a call
  bool silent_after_startup = false;            // the application stops answering after the start mark
};

// Parses the fault syntax of `zel-sim run --fault` and ZEL_SIM_FAULTS (documented in README).
std::expected<FaultPlan, std::string> parse_fault_plan(std::string_view text);

// Returns the simulated device to power-on state: registers zero, nothing installed or loaded,
// logs and counters cleared; the device node is claimed at `node` and the fault plan applied.
// Descriptors and mappings a test leaked stay counted, so accounting() still shows them.
void reset(std::string node = default_node, FaultPlan faults = {});
void set_faults(FaultPlan faults);

struct Accounting {
  std::size_t open_descriptors = 0;  // descriptors of the node open now
  std::size_t mappings = 0;          // BAR mappings present now
  std::size_t attachments = 0;       // host buffers attached now
  std::size_t opens = 0;             // successful opens of the node since reset
};
Accounting accounting();

// Every kernel request since reset, in order.
struct RequestRecord {
  unsigned long request = 0;
  std::uint64_t argument = 0;  // the integer argument, or the record's address
  int result = 0;              // what ioctl returned
};
std::vector<RequestRecord> requests();

// Each violation of what a real device depends on, as one line of text, since reset.
std::vector<std::string> protocol_log();

// The host-buffer attachment table, in attach order.
struct Attachment {
  std::uint32_t index = 0;
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};
std::vector<Attachment> attachments();

// Direct access to the configuration space, as the device sees it.
std::uint32_t read_register(std::uint32_t offset);
void write_register(std::uint32_t offset, std::uint32_t value);

}  // namespace zel_sim
