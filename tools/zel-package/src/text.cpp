/*
 * Turns bytes into hexadecimal and back, escapes text for output, and reads whole files into
 * memory. Functions that can fail return the message as std::unexpected, and read_file sends the
 * path through printable before it puts it into that message.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <zel_support/unique_fd.h>
#include <zel_support/utf8.h>

namespace zel_package_tool {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("odd number of hexadecimal digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The even length checked above keeps text[i + 1] in range. "4aF0" gives 4 * 16 + 10 = 74, then
  // 15 * 16 + 0 = 240. The reported position is the start of the pair, even if its second digit is
  // the bad one.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(fmt::format("not a hexadecimal digit at {}", i));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  zel_support::split_utf8(
      text, [&](std::string_view run) { out += run; },
      [&](std::string_view bytes) {
        for (const char b : bytes) out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(b));
      });
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  const auto failure = [&path](int error) {
    return std::unexpected(fmt::format("{}: {}", printable(path.string()), std::strerror(error)));
  };
  const zel_support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return failure(errno);
  const int fd = file.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failure(errno);
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(info.st_mode)) return failure(EISDIR);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    // A read may return fewer bytes than asked for, so only n are appended and the loop runs until
    // read returns 0.
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace zel_package_tool
