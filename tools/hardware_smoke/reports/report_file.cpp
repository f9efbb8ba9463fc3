#include "report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace hardware_smoke {

namespace {

namespace fs = std::filesystem;

std::string os_reason(int error) { return std::strerror(error); }

// What is at `path` may be replaced by a report: nothing, or a regular file. A symbolic link is
// neither followed nor replaced.
std::expected<void, std::string> replaceable(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_reason(errno));
  }
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_reason(EISDIR));
  if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("not a regular file (a symbolic link)"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  return {};
}

// A new file beside `path`, created exclusively (never an existing file, never through a link).
struct TemporaryFile {
  explicit TemporaryFile(const std::string& path) {
    const fs::path target(path);
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    static std::atomic<unsigned> sequence{0};
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
      name = (directory / fmt::format(".{}.{}-{}-{:08x}.tmp", target.filename().string(), ::getpid(),
                                      sequence.fetch_add(1), entropy()))
                 .string();
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) error = errno;
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && fd >= 0) ::unlink(name.c_str());
  }

  std::string name;
  int fd = -1;
  int error = 0;
  bool kept = false;  // renamed into place
};

}  // namespace

std::expected<void, std::string> check_report_path(const std::string& path) {
  if (auto free = replaceable(path); !free) return free;
  const TemporaryFile probe(path);
  if (probe.fd < 0) return std::unexpected(os_reason(probe.error));
  return {};
}

std::expected<void, std::string> write_report_file(const std::string& path, std::string_view text) {
  if (auto free = replaceable(path); !free) return free;
  TemporaryFile file(path);
  if (file.fd < 0) return std::unexpected(os_reason(file.error));
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_reason(errno));
    written += static_cast<std::size_t>(n);
  }
  // On disk before it takes the report's name: a host that loses power keeps one whole report.
  if (::fsync(file.fd) != 0) return std::unexpected(os_reason(errno));
  if (::rename(file.name.c_str(), path.c_str()) != 0) return std::unexpected(os_reason(errno));
  file.kept = true;
  return {};
}

namespace {
// The directory's real path and the file's own name: a link at the path is replaced, not followed,
// so only the directory's links count.
fs::path report_location(const std::string& path) {
  const fs::path given(path);
  std::error_code error;
  const fs::path directory = fs::weakly_canonical(given.has_parent_path() ? given.parent_path() : fs::path("."), error);
  return (error ? given.parent_path() : directory) / given.filename();
}
}  // namespace

bool same_report_path(const std::string& a, const std::string& b) { return report_location(a) == report_location(b); }

}  // namespace hardware_smoke
