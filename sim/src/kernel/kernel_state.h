// What the fake kernel driver keeps for one node: its open descriptors, the host's mappings of the
// node's BAR, the attachment table and the requests served. Part of the node's State
// (nodes/state.h), changed only by the fake kernel, with the node's lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <zel_sim/sim.h>

#include "time/virtual_time.h"

namespace zel_sim {

namespace node_lock {
class DescriptorLock;
}

struct NodeFile {
  int fd = -1;
  int flags = 0;          // the open flags
  bool attached = false;  // the attach request succeeded on this descriptor
  // Position in the bring-up sequence (attach, set ID, stop monitoring, mailbox, start
  // monitoring, accumulate errors, notify reset, set secondary ID): how many steps are done.
  std::size_t bring_up_done = 0;
  // This descriptor's hold on the node's lock, from its first flock on (node_lock.h); erasing the
  // file lets go of it, as closing a real node's descriptor releases its lock.
  std::shared_ptr<node_lock::DescriptorLock> lock = nullptr;
  // Who was the node's host before this descriptor's open, given back when the node's lock
  // refuses the descriptor before it ever held it: an open the lock refuses changes nothing.
  virtual_time::HostBefore host_before{};
};

// Attach and set ID: what a descriptor has done of the bring-up once the device is opened.
inline constexpr std::size_t bring_up_after_open = 2;

struct BarMapping {
  std::uintptr_t address = 0;
  int fd = -1;  // the descriptor it was mapped through
};

// The request log keeps at most this many requests and counts the rest.
inline constexpr std::size_t request_limit = 65536;

struct KernelState {
  std::vector<NodeFile> files;
  std::vector<BarMapping> bar_mappings;  // host mappings of the node's BAR
  bool monitoring = true;  // the kernel driver's error monitoring runs (stopped for the mailbox)
  std::vector<Attachment> attachments;
  std::size_t opens = 0;
  std::size_t attachments_dropped = 0;
  std::uint64_t detach_all_requests = 0;  // served since the process started; never reset
  // Host buffers still attached because an injected fault refused the host's detach request: the
  // host did its part, so what the fault kept is not held against it.
  std::set<std::uint32_t> kept_by_fault;

  std::vector<RequestRecord> requests;
  std::size_t requests_dropped = 0;
};

}  // namespace zel_sim
