// Getting a package message into memory. A regular file is mapped, so that even a package of
// gigabytes is decoded in place without a second copy; streams are read word by word as far as the
// segment table says, with memory growing only as bytes actually arrive.
#include "message_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zel_package/file_check.h>

namespace zel_package::detail {

namespace {

constexpr std::uint64_t max_segments = max_message_segments;
constexpr std::size_t word_size = sizeof(capnp::word);

std::unexpected<PackageError> capnp_error(std::string description) {
  return std::unexpected(PackageError(CapnpError{std::move(description)}));
}

std::unexpected<PackageError> os_error(std::string_view what, int code) {
  return capnp_error(fmt::format("{}: {}", what, std::strerror(code)));
}

std::uint32_t u32_at(const void* base, std::size_t index) {
  std::uint32_t v = 0;
  std::memcpy(&v, static_cast<const std::uint8_t*>(base) + index * 4, sizeof v);
  return v;  // the stream framing is little-endian, like every host this stack runs on
}

// Words of the segment table for `segment_count` segments: the count, one length each, and padding
// up to a whole word.
std::size_t table_words(std::uint64_t segment_count) {
  return static_cast<std::size_t>((segment_count + 2) / 2);
}

}  // namespace

Result<std::size_t> read_fully(int fd, void* buffer, std::size_t size, std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < size) {
    auto* at = static_cast<std::uint8_t*>(buffer) + done;
    const ssize_t n = offset ? ::pread(fd, at, size - done, static_cast<off_t>(*offset + done))
                             : ::read(fd, at, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read package", errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

MessageSource::MessageSource(MessageSource&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      mapping_offset_(std::exchange(other.mapping_offset_, 0)),
      owned_(std::move(other.owned_)),
      words_(std::exchange(other.words_, {})) {}

MessageSource::~MessageSource() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

void WordBuffer::resize(std::size_t count) {
  if (count == size_) return;
  auto resized = std::make_unique_for_overwrite<std::uint64_t[]>(count);
  if (const std::size_t kept = std::min(size_, count); kept != 0) {
    std::memcpy(resized.get(), words_.get(), kept * sizeof(std::uint64_t));
  }
  words_ = std::move(resized);
  size_ = count;
}

Result<MessageSource> MessageSource::from_memory(std::span<const std::uint8_t> bytes) {
  MessageSource source;
  const std::size_t count = bytes.size() / word_size;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
    source.words_ = {reinterpret_cast<const capnp::word*>(bytes.data()), count};
  } else {
    source.owned_.resize(count);
    if (count != 0) std::memcpy(source.owned_.data(), bytes.data(), count * word_size);
    source.words_ = {reinterpret_cast<const capnp::word*>(source.owned_.data()), count};
  }
  return source;
}

Result<MessageSource> MessageSource::from_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("cannot read package", errno);
  const off_t position = S_ISREG(st.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (position < 0) return stream(fd);
  if (position >= st.st_size) return capnp_error("message ends prematurely in segment table");

  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  const off_t map_offset = position - position % page;
  const auto map_size = static_cast<std::size_t>(st.st_size - map_offset);
  void* mapping = ::mmap(nullptr, map_size, PROT_READ, MAP_PRIVATE, fd, map_offset);
  if (mapping == MAP_FAILED) return stream(fd);  // e.g. a file system that cannot map
  // Every byte of the message is read: fault it in ahead in one go rather than page by page.
  // (Not MADV_SEQUENTIAL: that lets the kernel drop the pages once read, so the next read of the
  // same package goes back to the disk.)
  ::madvise(mapping, map_size, MADV_WILLNEED);

  const auto skip = static_cast<std::size_t>(position - map_offset);
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(mapping) + skip, map_size - skip);
  auto source = from_memory(bytes);
  if (source->owned_.empty()) {
    source->mapping_ = mapping;
    source->mapping_size_ = map_size;
    source->fd_ = fd;
    source->mapping_offset_ = static_cast<std::uint64_t>(map_offset);
  } else {
    ::munmap(mapping, map_size);  // unaligned start: the words were copied
  }
  return source;
}

std::optional<FileRegion> MessageSource::file_region(std::span<const std::uint8_t> bytes) const {
  if (mapping_ == nullptr) return std::nullopt;
  const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  if (begin < base || begin - base > mapping_size_ || bytes.size() > mapping_size_ - (begin - base)) {
    return std::nullopt;
  }
  return FileRegion{fd_, mapping_offset_ + (begin - base)};
}

Result<MessageSource> MessageSource::stream(int fd) {
  MessageSource source;
  auto& words = source.owned_;

  // First word: the segment count and the first segment's length.
  words.resize(1);
  auto got = read_fully(fd, words.data(), word_size);
  if (!got) return std::unexpected(got.error());
  if (*got < word_size) return capnp_error("message ends prematurely in segment table");
  const std::uint64_t segment_count = std::uint64_t{u32_at(words.data(), 0)} + 1;
  if (segment_count > max_segments) return capnp_error("message has too many segments");

  const std::size_t table = table_words(segment_count);
  words.resize(table);
  got = read_fully(fd, words.data() + 1, (table - 1) * word_size);
  if (!got) return std::unexpected(got.error());
  if (*got < (table - 1) * word_size) return capnp_error("message ends prematurely in segment table");

  std::uint64_t total = table;
  for (std::size_t i = 0; i < segment_count; ++i) total += u32_at(words.data(), i + 1);

  // The table may announce far more than the stream holds: grow with what arrives, never to the
  // announced size up front.
  constexpr std::size_t first_chunk_words = std::size_t{1} << 16;
  while (words.size() < total) {
    const std::size_t have = words.size();
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(total, std::max(have * 2, first_chunk_words)));
    words.resize(want);
    got = read_fully(fd, words.data() + have, (want - have) * word_size);
    if (!got) return std::unexpected(got.error());
    if (*got < (want - have) * word_size) return capnp_error("message ends prematurely");
  }
  source.words_ = {reinterpret_cast<const capnp::word*>(words.data()), words.size()};
  return source;
}

Result<std::vector<kj::ArrayPtr<const capnp::word>>> message_segments(
    std::span<const capnp::word> words) {
  if (words.empty()) return capnp_error("message ends prematurely in segment table");
  const std::uint64_t segment_count = std::uint64_t{u32_at(words.data(), 0)} + 1;
  if (segment_count > max_segments) return capnp_error("message has too many segments");
  const std::size_t table = table_words(segment_count);
  if (table > words.size()) return capnp_error("message ends prematurely in segment table");

  std::vector<kj::ArrayPtr<const capnp::word>> segments;
  segments.reserve(static_cast<std::size_t>(segment_count));
  std::size_t at = table;
  for (std::size_t i = 0; i < segment_count; ++i) {
    const std::size_t length = u32_at(words.data(), i + 1);
    if (length > words.size() - at) return capnp_error("message ends prematurely");
    segments.emplace_back(words.data() + at, length);
    at += length;
  }
  return segments;
}

}  // namespace zel_package::detail
