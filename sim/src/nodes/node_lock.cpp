// The node's lock: a real flock on a private lock file per node path, one open file per node
// descriptor.
#include "nodes/node_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/real.h"
#include "nodes/node_registry.h"
#include "nodes/state.h"
#include "time/virtual_time.h"

namespace zel_sim::node_lock {

namespace {

// FNV-1a: the same name for the same node path in every build and every process.
std::uint64_t path_hash(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

std::string_view lock_directory() {
  for (const char* variable : {"ZEL_SIM_LOCK_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "/tmp";
}

// The lock refused descriptor `fd`, which never held it: its open is withdrawn from the node, so
// that the thread holding the device stays its host (its waits on a stalled device keep passing
// in virtual time). The open call itself succeeded and stays counted, as the kernel counts it.
void withdraw_refused_open(int fd, const DescriptorLock& lock) {
  if (lock.ever_held()) return;
  nodes::with_node([fd](const State& s) { return nodes::holds_descriptor(s, fd); }, [fd](State& s) {
    const auto file = std::find_if(s.files.begin(), s.files.end(), [fd](const NodeFile& f) { return f.fd == fd; });
    if (!file->host_before.replaced) return false;
    virtual_time::give_back_host_thread(s, file->host_before);
    file->host_before = {};
    return true;
  });
}

}  // namespace

std::string lock_file_path(std::string_view node) {
  return fmt::format("{}/zel-sim-{}-{:016x}.lock", lock_directory(), ::geteuid(), path_hash(node));
}

std::expected<std::shared_ptr<DescriptorLock>, int> DescriptorLock::open(std::string_view node) {
  const std::string path = lock_file_path(node);
  // O_NOFOLLOW: a symlink planted under the name is refused, never followed.
  const int fd = real::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno);
  auto lock = std::make_shared<DescriptorLock>(fd);
  // Someone else's file under the name could be held by them for ever, or be anything at all.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::unexpected(EPERM);
  return lock;
}

DescriptorLock::~DescriptorLock() { real::close(fd_); }

int DescriptorLock::apply(int operation) {
  if (real::flock(fd_, operation) != 0) return errno;
  const int kind = operation & ~LOCK_NB;
  held_.store(kind == LOCK_UN ? 0 : kind, std::memory_order_release);
  if (kind != LOCK_UN) ever_held_.store(true, std::memory_order_release);
  return 0;
}

std::optional<int> flock(int fd, int operation) {
  if (!node_in_use.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<DescriptorLock> lock;
  const auto found = nodes::with_node([fd](const State& s) { return nodes::holds_descriptor(s, fd); },
                                      [&](State& s) {
    const auto file = std::find_if(s.files.begin(), s.files.end(), [fd](const NodeFile& f) { return f.fd == fd; });
    if (file->lock == nullptr) {
      auto opened = DescriptorLock::open(s.node);
      if (!opened) {
        // The host cannot be told why in flock's terms; the operator can.
        std::fprintf(stderr, "zel-sim: cannot lock %s: lock file %s: %s\n", s.node.c_str(),
                     lock_file_path(s.node).c_str(), std::strerror(opened.error()));
        return false;
      }
      file->lock = std::move(*opened);
    }
    lock = file->lock;
    return true;
  });
  if (!found) return std::nullopt;
  if (!*found) {
    errno = ENOLCK;
    return -1;
  }
  // Without the state's mutex: a blocking request waits for the holder, who may need the state
  // to let go (by closing its descriptor).
  if (const int error = lock->apply(operation); error != 0) {
    if (error == EWOULDBLOCK) withdraw_refused_open(fd, *lock);
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace zel_sim::node_lock
