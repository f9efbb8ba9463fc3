/*
 * Copies memory within the calling process by numeric address, through system calls that report an
 * unmapped address as a failure where a plain dereference would fault. A separate check walks the
 * process's own mapping list to tell whether a whole range is readable and writable. Its answer
 * holds only for the moment of the walk, since another thread can change the mappings before a
 * copy.
 */
#include "common/user_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "common/real.h"

namespace zel_sim::user_memory {

// A short transfer also counts as failure, so after false the destination may be partly
// overwritten.
bool copy_from(void* destination, std::uint64_t source, std::size_t length) {
  iovec local{destination, length};
  iovec remote{reinterpret_cast<void*>(source), length};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool copy_to(std::uint64_t destination, const void* source, std::size_t length) {
  iovec local{const_cast<void*>(source), length};
  iovec remote{reinterpret_cast<void*>(destination), length};
  return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

namespace {

std::uint64_t parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

}  // namespace

// An empty range and one whose end wraps past 2^64 are refused.
bool accessible(std::uint64_t address, std::uint64_t length) {
  if (length == 0 || address + length < address) return false;
  const int fd = real::openat(AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // Walk the mappings in address order; the range must be covered without a gap by mappings
  // that are readable and writable.
  std::uint64_t covered = address;
  const std::uint64_t end = address + length;
  char buffer[8192];
  std::size_t kept = 0;
  bool done = false;
  while (!done) {
    const ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept);
    if (got <= 0) break;
    kept += static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (;;) {
      const void* newline = std::memchr(buffer + start, '\n', kept - start);
      if (newline == nullptr) break;
      const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer);
      const std::string_view line(buffer + start, stop - start);
      start = stop + 1;
      const auto dash = line.find('-');
      const auto blank = line.find(' ');
      // The last condition guarantees the two permission characters read below exist.
      if (dash == std::string_view::npos || blank == std::string_view::npos || blank < dash ||
          line.size() < blank + 3) {
        continue;
      }
      const std::uint64_t low = parse_hex(line.substr(0, dash));
      const std::uint64_t high = parse_hex(line.substr(dash + 1, blank - dash - 1));
      if (high <= covered) continue;
      // Mappings come in ascending order, so no later one can fill the gap.
      if (low > covered) { done = true; break; }  // a gap
      if (line[blank + 1] != 'r' || line[blank + 2] != 'w') { done = true; break; }
      // For 0x1800 to 0x3800 over mappings 0x1000-0x3000 and 0x3000-0x4000, this goes 0x1800,
      // 0x3000, 0x4000.
      covered = high;
      if (covered >= end) { done = true; break; }
    }
    // Moves an incomplete last line to the front, where the next read completes it.
    std::memmove(buffer, buffer + start, kept - start);
    kept -= start;
    if (kept == sizeof buffer) kept = 0;  // an absurdly long line: drop it
  }
  real::close(fd);
  // A gap, a missing permission or an early end of the list leaves covered below end.
  return covered >= end;
}

}  // namespace zel_sim::user_memory
