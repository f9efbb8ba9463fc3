// A file written whole beside its destination, synced, then renamed over it: a reader of the
// destination sees the previous file or the new one, never half of one, and a host that loses
// power keeps one of the two. Until it is committed, the new file is removed when its owner goes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include <zel_support/unique_fd.h>

namespace zel_support {

// Writes all of `bytes` to `fd`, again after an interrupted or partial write; errno on failure.
std::expected<void, int> write_all(int fd, std::string_view bytes);

class FileReplacement {
 public:
  // A new file in the directory of `destination`, created exclusively (never an existing file,
  // never through a symbolic link) with `mode`, which the umask narrows. The errno value when it
  // cannot be created.
  static std::expected<FileReplacement, int> create(const std::string& destination, mode_t mode);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // The new file, open for reading and writing: for writers that stream into a descriptor and
  // check what they wrote before it is committed.
  int fd() const { return fd_.get(); }

  // Appends all of `bytes`; the errno value when a write fails.
  std::expected<void, int> write(std::string_view bytes);

  // Syncs the new file and renames it over the destination; the errno value when either fails,
  // and then the destination is as it was.
  std::expected<void, int> commit();

 private:
  FileReplacement(std::string destination, std::string name, UniqueFd fd)
      : destination_(std::move(destination)), name_(std::move(name)), fd_(std::move(fd)) {}

  std::string destination_;
  std::string name_;  // the new file's own path, beside the destination
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace zel_support
