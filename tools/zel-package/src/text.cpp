#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <zel_package/utf8.h>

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
  while (!text.empty()) {
    const auto error = zel_package::check_utf8(text);
    const std::size_t good = error ? error->valid_up_to : text.size();
    out.append(text.substr(0, good));
    if (!error) break;
    const std::size_t bad = error->error_len.value_or(static_cast<std::uint8_t>(text.size() - good));
    for (std::size_t i = good; i < good + bad; ++i) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
    }
    text.remove_prefix(good + bad);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  const auto failure = [&path](int error) {
    return std::unexpected(fmt::format("{}: {}", printable(path.string()), std::strerror(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  // Closes the file on every way out.
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failure(errno);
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
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace zel_package_tool
