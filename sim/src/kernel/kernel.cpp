// The fake kernel driver: device node, descriptors, BAR mapping and the request table.
#include "kernel/kernel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "bus/config_space.h"
#include "common/device_abi.h"
#include "bus/bar_access.h"
#include "device/icu.h"
#include "outbound/live_record.h"
#include "nodes/node_registry.h"
#include "common/real.h"
#include "bus/register_bus.h"
#include "nodes/state.h"
#include "common/user_memory.h"
#include "time/virtual_time.h"

namespace zel_sim::kernel {

namespace {

NodeFile* find_file(State& s, int fd) {
  const auto found = std::find_if(s.files.begin(), s.files.end(),
                                  [fd](const NodeFile& file) { return file.fd == fd; });
  return found == s.files.end() ? nullptr : &*found;
}

Attachment* find_attachment(State& s, std::uint32_t index) {
  const auto found = std::find_if(s.attachments.begin(), s.attachments.end(),
                                  [index](const Attachment& a) { return a.index == index; });
  return found == s.attachments.end() ? nullptr : &*found;
}

// Whatever the host asks of the kernel, the device sees it after every BAR access before it.
void device_changed(State& s, bool request = false) {
  virtual_time::kernel_changed(s);
  bus::kernel_event(s, request);
}

int fail(int error) {
  errno = error;
  return -1;
}

// The fault plan's answer for this occurrence of `request`, if any.
std::optional<int> injected(State& s, unsigned long request) {
  const unsigned occurrence = s.request_counts[request]++;
  for (const auto& fault : s.faults.requests) {
    if (fault.request != request || occurrence < fault.occurrence) continue;
    return fault.error != 0 ? fail(fault.error) : fault.result;
  }
  return std::nullopt;
}

int attach_buffer(State& s, std::uint64_t record_address) {
  struct {
    std::uint32_t index;
    std::uint32_t size;
    std::uint64_t address;
  } record{};
  static_assert(sizeof record == 16);
  if (!user_memory::copy_from(&record, record_address, sizeof record)) {
    log_violation(s, fmt::format("attach buffer request with unreadable record at 0x{:x}", record_address));
    return fail(EFAULT);
  }
  if (s.faults.attach_fails_index == record.index) return fail(EINVAL);
  if (find_attachment(s, record.index) != nullptr) {
    log_violation(s, fmt::format("attach buffer index {} already attached", record.index));
    return fail(EBUSY);
  }
  if (record.size == 0) {
    log_violation(s, fmt::format("attach buffer index {} with size 0", record.index));
    return fail(EINVAL);
  }
  if (!user_memory::accessible(record.address, record.size)) {
    log_violation(s, fmt::format("attach buffer index {}: host memory 0x{:x} size 0x{:x} is not mapped "
                                 "readable and writable",
                                 record.index, record.address, record.size));
    return fail(EFAULT);
  }
  s.attachments.push_back({record.index, record.address, record.size});
  return 0;
}

int detach_buffer(State& s, std::uint64_t index) {
  const auto found = std::find_if(s.attachments.begin(), s.attachments.end(),
                                  [index](const Attachment& a) { return a.index == index; });
  if (found == s.attachments.end()) {
    log_violation(s, fmt::format("detach buffer index {} not attached", index));
    return fail(EINVAL);
  }
  // Buffers are withdrawn in the reverse of their attach order, so that what the device still
  // reaches is always a leading part of what was set up (a buffer a fault kept attached aside).
  const auto held_after = std::find_if(std::next(found), s.attachments.end(),
                                       [&s](const Attachment& a) { return !s.kept_by_fault.contains(a.index); });
  if (held_after != s.attachments.end()) {
    log_violation(s, fmt::format("detach buffer index {} while index {}, attached after it, is still attached",
                                 index, held_after->index));
  }
  s.kept_by_fault.erase(found->index);
  s.attachments.erase(found);
  return 0;
}

// A detach request the fault plan answered instead of the kernel: what it would have detached
// stays attached, and that is the fault's doing, not the host's.
void note_kept_by_fault(State& s, unsigned long request, std::uint64_t argument) {
  const auto info = abi::find_request(request);
  if (!info) return;
  for (const Attachment& a : s.attachments) {
    if (info->request == abi::Request::detach_all_buffers ||
        (info->request == abi::Request::detach_buffer && a.index == argument)) {
      s.kept_by_fault.insert(a.index);
    }
  }
}

int mailbox(State& s, std::uint64_t record_address) {
  struct {
    std::uint64_t sent;
    std::uint64_t received;
  } record{};
  static_assert(sizeof record == 16);
  std::array<std::uint32_t, 5> message{};
  if (!user_memory::copy_from(&record, record_address, sizeof record) ||
      !user_memory::copy_from(message.data(), record.sent, sizeof message)) {
    log_violation(s, fmt::format("mailbox request with unreadable record at 0x{:x}", record_address));
    return fail(EFAULT);
  }
  const auto answer = icu::transact(s, message);
  if (!answer) return fail(EINVAL);
  if (!user_memory::copy_to(record.received, answer->data(), sizeof *answer)) {
    log_violation(s, fmt::format("mailbox request with unwritable response at 0x{:x}", record.received));
    return fail(EFAULT);
  }
  return 0;
}

int set_secondary_id(State& s, std::uint64_t address) {
  std::uint32_t id = 0;
  if (!user_memory::copy_from(&id, address, sizeof id)) {
    log_violation(s, fmt::format("set secondary ID request with unreadable value at 0x{:x}", address));
    return fail(EFAULT);
  }
  if (id != 0) log_violation(s, fmt::format("set secondary ID request with ID {}, expected 0", id));
  return 0;
}

// The bring-up requests in the order the kernel driver and the ICU expect them. Bringing the device
// up again starts over at stop monitoring.
constexpr std::array bring_up_order{
    abi::Request::attach,           abi::Request::set_id,           abi::Request::stop_monitoring,
    abi::Request::mailbox,          abi::Request::start_monitoring, abi::Request::accumulate_errors,
    abi::Request::notify_reset,     abi::Request::set_secondary_id,
};
constexpr std::size_t bring_up_restart = bring_up_after_open;

std::string_view request_name(abi::Request request) {
  for (const auto& info : abi::requests) {
    if (info.request == request) return info.name;
  }
  return "?";
}

void check_bring_up_order(State& s, NodeFile& file, abi::Request request) {
  const auto at = std::find(bring_up_order.begin(), bring_up_order.end(), request);
  if (at == bring_up_order.end()) return;
  const auto position = static_cast<std::size_t>(at - bring_up_order.begin());
  const std::size_t next = file.bring_up_done == bring_up_order.size() ? bring_up_restart : file.bring_up_done;
  if (position != next) {
    log_violation(s, fmt::format("{} request out of bring-up order: {} request expected", request_name(request),
                                 request_name(bring_up_order[next])));
  }
  file.bring_up_done = position + 1;
}

int handle(State& s, NodeFile& file, const abi::RequestInfo& info, std::uint64_t argument) {
  if (info.request == abi::Request::attach) {
    if (argument != 0) {
      log_violation(s, fmt::format("{} request with argument 0x{:x}, expected 0", info.name, argument));
    }
    if (file.attached) {
      log_violation(s, fmt::format("attach request on descriptor {} already attached", file.fd));
      return fail(EBUSY);
    }
    file.attached = true;
    check_bring_up_order(s, file, info.request);
    return 0;
  }
  if (!file.attached) {
    log_violation(s, fmt::format("{} request on descriptor {} before attach", info.name, file.fd));
    return fail(EINVAL);
  }
  switch (info.argument) {
    case abi::Argument::zero:
      if (argument != 0) {
        log_violation(s, fmt::format("{} request with argument 0x{:x}, expected 0", info.name, argument));
      }
      break;
    case abi::Argument::index:
    case abi::Argument::attach_record:
    case abi::Argument::mailbox_record:
    case abi::Argument::u32_zero:
      break;
  }
  check_bring_up_order(s, file, info.request);
  switch (info.request) {
    case abi::Request::attach_buffer:
      return attach_buffer(s, argument);
    case abi::Request::detach_buffer:
      return detach_buffer(s, argument);
    case abi::Request::detach_all_buffers:
      s.attachments.clear();
      s.kept_by_fault.clear();
      ++s.detach_all_requests;
      return 0;
    case abi::Request::mailbox:
      if (s.monitoring) log_violation(s, "mailbox request while the driver's monitoring runs");
      return mailbox(s, argument);
    case abi::Request::stop_monitoring:
      s.monitoring = false;
      return 0;
    case abi::Request::start_monitoring:
      s.monitoring = true;
      return 0;
    case abi::Request::set_secondary_id:
      return set_secondary_id(s, argument);
    case abi::Request::attach:
    case abi::Request::set_id:
    case abi::Request::accumulate_errors:
    case abi::Request::notify_reset:
      return 0;
  }
  return 0;
}

void record_request(State& s, unsigned long request, std::uint64_t argument, int result) {
  if (s.requests.size() < request_limit) {
    s.requests.push_back({request, argument, result});
  } else {
    ++s.requests_dropped;
  }
}

int open_node(State& s, int flags) {
  if (s.space.fd() < 0) return fail(ENODEV);
  // The node is opened for reading and writing, closed on exec, and nothing else.
  if (const int given = flags & ~O_LARGEFILE; given != (O_RDWR | O_CLOEXEC)) {
    log_violation(s, fmt::format("device node opened with flags 0x{:x}, expected O_RDWR|O_CLOEXEC (0x{:x})", given,
                                 O_RDWR | O_CLOEXEC));
  }
  // A real descriptor number that nothing else can hold, and that fails every call the fake
  // kernel does not answer (an eventfd cannot be mapped, for one).
  const int fd = ::eventfd(0, (flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  s.files.push_back({fd, flags, false});
  nodes::note_opened(s, fd);
  device_changed(s);
  expected_files::read_named(s);
  virtual_time::set_host_thread(s);
  ++s.opens;
  ++s.opens_since_fork;
  node_in_use.store(true, std::memory_order_release);
  ensure_device_thread(s);
  live_record::note_holdings(s);
  return fd;
}

// Runs `act` on the node that holds descriptor `fd`, if any (once a node was opened).
template <class Act>
auto on_descriptor(int fd, Act act) -> std::optional<decltype(act(std::declval<State&>()))> {
  if (fd < 0 || !node_in_use.load(std::memory_order_acquire)) return std::nullopt;
  return nodes::with_node([fd](const State& s) { return nodes::holds_descriptor(s, fd); }, act);
}

}  // namespace

std::optional<int> open(int dirfd, const char* path, int flags) {
  if (path == nullptr) return std::nullopt;
  if (dirfd != AT_FDCWD && path[0] != '/') return std::nullopt;
  const std::string_view named = path;
  return nodes::with_node([named](const State& s) { return !s.node.empty() && named == s.node; },
                          [flags](State& s) { return open_node(s, flags); });
}

std::optional<int> close(int fd) {
  const auto closed = on_descriptor(fd, [fd](State& s) {
    // The descriptor's hold on the node's lock goes with it (node_lock.h). Gone before the device
    // sees the close, which ends every wait on the node when it was the last.
    std::erase_if(s.files, [fd](const NodeFile& file) { return file.fd == fd; });
    nodes::note_closed(fd);
    device_changed(s);
    const auto mapped = std::count_if(s.bar_mappings.begin(), s.bar_mappings.end(),
                                      [fd](const BarMapping& m) { return m.fd == fd; });
    if (mapped > 0) {
      log_violation(s, fmt::format("descriptor {} closed while its configuration BAR is still mapped", fd));
    }
    // Releasing the last descriptor releases what the kernel still holds for the device.
    if (s.files.empty() && !s.attachments.empty()) {
      std::string indices;
      std::size_t held = 0;
      for (const auto& a : s.attachments) {
        if (s.kept_by_fault.contains(a.index)) continue;
        indices += fmt::format("{}{}", indices.empty() ? "" : " ", a.index);
        ++held;
      }
      if (held > 0) log_violation(s, fmt::format("device closed with host buffers attached: {}", indices));
      s.attachments_dropped += held;
      s.attachments.clear();
      s.kept_by_fault.clear();
    }
    live_record::note_holdings(s);
    return real::close(fd);
  });
  return closed;
}

std::optional<void*> mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
  return on_descriptor(fd, [&](State& s) -> void* {
    const NodeFile* file = find_file(s, fd);
    device_changed(s);
    if (s.faults.map_error) {
      errno = *s.faults.map_error;
      return MAP_FAILED;
    }
    if (length != config::size || offset != 0) {
      log_violation(s, fmt::format("map of the configuration BAR with length 0x{:x} at offset 0x{:x}",
                                   length, offset));
      errno = EINVAL;
      return MAP_FAILED;
    }
    if ((flags & MAP_SHARED) == 0) {
      log_violation(s, "map of the configuration BAR without MAP_SHARED");
      errno = EINVAL;
      return MAP_FAILED;
    }
    if ((prot & PROT_WRITE) != 0 && (file->flags & O_ACCMODE) != O_RDWR) {
      errno = EACCES;
      return MAP_FAILED;
    }
    // The host's view carries no access rights: every access faults into bar_access.cpp, which
    // hands it to the device.
    void* mapped = real::mmap(address, length, PROT_NONE, flags, s.space.fd(), 0);
    if (mapped == MAP_FAILED) return mapped;
    s.bar_mappings.push_back({reinterpret_cast<std::uintptr_t>(mapped), fd});
    live_record::note_holdings(s);
    if (!bar_access::on_map(s, mapped, prot)) {
      log_violation(s, "too many configuration BAR mappings to tell apart: the newest one is inaccessible");
    }
    return mapped;
  });
}

std::optional<int> munmap(void* address, std::size_t length) {
  if (!node_in_use.load(std::memory_order_acquire)) return std::nullopt;
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  const auto maps_bar = [start](const State& s) {
    return std::any_of(s.bar_mappings.begin(), s.bar_mappings.end(),
                       [start](const BarMapping& m) { return m.address == start; });
  };
  const auto unmapped = nodes::with_node(maps_bar, [&](State& s) {
    device_changed(s);
    if (length != config::size) {
      log_violation(s, fmt::format("partial unmap of the configuration BAR at 0x{:x}", start));
    }
    std::erase_if(s.bar_mappings, [start](const BarMapping& m) { return m.address == start; });
    live_record::note_holdings(s);
    bar_access::on_unmap(address);
    return real::munmap(address, length);
  });
  if (unmapped) return unmapped;
  // Any other unmapping is the C library's; memory still attached to a node is a violation
  // first. A node nobody holds open sees nothing of it (nor do its waits). Nor does a node whose
  // memory it spares, unless it comes from the thread that opened that node last: another
  // thread's step (the host of another node, in a lane of its own) is no step of that host's.
  const auto overlaps = [start, length](const Attachment& a) {
    return a.address < start + length && start < a.address + a.size;
  };
  for (std::size_t i = 0; i < nodes::count(); ++i) {
    State& s = nodes::at(i);
    std::lock_guard lock(s.mutex);
    if (s.files.empty() && s.attachments.empty()) continue;
    if (virtual_time::host_node() != &s && std::none_of(s.attachments.begin(), s.attachments.end(), overlaps)) {
      continue;
    }
    const nodes::Serving serving(s);
    device_changed(s);
    for (const auto& a : s.attachments) {
      if (overlaps(a)) {
        log_violation(s, fmt::format("host buffer index {} at 0x{:x} unmapped while attached", a.index, a.address));
      }
    }
  }
  return std::nullopt;
}

std::optional<int> ioctl(int fd, unsigned long request, void* argument) {
  return on_descriptor(fd, [&](State& s) {
    NodeFile* file = find_file(s, fd);
    device_changed(s, true);
    const auto value = reinterpret_cast<std::uint64_t>(argument);
    int result = 0;
    if (const auto fault = injected(s, request)) {
      result = *fault;
      note_kept_by_fault(s, request, value);
    } else if (const auto info = abi::find_request(request)) {
      result = handle(s, *file, *info, value);
    } else {
      log_violation(s, fmt::format("unknown request 0x{:x} on descriptor {}", request, fd));
      result = fail(ENOTTY);
    }
    const int saved = errno;
    record_request(s, request, value, result);
    live_record::note_holdings(s);
    errno = saved;
    return result;
  });
}

}  // namespace zel_sim::kernel
