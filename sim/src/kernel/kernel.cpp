// The fake kernel driver: device node, descriptors and BAR mapping; its requests are served by
// kernel/requests.cpp.
#include "kernel/kernel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "bus/bar_access.h"
#include "bus/config_space.h"
#include "bus/register_bus.h"
#include "common/device_abi.h"
#include "common/real.h"
#include "device/device_thread.h"
#include "expected_files/expected_files.h"
#include "faults/request_faults.h"
#include "kernel/requests.h"
#include "kernel/syscall_result.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"
#include "outbound/live_record.h"
#include "time/virtual_time.h"

namespace zel_sim::kernel {

namespace {

NodeFile* find_file(State& s, int fd) {
  const auto found = std::find_if(s.files.begin(), s.files.end(),
                                  [fd](const NodeFile& file) { return file.fd == fd; });
  return found == s.files.end() ? nullptr : &*found;
}

// Whatever the host asks of the kernel, the device sees it after every BAR access before it.
void device_changed(State& s, bool request = false) {
  virtual_time::kernel_changed(s);
  bus::kernel_event(s, request);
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
  s.files.back().host_before = virtual_time::set_host_thread(s);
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
    if (const auto fault = request_faults::answer(s, request)) {
      result = *fault;
      note_kept_by_fault(s, request, value);
    } else if (const auto info = abi::find_request(request)) {
      result = serve_request(s, *file, *info, value);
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
