// The lock a host takes on the simulated node with flock(2), kept as the kernel keeps it on a real
// node: one lock per node, shared or exclusive, held by an open descriptor of the node until it
// unlocks or closes, a second descriptor refused while another holds it.
//
// The lock itself is a real flock on a private lock file per node path, opened once per node
// descriptor (so each descriptor is an open file of its own, as each open of a real node is):
// two descriptors in one process contend, and so do two programs run against the same node path,
// each with a simulated device of its own, as they would on one host. The lock file lives in
// ZEL_SIM_LOCK_DIR, else TMPDIR, else /tmp, named for the user and the node path; it is created
// owner-only and never through a symlink, and one that is not a regular file of this user is
// refused. A host that never locks the node is no violation: independent hosts do not lock.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zel_sim::node_lock {

// The lock file of the node at `node`: DIR/zel-sim-UID-HASH.lock, HASH being 16 hexadecimal
// digits of a hash of the node path.
std::string lock_file_path(std::string_view node);

// One node descriptor's open of the node's lock file. Releasing it closes the lock file, which
// releases whatever this descriptor held (unless a forked child still shares the open file, as a
// real node's descriptor would be shared).
class DescriptorLock {
 public:
  // Opens (creating it if need be) the lock file of `node`; an error is an errno value.
  static std::expected<std::shared_ptr<DescriptorLock>, int> open(std::string_view node);
  explicit DescriptorLock(int fd) : fd_(fd) {}
  ~DescriptorLock();
  DescriptorLock(const DescriptorLock&) = delete;
  DescriptorLock& operator=(const DescriptorLock&) = delete;

  // flock(2) `operation` on the lock file: 0, or the errno value it failed with.
  int apply(int operation);
  // LOCK_SH or LOCK_EX while this descriptor holds the lock, else 0.
  int held() const { return held_.load(std::memory_order_acquire); }
  // Whether this descriptor ever held the lock.
  bool ever_held() const { return ever_held_.load(std::memory_order_acquire); }

 private:
  int fd_ = -1;
  std::atomic<int> held_{0};
  std::atomic<bool> ever_held_{false};
};

// flock(fd, operation) when `fd` is a descriptor of the simulated node: its result, with errno set
// as the kernel would; std::nullopt for any other descriptor.
std::optional<int> flock(int fd, int operation);

}  // namespace zel_sim::node_lock
