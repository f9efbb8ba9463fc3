/*
 * Keeps the device's registers in one memfd, created and mapped on first use. Single-register
 * access goes through word(), which turns a byte offset into a pointer or null, then acts
 * atomically because host mappings share the pages. clear() walks the whole mapping itself.
 */
#include "config_space.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "bar_access.h"
#include "real.h"

namespace zel_sim::config {

namespace {

struct Space {
  int fd = -1;
  std::uint32_t* words = nullptr;
};

// The static initializer runs once, even with concurrent first callers. A failure is kept too:
// later calls see fd -1 and null words, with no retry.
const Space& space() {
  static const Space created = [] {
    Space made;
    made.fd = ::memfd_create("zel-config-space", MFD_CLOEXEC);
    if (made.fd < 0) return made;
    // A new memfd is empty; growing it gives zeroed registers and backs the pages mapped below.
    if (::ftruncate(made.fd, static_cast<off_t>(size)) != 0) {
      real::close(made.fd);
      made.fd = -1;
      return made;
    }
    void* mapped = real::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, made.fd, 0);
    if (mapped == MAP_FAILED) {
      real::close(made.fd);
      made.fd = -1;
      return made;
    }
    made.words = static_cast<std::uint32_t*>(mapped);
    return made;
  }();
  return created;
}

// Offset 0x2068 gives index 0x81A; 0x2069 or 0x80000 gives null.
std::uint32_t* word(std::uint32_t offset) {
  std::uint32_t* words = space().words;
  return words == nullptr || !valid_offset(offset) ? nullptr : words + offset / 4;
}

}  // namespace

int memfd() { return space().fd; }

bool valid_offset(std::uint64_t offset) { return offset % 4 == 0 && offset < size; }

std::uint32_t load(std::uint32_t offset) {
  std::uint32_t* at = word(offset);
  return at == nullptr ? 0 : std::atomic_ref<std::uint32_t>(*at).load(std::memory_order_acquire);
}

// Host reads may pass unobserved while the device is stalled (bar_access.h). Every change the
// device makes ends that first, so the host's next read of the new value is seen.
void store(std::uint32_t offset, std::uint32_t value) {
  bar_access::observe_reads();
  if (std::uint32_t* at = word(offset)) std::atomic_ref<std::uint32_t>(*at).store(value, std::memory_order_release);
}

// False means the register had changed or no word exists there.
bool exchange(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired) {
  bar_access::observe_reads();
  std::uint32_t* at = word(offset);
  return at != nullptr &&
         std::atomic_ref<std::uint32_t>(*at).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

void clear() {
  bar_access::observe_reads();
  if (std::uint32_t* words = space().words) {
    for (std::size_t i = 0; i < size / 4; ++i) {
      std::atomic_ref<std::uint32_t>(words[i]).store(0, std::memory_order_relaxed);
    }
    // Orders the relaxed stores before later accesses; a concurrent reader can still see a
    // half-cleared space.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace zel_sim::config
