// The state of the machine's free memory, set before a measurement. On a virtual machine whose
// free pages are handed back to the hypervisor (every two seconds), touching memory that was
// handed back costs several times more than touching memory freed a moment ago; a figure and the
// limit beside it are only comparable when both start from the same state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace fresh_memory {

// Waits until the memory freed so far has been handed back, so that what is touched next is cold.
inline void settle() { ::sleep(4); }

// Touches `bytes` of fresh memory and frees it, so that what is touched next finds warm memory.
inline void warm_up(std::uint64_t bytes) {
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    std::fprintf(stderr, "cannot map %llu bytes to warm up\n", static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  auto* memory = static_cast<volatile std::uint8_t*>(mapped);
  ::madvise(mapped, bytes, MADV_HUGEPAGE);
  for (std::uint64_t at = 0; at < bytes; at += 4096) memory[at] = 1;
  ::munmap(mapped, bytes);
}

}  // namespace fresh_memory
