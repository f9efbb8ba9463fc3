// Device bring-up: the ICU mailbox reset, the driver's monitoring around it, and the replay of a
// captured configuration image that leaves both HSP synchronization registers at zero.
#include <zel_driver/device.h>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_driver/operations.h>
#include <zel_driver/registers.h>

#include "configuration_image.h"

namespace zel_driver {

namespace {

// Resets the ICU through the kernel mailbox and writes captured register images into configuration
// space, both on an already opened Device. Steps run strictly in order and the first failure is
// returned at once, with earlier steps left as they are. A replay takes its records from the
// configuration_image helpers, sends them through write_config, and ends in clear_host_sync_marks,
// which reads each register back.
constexpr std::string_view target = "zel_driver";

constexpr kernel::MailboxMessage icu_reset_request{{0x4078020E, 0, 0, 0, 0}};
// Only the upper half of word 0 identifies the answer to the reset request.
constexpr std::uint32_t icu_response_mask = 0xFFFF0000;

}  // namespace

// The subtraction runs only once offset is known to lie within the span, so it cannot wrap as
// offset + 4 could: of 12 bytes, offset 8 passes and offset 9 fails. Bytes are joined lowest
// first, whatever the host's byte order or alignment, so 01 02 00 00 gives 513.
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  const std::uint8_t* p = bytes.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The kernel receives only the two addresses, so request and response must both stay alive until
// ioctl_pointer returns. A recorder therefore sees this address record, not the message words.
Result<kernel::MailboxMessage> Device::mailbox(const kernel::MailboxMessage& request) const {
  kernel::MailboxMessage response{};
  kernel::MailboxArgument argument{reinterpret_cast<std::uintptr_t>(&request),
                                   reinterpret_cast<std::uintptr_t>(&response)};
  if (auto r = ioctl_pointer(kernel::mailbox, &argument, operation::mailbox, sizeof argument); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return response;
}

Result<void> Device::initialize() const {
  zel_diag::emit(zel_diag::Level::info, target, "initializing ZEL device");
  // Monitoring has to be stopped before the reset and starts again only once the answer is
  // accepted; an early return in between leaves it stopped.
  if (auto r = ioctl_value(kernel::stop_monitoring, 0, operation::stop_monitoring); !r) return r;

  auto response = mailbox(icu_reset_request);
  if (!response) return std::unexpected(std::move(response.error()));
  // The request's upper half is 0x40780000, so an answer of 0x40780001 is accepted and 0x40790000
  // is refused.
  if ((response->words[0] & icu_response_mask) != (icu_reset_request.words[0] & icu_response_mask)) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }

  if (auto r = ioctl_value(kernel::start_monitoring, 0, operation::start_monitoring); !r) return r;
  if (auto r = ioctl_value(kernel::accumulate_errors, 0, operation::accumulate_errors); !r) return r;
  if (auto r = ioctl_value(kernel::notify_reset, 0, operation::notify_reset); !r) return r;
  std::uint32_t id = 0;
  if (auto r = ioctl_pointer(kernel::set_secondary_id, &id, operation::set_secondary_id, sizeof id); !r) return r;
  zel_diag::emit(zel_diag::Level::info, target, "ZEL device initialized");
  return {};
}

Result<void> Device::replay_configuration(std::span<const std::uint8_t> image) const {
  namespace config = configuration_image;
  auto count = config::declared_records(image);
  if (!count) return std::unexpected(std::move(count.error()));
  zel_diag::emit(zel_diag::Level::info, target, "replaying device configuration",
                 {{"register_writes", *count}});
  // Checked before the first write, so an image of the wrong length changes no register.
  if (auto sized = config::check_size(image, *count); !sized) return sized;

  std::uint64_t skipped_host_sync_writes = 0;
  for (std::size_t index = 0; index < *count; ++index) {
    auto record = config::record(image, index);
    if (!record) return std::unexpected(std::move(record.error()));
    if (config::is_captured_host_sync(record->offset)) {
      ++skipped_host_sync_writes;
      continue;
    }
    // An offset write_config refuses ends the replay here; the records before it stay written.
    if (auto r = write_config(record->offset, record->value); !r) return r;
  }

  // Runs even when no record was skipped, because the registers may hold marks from before the
  // replay.
  if (auto r = clear_host_sync_marks(); !r) return r;
  zel_diag::emit(zel_diag::Level::debug, target, "discarded captured HSP protocol writes",
                 {{"skipped_host_sync_writes", skipped_host_sync_writes}});
  return {};
}

Result<void> Device::clear_host_sync_marks() const {
  for (const std::uint32_t reg : {reg::hsp_mark, reg::hsp_exchange}) {
    if (auto r = write_config(reg, 0); !r) return r;
    auto value = read_config(reg);
    if (!value) return std::unexpected(std::move(value.error()));
    // Only the low 16 bits count as the mark: 0x00010000 reads as cleared, 0x00000001 does not.
    const std::uint32_t observed = *value & 0xFFFF;
    if (observed != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, observed)));
    }
  }
  return {};
}

}  // namespace zel_driver
