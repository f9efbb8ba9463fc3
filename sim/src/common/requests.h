// The ZEL kernel driver's requests as the device side knows them: number, name and how the third
// argument is read. Header-only and free of the simulator's state, so that the fault plan parser,
// which `zel-sim` compiles into itself, names requests from this very table; the fake kernel's
// rows (kernel/requests.cpp) pair each with its handler.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zel_sim::abi {

// How a request's third argument is to be read.
enum class Argument : std::uint8_t {
  zero,           // the integer 0
  index,          // an integer: a host buffer index
  attach_record,  // address of a 16-byte record {u32 index, u32 size, u64 address}
  mailbox_record, // address of a 16-byte record {u64 sent, u64 received}, messages of 5 words
  u32_zero,       // address of a u32 that must hold 0
};

enum class Request : std::uint8_t {
  attach,
  attach_buffer,
  detach_buffer,
  set_id,
  detach_all_buffers,
  mailbox,
  stop_monitoring,
  start_monitoring,
  accumulate_errors,
  notify_reset,
  set_secondary_id,
};

struct RequestInfo {
  Request request;
  unsigned long number;  // Linux ioctl encoding, type 0xED
  std::string_view name;
  Argument argument;
};

inline constexpr std::array<RequestInfo, 11> requests{{
    {Request::attach, 0xC008ED0A, "attach", Argument::zero},
    {Request::attach_buffer, 0xC008ED0B, "attach buffer", Argument::attach_record},
    {Request::detach_buffer, 0xC008ED0C, "detach buffer", Argument::index},
    {Request::set_id, 0xC008ED0E, "set ID", Argument::zero},
    {Request::detach_all_buffers, 0x0000ED12, "detach all buffers", Argument::zero},
    {Request::mailbox, 0xC008ED1F, "mailbox", Argument::mailbox_record},
    {Request::stop_monitoring, 0x0000ED22, "stop monitoring", Argument::zero},
    {Request::start_monitoring, 0x0000ED23, "start monitoring", Argument::zero},
    {Request::accumulate_errors, 0x0000ED24, "accumulate errors", Argument::zero},
    {Request::notify_reset, 0x4004ED2D, "notify reset", Argument::zero},
    {Request::set_secondary_id, 0x4008ED2F, "set secondary ID", Argument::u32_zero},
}};

inline std::optional<RequestInfo> find_request(unsigned long number) {
  for (const auto& info : requests) {
    if (info.number == number) return info;
  }
  return std::nullopt;
}

// The request a fault plan names in words: its name with '-' for each space ("detach-buffer").
inline std::optional<RequestInfo> find_request_named(std::string_view written) {
  for (const auto& info : requests) {
    const bool same = std::ranges::equal(info.name, written, [](char name, char given) {
      return given == (name == ' ' ? '-' : name);
    });
    if (same) return info;
  }
  return std::nullopt;
}

}  // namespace zel_sim::abi
