#include "input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>

#include <zel_driver/cancellation.h>

#include "harness/check.h"

namespace hardware_smoke {

namespace {

}  // namespace

const char* file_type(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

namespace {

[[noreturn]] void fail_input(const std::string& path, const char* what, const std::string& reason) {
  fail(FailureKind::input, fmt::format("cannot read {} {}: {}", what, path, reason));
}

}  // namespace

void fail_too_large(const std::string& path, const char* what, std::uint64_t size, std::uint64_t limit) {
  fail_input(path, what, fmt::format("{} bytes, over the {} limit of {} bytes", size, what, limit));
}

// O_NONBLOCK: opening a FIFO with no writer would wait for one, and no signal could end the wait.
// It changes nothing for the regular files that are read after the type check.
InputFile::InputFile(const std::string& path, const char* what, std::uint64_t limit)
    : path_(path), what_(what), limit_(limit), file_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
  if (!file_) fail_reading(path, what, errno);
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) fail_reading(path, what, errno);
  if (!S_ISREG(info.st_mode)) fail_input(path, what, fmt::format("not a regular file ({})", file_type(info.st_mode)));
  size_ = static_cast<std::uint64_t>(info.st_size);
  if (size_ > limit) fail_too_large(path, what, size_, limit);
}

std::vector<std::uint8_t> InputFile::read_all() const {
  std::vector<std::uint8_t> bytes;
  try {
    // Room for all of it at once, so that no step of the read moves what was read before.
    bytes.reserve(static_cast<std::size_t>(size_));
    std::uint8_t chunk[1 << 16];
    for (;;) {
      // An input of hundreds of megabytes takes a while: an interrupt ends the read between chunks.
      if (zel_driver::cancellation_requested()) {
        fail(FailureKind::interrupted, fmt::format("interrupted while reading {} {}", what_, path_));
      }
      const ssize_t n = ::read(file_.get(), chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_reading(path_, what_, errno);
      }
      if (bytes.size() + static_cast<std::size_t>(n) > limit_) {
        fail_too_large(path_, what_, bytes.size() + static_cast<std::size_t>(n), limit_);
      }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc&) {
    // The host could not hold the file: nothing was learnt about the device.
    fail_input(path_, what_, fmt::format("out of memory reading {} bytes", size_));
  }
  return bytes;
}

std::vector<std::uint8_t> read_input_file(const std::string& path, const char* what, std::uint64_t limit) {
  return InputFile(path, what, limit).read_all();
}

}  // namespace hardware_smoke
