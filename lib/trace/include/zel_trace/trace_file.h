// A trace file: the 8 bytes "ZELTRACE", the format version as 4 little-endian bytes, then zstd
// frames, each with its content size and checksum. The first frame holds the header; each later
// frame holds a batch of records in the order they happened. A frame is written whole, with one
// write, so a trace cut off anywhere (a full disk, a killed program) reads up to its last complete
// frame. Every byte of a trace is hostile input: frame sizes are bounded before anything is
// allocated, and each frame's checksum, message and record kinds are checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <zel_trace/record.h>

namespace zel_trace {

inline constexpr std::array<std::uint8_t, 8> magic = {'Z', 'E', 'L', 'T', 'R', 'A', 'C', 'E'};
inline constexpr std::size_t prefix_size = magic.size() + 4;
// The most a frame may decompress to; a writer starts a new frame well before it.
inline constexpr std::size_t max_frame_content = std::size_t{16} << 20;
// What one trace may hold in all: far above the longest check's trace, and a bound on the memory a
// reader gives a hostile file.
inline constexpr std::uint64_t max_trace_content = std::uint64_t{256} << 20;
inline constexpr std::size_t max_records = std::size_t{1} << 22;

struct TraceError {
  std::string text;
  bool operator==(const TraceError&) const = default;
};

template <class T>
using Result = std::expected<T, TraceError>;

// The magic and the format version: the first bytes of every trace file.
std::vector<std::uint8_t> file_prefix();
// One whole frame, ready to be written after the prefix and the frames before it.
std::vector<std::uint8_t> header_frame(const Header& header);
std::vector<std::uint8_t> records_frame(std::span<const Record> records);

struct Trace {
  Header header;
  std::vector<Record> records;
  std::size_t frames = 0;        // complete frames read, the header's included
  bool cut_off = false;          // the file ends inside a frame: read up to the last complete one
  std::uint64_t unread_bytes = 0;  // the bytes of that incomplete frame
};

// Reads a whole trace. Fails on anything but a cut-off end: a wrong magic or version, a frame over
// the size limit, a failed checksum, a malformed message, an unknown record kind, records before
// the header.
Result<Trace> read_trace(std::span<const std::uint8_t> bytes);

}  // namespace zel_trace
