// Where the words of a package message come from, and the check of its segment table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <capnp/common.h>
#include <kj/common.h>

#include <zel_package/error.h>

namespace zel_package::detail {

// Where some bytes of a message stand in the package file: they can be read again from `fd` at
// `offset` instead of through the mapping.
struct FileRegion {
  int fd = -1;
  std::uint64_t offset = 0;
};

// Words read from a stream or copied for alignment. Never zero-filled: every word is read or
// copied into before it is used, and zeroing a package-sized buffer first would write it twice.
class WordBuffer {
 public:
  WordBuffer() = default;
  WordBuffer(WordBuffer&& other) noexcept
      : words_(std::move(other.words_)), size_(std::exchange(other.size_, 0)) {}
  WordBuffer& operator=(WordBuffer&& other) noexcept {
    words_ = std::move(other.words_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  // Keeps the first min(size(), count) words.
  void resize(std::size_t count);
  std::uint64_t* data() { return words_.get(); }
  const std::uint64_t* data() const { return words_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t size_ = 0;
};

// The bytes of one package for the duration of a read: a private read-only mapping of a regular
// file, a view of the caller's memory, or words read from a stream (or copied for alignment).
// Only whole 8-byte words are exposed; a trailing partial word can never belong to a message.
class MessageSource {
 public:
  static Result<MessageSource> from_fd(int fd);
  static Result<MessageSource> from_memory(std::span<const std::uint8_t> bytes);

  MessageSource(MessageSource&& other) noexcept;
  MessageSource& operator=(MessageSource&&) = delete;
  MessageSource(const MessageSource&) = delete;
  MessageSource& operator=(const MessageSource&) = delete;
  ~MessageSource();

  std::span<const capnp::word> words() const { return words_; }

  // Where `bytes`, which lie inside words(), stand in the package file, when the message is a
  // mapped file. Reading bulk data (blobs) with pread costs one copy in the kernel; reading it
  // through the mapping costs a page fault per page first, which on virtual machines is the
  // larger part of the price.
  std::optional<FileRegion> file_region(std::span<const std::uint8_t> bytes) const;

 private:
  MessageSource() = default;
  static Result<MessageSource> stream(int fd);

  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  int fd_ = -1;                    // the mapped file, while mapping_ is set (owned by the caller)
  std::uint64_t mapping_offset_ = 0;  // file offset of the mapping's first byte
  WordBuffer owned_;
  std::span<const capnp::word> words_;
};

// Reads up to `size` bytes from `fd`, at `offset` when given and at the current position
// otherwise; fewer only at end of file. Failures are Capnp "cannot read package: ...".
Result<std::size_t> read_fully(int fd, void* buffer, std::size_t size,
                               std::optional<std::uint64_t> offset = std::nullopt);

// Segments of the message at the start of `words`, after checking its segment table: 1 to 511
// segments, every one of them inside `words`. Words after the last segment are ignored.
Result<std::vector<kj::ArrayPtr<const capnp::word>>> message_segments(
    std::span<const capnp::word> words);

}  // namespace zel_package::detail
