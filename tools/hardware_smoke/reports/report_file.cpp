#include "report_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <zel_support/file_replacement.h>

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

}  // namespace

std::expected<void, std::string> check_report_path(const std::string& path) {
  if (auto free = replaceable(path); !free) return free;
  // The directory takes a new file: one is created, and removed again as the probe goes.
  if (auto probe = zel_support::FileReplacement::create(path, 0644); !probe) {
    return std::unexpected(os_reason(probe.error()));
  }
  return {};
}

std::expected<void, std::string> write_report_file(const std::string& path, std::string_view text) {
  if (auto free = replaceable(path); !free) return free;
  auto file = zel_support::FileReplacement::create(path, 0644);
  if (!file) return std::unexpected(os_reason(file.error()));
  if (auto written = file->write(text); !written) return std::unexpected(os_reason(written.error()));
  // On disk before it takes the report's name: a host that loses power keeps one whole report.
  if (auto committed = file->commit(); !committed) return std::unexpected(os_reason(committed.error()));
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

namespace {
// The file at `path` (its device and inode), followed through links as a reader opens it; empty
// when there is none.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}
}  // namespace

bool same_report_path(const std::string& a, const std::string& b) {
  if (report_location(a) == report_location(b)) return true;
  const auto first = identity(a);
  return first && first == identity(b);
}

std::optional<UsedFile> report_overwrites(const std::string& report, const std::vector<UsedFile>& used) {
  const auto target = identity(report);
  if (!target) return std::nullopt;
  for (const UsedFile& file : used) {
    if (identity(file.path) == target) return file;
  }
  return std::nullopt;
}

}  // namespace hardware_smoke
