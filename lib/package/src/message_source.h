// Where the words of a package message come from, and the check of its segment table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <capnp/common.h>
#include <kj/common.h>

#include <zel_package/error.h>

namespace zel_package::detail {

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

 private:
  MessageSource() = default;
  static Result<MessageSource> stream(int fd);

  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::vector<std::uint64_t> owned_;
  std::span<const capnp::word> words_;
};

// Segments of the message at the start of `words`, after checking its segment table: 1 to 511
// segments, every one of them inside `words`. Words after the last segment are ignored.
Result<std::vector<kj::ArrayPtr<const capnp::word>>> message_segments(
    std::span<const capnp::word> words);

}  // namespace zel_package::detail
