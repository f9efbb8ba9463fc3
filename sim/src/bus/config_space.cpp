/*
 * Keeps a node's registers in a memfd, created and mapped once on first use, and gives the device
 * model atomic 32-bit access to them. Calls without a Space act on the node the calling thread
 * serves. Each device-side change first makes host reads fault again and only then touches the
 * registers.
 */
#include "bus/config_space.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "bus/bar_access.h"
#include "common/real.h"
#include "nodes/node_registry.h"

namespace zel_sim::config {

// The members are set only after every step succeeded, so both are usable or both keep -1 and
// nullptr. A failure also completes the once_flag and is not retried.
void Space::make() const {
  std::call_once(made_, [this] {
    const int fd = ::memfd_create("zel-config-space", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      real::close(fd);
      return;
    }
    void* mapped = real::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      real::close(fd);
      return;
    }
    fd_ = fd;
    words_ = static_cast<std::uint32_t*>(mapped);
  });
}

int Space::fd() const {
  make();
  return fd_;
}

std::uint32_t* Space::words() const {
  make();
  return words_;
}

namespace {

const Space& space() { return nodes::current().space; }

// Returns nullptr for a missing mapping or bad offset, which callers turn into a load of 0 or a
// dropped store.
std::uint32_t* word(const Space& in, std::uint32_t offset) {
  std::uint32_t* words = in.words();
  return words == nullptr || !valid_offset(offset) ? nullptr : words + offset / 4;
}

std::uint32_t* word(std::uint32_t offset) { return word(space(), offset); }

}  // namespace

int memfd() { return space().fd(); }

bool valid_offset(std::uint64_t offset) { return offset % 4 == 0 && offset < size; }

std::uint32_t load(const Space& in, std::uint32_t offset) {
  std::uint32_t* at = word(in, offset);
  return at == nullptr ? 0 : std::atomic_ref<std::uint32_t>(*at).load(std::memory_order_acquire);
}

std::uint32_t load(std::uint32_t offset) { return load(space(), offset); }

// Host reads may pass unobserved while the device is stalled (bar_access.h). Every change the
// device makes ends that first, so the host's next read of the new value is seen.
void store(std::uint32_t offset, std::uint32_t value) {
  bar_access::observe_reads();
  if (std::uint32_t* at = word(offset)) std::atomic_ref<std::uint32_t>(*at).store(value, std::memory_order_release);
}

bool exchange(std::uint32_t offset, std::uint32_t expected, std::uint32_t desired) {
  // Runs even if the exchange then fails, since the outcome is not known beforehand.
  bar_access::observe_reads();
  std::uint32_t* at = word(offset);
  return at != nullptr &&
         std::atomic_ref<std::uint32_t>(*at).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

void clear() {
  bar_access::observe_reads();
  if (std::uint32_t* words = space().words()) {
    for (std::size_t i = 0; i < size / 4; ++i) {
      // Registers are cleared one at a time, so a concurrent reader can see a mix of old values
      // and zeros.
      std::atomic_ref<std::uint32_t>(words[i]).store(0, std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace zel_sim::config
