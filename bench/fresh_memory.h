// The state of the machine's free memory, set before a measurement. On a virtual machine whose
// free pages are handed back to the hypervisor (every two seconds), touching memory that was
// handed back costs several times more than touching memory freed a moment ago; a figure and the
// limit beside it are only comparable when both start from the same state.
#pragma once

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fresh_memory {

// How much free memory the machine has handed back so far, in KiB, where its kernel tells (a
// counter of the free-page reporting some hypervisors' guests have), else -1. The change across a
// measurement says whether memory was handed back while it ran.
inline long long handed_back_kib() {
  std::FILE* counter = std::fopen("/sys/module/page_reporting/parameters/reported_kib", "r");
  if (counter == nullptr) return -1;
  long long kib = -1;
  if (std::fscanf(counter, "%lld", &kib) != 1) kib = -1;
  std::fclose(counter);
  return kib;
}

// The machine's own clock and sleep, by system call: a program running over the simulated device
// has its clock reads and sleeps taken over by it, and may find them skipped in virtual time.
inline std::chrono::nanoseconds real_now() {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

inline void real_sleep(std::chrono::milliseconds duration) {
  timespec left{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1000000};
  while (::syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
  }
}

// Waits until the machine is no longer handing freed memory back: until the hand-back counter has
// stood still for `still` (the machine reports freed memory about 2 s after it is freed), at most
// 10 s; 4 s where there is no counter.
inline void settle(std::chrono::milliseconds still = std::chrono::milliseconds(2500)) {
  long long last = handed_back_kib();
  if (last < 0) {
    real_sleep(std::chrono::seconds(4));
    return;
  }
  const auto start = real_now();
  auto still_since = start;
  while (real_now() - start < std::chrono::seconds(10) && real_now() - still_since < still) {
    real_sleep(std::chrono::milliseconds(100));
    const long long now = handed_back_kib();
    if (now != last) {
      last = now;
      still_since = real_now();
    }
  }
}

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

// Touches and frees `bytes` of fresh memory, then waits until the machine has handed at least half
// of that much back (at most 15 s) and stopped, so that what is touched next is cold: the memory
// freed last is the memory taken next. Waiting for the counter to stand still alone is not enough,
// since it also stands still before the machine has started. Where there is no counter, 4 s.
inline void cool_down(std::uint64_t bytes) {
  const long long before = handed_back_kib();
  warm_up(bytes);
  if (before < 0) {
    real_sleep(std::chrono::seconds(4));
    return;
  }
  const long long wanted = before + static_cast<long long>(bytes / 1024 / 2);
  const auto start = real_now();
  while (handed_back_kib() < wanted && real_now() - start < std::chrono::seconds(15)) {
    real_sleep(std::chrono::milliseconds(100));
  }
  settle(std::chrono::milliseconds(500));
}

}  // namespace fresh_memory
