// The kernel driver's interface: request numbers and argument records, exactly as the ZEL kernel
// driver defines them (Linux ioctl encoding, type 0xED).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel_driver::kernel {

inline constexpr unsigned long attach = 0xC008ED0A;             // value 0
inline constexpr unsigned long attach_buffer = 0xC008ED0B;      // AttachBufferData*
inline constexpr unsigned long detach_buffer = 0xC008ED0C;      // value: buffer index
inline constexpr unsigned long set_id = 0xC008ED0E;             // value 0
inline constexpr unsigned long detach_all_buffers = 0x0000ED12; // value 0
inline constexpr unsigned long mailbox = 0xC008ED1F;            // MailboxArgument*
inline constexpr unsigned long stop_monitoring = 0x0000ED22;    // value 0
inline constexpr unsigned long start_monitoring = 0x0000ED23;   // value 0
inline constexpr unsigned long accumulate_errors = 0x0000ED24;  // value 0
inline constexpr unsigned long notify_reset = 0x4004ED2D;       // value 0
inline constexpr unsigned long set_secondary_id = 0x4008ED2F;   // std::uint32_t* (0)

// Size of the configuration BAR mapping.
inline constexpr std::size_t config_space_size = 0x80000;

struct MailboxMessage {
  std::uint32_t words[5] = {};
};

struct MailboxArgument {
  std::uint64_t sent;      // address of the request MailboxMessage
  std::uint64_t received;  // address of the response MailboxMessage
};
static_assert(sizeof(MailboxArgument) == 16);

struct AttachBufferData {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};
static_assert(sizeof(AttachBufferData) == 16);

}  // namespace zel_driver::kernel
