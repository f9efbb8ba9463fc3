#include "environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include <zel_driver/cancellation.h>
#include <zel_package/utf8.h>

#include "check.h"

namespace hardware_smoke {

void fail_reading(const std::string& path, const char* what, int error) {
  fail(FailureKind::input, fmt::format("cannot read {} {}: {} (os error {})", what, path,
                                       std::system_category().message(error), error));
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (zel_package::check_utf8(text)) {
    fail(FailureKind::input, fmt::format("{} is set but not valid UTF-8", name));
  }
  return text;
}

std::string required(const char* name) {
  auto value = variable(name);
  if (!value) fail(FailureKind::input, fmt::format("{} must be set for hardware smoke tests", name));
  return std::move(*value);
}

std::vector<std::uint8_t> read_whole_file(const std::string& path, const char* what) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) fail_reading(path, what, errno);
  std::vector<std::uint8_t> bytes;
  // A regular file's size is known: room for all of it at once, so that no step of the read moves
  // what was read before (moving a gigabyte takes seconds on some machines, and an interrupt
  // would wait for it).
  struct stat info {};
  if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    // An input of gigabytes takes seconds: an interrupt ends the read between chunks.
    if (zel_driver::cancellation_requested()) {
      fail(FailureKind::interrupted, fmt::format("interrupted while reading {} {}", what, path));
    }
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_reading(path, what, errno);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace hardware_smoke
