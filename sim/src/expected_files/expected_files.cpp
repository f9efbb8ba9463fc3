#include "expected_files/expected_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <vector>

#include <fmt/format.h>

#include <zel_support/unique_fd.h>

#include "common/real.h"
#include "expected_files/bootloader_elf.h"
#include "expected_files/configuration_image.h"
#include "nodes/state.h"

namespace zel_sim::expected_files {

namespace {

// Far beyond any bootloader ELF file or configuration image; a larger file is refused unread.
constexpr std::size_t file_limit = std::size_t{16} << 20;

// A descriptor closed with its scope, past the simulator's own close.
using Descriptor = zel_support::BasicUniqueFd<&real::close>;

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  // O_NONBLOCK: a FIFO under the name opens at once (to be refused below) instead of waiting for
  // a writer that may never come, with the host's open of the node held up behind it.
  const Descriptor file(real::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
  if (!file) return std::unexpected(fmt::format("cannot read it: {}", std::strerror(errno)));
  const auto too_large = [] {
    return std::unexpected(fmt::format("larger than the {} bytes the simulated device reads", file_limit));
  };
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(fmt::format("cannot read it: {}", std::strerror(errno)));
  // As the host takes its inputs: a regular file, bounded; a FIFO, device or directory is none.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > file_limit) return too_large();
  // Read straight into the result, in steps of at most 64 KiB past what is held: the files are a
  // few KiB, and every fresh page a larger buffer touched would cost the host's run a fault.
  constexpr std::size_t step = std::size_t{64} << 10;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    const std::size_t held = bytes.size();
    bytes.resize(held + step);
    const ssize_t n = ::read(file.get(), bytes.data() + held, step);
    bytes.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("cannot read it: {}", std::strerror(errno)));
    if (n == 0) return bytes;
    if (bytes.size() > file_limit) return too_large();
  }
}

}  // namespace

void expect_bootloader(State& s, const std::string& path) {
  const auto bytes = read_file(path);
  auto image = bytes ? bootloader_elf::image(*bytes) : std::unexpected(bytes.error());
  if (!image) {
    log_violation(s, fmt::format("expected bootloader {}: {}", path, image.error()));
    return;
  }
  s.autoloader.expected_image = std::move(*image);
  // The simulated tiles run only their own bootloader: the file must hold it too.
  s.autoloader.tiles_run_expected_image = false;
}

void expect_configuration(State& s, const std::string& path) {
  const auto bytes = read_file(path);
  auto image = bytes ? configuration_image::parse(*bytes) : std::unexpected(bytes.error());
  if (!image) {
    log_violation(s, fmt::format("expected configuration image {}: {}", path, image.error()));
    return;
  }
  s.expected_configuration = std::move(*image);
}

void read_named(State& s) {
  if (s.expected_files.read) return;
  s.expected_files.read = true;
  if (!s.expected_files.bootloader.empty()) expect_bootloader(s, s.expected_files.bootloader);
  if (!s.expected_files.configuration.empty()) expect_configuration(s, s.expected_files.configuration);
}

}  // namespace zel_sim::expected_files
