// What a trace holds: its header and the records of what the host did with one device and what
// the device answered, in the order it happened.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zel_trace {

inline constexpr std::uint32_t format_version = 1;

struct Header {
  std::uint32_t format_version = zel_trace::format_version;
  std::string device;            // the device node as the program named it
  std::string program;           // "hardware_smoke 1.4.0"
  std::int64_t started_unix_ns = 0;
  bool operator==(const Header&) const = default;
};

struct Open {
  std::string path;
  std::int32_t error = 0;  // errno of a failed open, or 0
  bool operator==(const Open&) const = default;
};
struct Map {
  std::int32_t error = 0;
  bool operator==(const Map&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Request {
  std::uint64_t number = 0;
  std::vector<std::uint8_t> argument;  // as the host passed it
  std::vector<std::uint8_t> returned;  // as the kernel left it
  std::int64_t result = 0;
  std::int32_t error = 0;
  bool operator==(const Request&) const = default;
};
struct Read {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  std::uint32_t repeats = 1;  // identical reads in a row, folded into one record
  bool operator==(const Read&) const = default;
};
struct Write {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  bool operator==(const Write&) const = default;
};
enum class WaitEnd : std::uint8_t { matched, timed_out, interrupted };
struct Wait {
  std::uint32_t offset = 0;
  std::uint32_t expected = 0;
  std::uint64_t deadline_ns = 0;  // from the wait's start
  WaitEnd end = WaitEnd::matched;
  std::uint64_t polls = 0;
  std::uint32_t last_value = 0;
  bool operator==(const Wait&) const = default;
};
struct Attach {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const Attach&) const = default;
};
struct Detach {
  std::uint32_t index = 0;
  bool operator==(const Detach&) const = default;
};
struct Handover {
  std::uint32_t offset = 0;  // the register whose write hands host memory to the device
  std::uint32_t mark = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> digest;  // SHA-256 of the memory handed over
  bool operator==(const Handover&) const = default;
};
struct ReadBack {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ReadBack&) const = default;
};

using Event = std::variant<Open, Map, Close, Request, Read, Write, Wait, Attach, Detach, Handover, ReadBack>;

struct Record {
  std::uint64_t time_ns = 0;  // monotonic, from the trace's start
  Event event;
  bool operator==(const Record&) const = default;
};

}  // namespace zel_trace
