// The input files the checks read: each opened without blocking, typed and bounded before a byte
// is read. On a fleet every input is a regular file of a size its format bounds; anything else (a
// device such as /dev/zero, a FIFO, a directory, a file of gigabytes) is a mistake of the inputs,
// refused at once with the path, the limit and a plain reason, so that no input can hold up a
// signal or take the host's memory, and none is blamed on the device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zel_support/unique_fd.h>

#include "environment.h"

namespace hardware_smoke {

// What kind of file `mode` says it is, for the operator: "a regular file", "a FIFO", ...
const char* file_type(mode_t mode);

// Size limits of the inputs, from what each holds.
namespace input_limits {
// A configuration image is 12 bytes of header and 8 bytes per register write (its 32-bit count
// would allow 32 GiB); 16 MiB, two million writes, is far more than a captured configuration
// holds, and the simulator takes no more.
inline constexpr std::uint64_t configuration_image = std::uint64_t{16} << 20;
// A bootloader's image is at most 4,096 bytes, but its ELF file may carry symbols and debug data.
inline constexpr std::uint64_t bootloader = std::uint64_t{16} << 20;
// A package holds at most 2,048 tiles of at most 0x9C000 bytes each (1,248 MiB when stored
// uncompressed), plus names, host exchange and metadata: 1.5 GiB leaves ample room for those.
inline constexpr std::uint64_t package = std::uint64_t{1536} << 20;
}  // namespace input_limits

// An input file opened for reading: a regular file of at most `limit` bytes. The open never waits
// (a FIFO without a writer is refused, not waited on); the check fails as an input failure with
// "cannot read {what} {path}: {reason}" when the file cannot be opened, is not a regular file, or
// is larger than the limit.
class InputFile {
 public:
  InputFile(const std::string& path, const char* what, std::uint64_t limit);

  int fd() const { return file_.get(); }
  std::uint64_t size() const { return size_; }

  // The whole file, read in pieces between which an interrupt ends the check. A file that grew
  // past its limit since it was opened is refused too.
  std::vector<std::uint8_t> read_all() const;

 private:
  std::string path_;
  const char* what_;
  std::uint64_t limit_;
  zel_support::UniqueFd file_;
  std::uint64_t size_ = 0;
};

// Fails the check (input) because the file at `path` is larger than `limit`:
// "cannot read {what} {path}: {size} bytes, over the {what} limit of {limit} bytes".
[[noreturn]] void fail_too_large(const std::string& path, const char* what, std::uint64_t size, std::uint64_t limit);

// InputFile(path, what, limit).read_all().
std::vector<std::uint8_t> read_input_file(const std::string& path, const char* what, std::uint64_t limit);

}  // namespace hardware_smoke
