// The operation texts that DriverError::Io carries: each names the step whose system call or
// kernel request failed. This is the complete list; every Io error uses one of them.
#pragma once

#include <string_view>

namespace zel_driver::operation {

inline constexpr std::string_view block_signals = "block device interrupt signals";
inline constexpr std::string_view open_device = "open ZEL device";
inline constexpr std::string_view check_device_node = "check ZEL device node";
inline constexpr std::string_view lock_device = "lock ZEL device";
// The setting of how long to wait for a device in use (not a number of seconds in range: EINVAL).
inline constexpr std::string_view busy_wait_setting = "read ZEL_DEVICE_BUSY_WAIT";
inline constexpr std::string_view map_bar = "map configuration BAR";
inline constexpr std::string_view attach = "attach ZEL";
inline constexpr std::string_view set_id = "set ZEL ID";
inline constexpr std::string_view mailbox = "ICU mailbox transaction";
inline constexpr std::string_view stop_monitoring = "stop monitoring";
inline constexpr std::string_view start_monitoring = "start monitoring";
inline constexpr std::string_view accumulate_errors = "accumulate errors";
inline constexpr std::string_view notify_reset = "notify reset";
inline constexpr std::string_view set_secondary_id = "set secondary ZEL ID";
inline constexpr std::string_view allocate_host_buffer = "allocate pinned host buffer";
inline constexpr std::string_view attach_host_buffer = "attach host buffer";
inline constexpr std::string_view detach_host_buffer = "detach host buffer";
inline constexpr std::string_view detach_all_host_buffers = "detach all host buffers";
// Recording a trace of the device's run (never a failure of the device's own operations).
inline constexpr std::string_view create_trace = "create trace file";
inline constexpr std::string_view write_trace = "write trace file";
// Not a failed call: a device wait that a cancellation request ended (EINTR).
inline constexpr std::string_view interrupted_wait = "interrupted device wait";

}  // namespace zel_driver::operation
