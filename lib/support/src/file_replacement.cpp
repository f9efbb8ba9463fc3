/*
 * Replaces a file by way of a temporary one in the same directory, so that the rename stays within
 * one directory. The calls go in order: create opens the temporary file, write appends to it,
 * commit syncs and renames it. Until a commit succeeds, the destructor unlinks the temporary file,
 * and committed_ is what tells it whether to.
 */
#include <zel_support/file_replacement.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace zel_support {

std::expected<FileReplacement, int> FileReplacement::create(const std::string& destination, mode_t mode) {
  namespace fs = std::filesystem;
  const fs::path target(destination);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A name no other writer picks: the process, a sequence within it, and a random part against a
  // file left by a process that had the same id before.
  static std::atomic<unsigned> sequence{0};
  std::random_device entropy;
  // Starting from EEXIST lets the loop begin. Only a name already taken is tried again, with a new
  // sequence number and random part, up to 16 times; another error, such as ENOENT, ends the loop
  // at once.
  int error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    std::string name = (directory / fmt::format(".{}.{}-{}-{:08x}.tmp", target.filename().string(), ::getpid(),
                                                sequence.fetch_add(1), entropy()))
                           .string();
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return FileReplacement(destination, std::move(name), std::move(fd));
    error = errno;
  }
  return std::unexpected(error);
}

// Marks the source as committed, so that its destructor does not unlink the file the new owner
// still holds; a moved-from name_ is not guaranteed to be empty.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : destination_(std::move(other.destination_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

FileReplacement::~FileReplacement() {
  if (committed_ || name_.empty()) return;
  fd_.reset();
  ::unlink(name_.c_str());
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> FileReplacement::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

std::expected<void, int> FileReplacement::commit() {
  // On disk before it takes the destination's name.
  if (::fsync(fd_.get()) != 0) return std::unexpected(errno);
  if (::rename(name_.c_str(), destination_.c_str()) != 0) return std::unexpected(errno);
  // Set only after the rename, so a failed sync or rename still leaves the temporary file to the
  // destructor.
  committed_ = true;
  fd_.reset();
  return {};
}

}  // namespace zel_support
