// The device program: what a loaded application tells the simulated device about itself.
//
// A package that wants the simulated device to run its host calls carries a device program at the
// start of physical tile 0's image (tile address 0x4C010, where every tile image begins). The
// simulated application finds it in the tile memory the secondary bootloader filled from the
// frames it received, never on the side, so a host that frames or batches tiles wrongly gets a
// program that does not decode, or lookup tables that hold the wrong bytes, and a failed run.
//
// The program states the host exchange the application expects (pages, attach order, command
// word) and, per host call, its command value, its phases, whether it streams, its input and
// output slices, its batch ends and the small computation that turns its input into its output.
// docs/device-program.md describes the byte layout.
//
// Tile memory is hostile input: `decode` checks every count, offset and size before it uses it,
// bounds every allocation by the bytes actually present, and reports the first fault as text.
// The library is plain C++ with no device or libc interposition, so builders and tests use it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zel_device_program {

// Where the program lives in tile memory.
inline constexpr std::uint32_t program_tile = 0;
inline constexpr std::uint32_t program_address = 0x4C010;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;
// The most bytes a program can occupy: from its address to the end of the tile memory window.
inline constexpr std::size_t max_program_bytes = tile_memory_end - program_address;

// "ZELDPRG1", then the body's length and its FNV-1a checksum, both u32 little-endian.
inline constexpr std::array<std::uint8_t, 8> magic{'Z', 'E', 'L', 'D', 'P', 'R', 'G', '1'};
inline constexpr std::size_t header_bytes = 16;

// Ceilings that keep a hostile program from driving large allocations on the device side.
inline constexpr std::size_t max_pages = 1024;
inline constexpr std::size_t max_calls = 256;
inline constexpr std::size_t max_slices = 65536;  // per direction of one call
inline constexpr std::size_t max_steps = 16;
inline constexpr std::uint64_t max_extent = std::uint64_t{1} << 26;  // input or output bytes
inline constexpr std::uint64_t max_page_bytes = 0xFFFFFFFF;  // an attachment's size is 32-bit

// One step of a call's computation, applied to the whole byte sequence at once.
enum class Op : std::uint8_t {
  affine = 1,       // y[i] = a * x[i] + b + c * i        (mod 256)
  reverse = 2,      // y[i] = x[n - 1 - i]
  running_sum = 3,  // y[i] = b + x[0] + ... + x[i]       (mod 256)
  lookup = 4,       // y[i] = table[x[i]], the 256-byte table at `address` of tile `tile`
};
inline constexpr std::uint32_t max_tile = 2047;

using Table = std::array<std::uint8_t, 256>;

struct Step {
  Op op = Op::affine;
  std::uint8_t a = 1;
  std::uint8_t b = 0;
  std::uint8_t c = 0;
  std::uint32_t tile = 0;     // lookup only
  std::uint32_t address = 0;  // lookup only
  // Lookup only, and not encoded: the table's bytes, filled in by whoever resolved it (the
  // builder from what it placed, the device from its tile memory).
  Table table{};
  bool operator==(const Step&) const = default;
};

// When the device moves a call's data. A plain call finds all of its input in the pages at
// phase 0 and leaves all of its output there at its last phase. A streamed call takes input batch
// k at phase 2k and writes output batch j at phase 2(I + j) + 1, just before the host captures it;
// what a short schedule leaves owed is written at the last phase.
enum class Schedule : std::uint8_t { plain = 1, streamed = 2 };

struct Slice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const Slice&) const = default;
};

struct Call {
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  Schedule schedule = Schedule::plain;
  std::vector<Step> steps;
  std::vector<Slice> inputs;
  std::vector<Slice> outputs;
  std::vector<std::uint32_t> input_batch_ends;  // empty: each slice is a batch of its own
  std::vector<std::uint32_t> output_batch_ends;
  bool operator==(const Call&) const = default;
};

struct Page {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const Page&) const = default;
};

struct Program {
  std::uint32_t startup_mark = 0;  // the start mark the application expects; 0 takes any
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<Page> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<Call> calls;
  bool operator==(const Program&) const = default;
};

// The program's bytes, header included. The program must satisfy what `decode` checks.
std::vector<std::uint8_t> encode(const Program& program);

// True when `bytes` start with the program magic: the tile holds a program, sound or not.
bool has_magic(std::span<const std::uint8_t> bytes);

// The whole length (header and body) that the header at the start of `bytes` declares, checked
// against max_program_bytes; `bytes` need hold only the header.
std::expected<std::size_t, std::string> declared_length(std::span<const std::uint8_t> bytes);

// Decodes and checks a program from tile memory starting at program_address. Lookup tables are
// left zero: the reader fills each lookup step's table from the tile memory it names.
std::expected<Program, std::string> decode(std::span<const std::uint8_t> bytes);

// The FNV-1a 32-bit checksum the header carries over the body.
std::uint32_t checksum(std::span<const std::uint8_t> bytes);

// Extents: the largest file_offset + size over the slices, 0 without slices. `decode` guarantees
// they do not overflow and stay within max_extent.
std::uint64_t extent(std::span<const Slice> slices);

// The half-open slice ranges [start, end) of a direction's batches: one per end, or one per slice
// when there are no ends. `decode` guarantees the ends are increasing and end at the slice count.
struct Batch {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Batch&) const = default;
};
std::vector<Batch> batches(std::span<const std::uint32_t> ends, std::size_t slice_count);

// Applies the steps in order to `input`, then truncates or zero-extends to `output_size`.
std::vector<std::uint8_t> compute(std::span<const Step> steps, std::span<const std::uint8_t> input,
                                  std::size_t output_size);

// The output a call returns for `input` (its input extent long): `compute` over its steps, the
// input bytes that no input slice covers taken as 0 (the device never receives them) and the
// output bytes that no output slice covers returned as 0 (the device never hands them back).
std::vector<std::uint8_t> reference_output(const Call& call, std::span<const std::uint8_t> input);

// The first call with this command, or nullptr.
const Call* find_call(const Program& program, std::uint32_t command);

// The page with this index, or nullptr.
const Page* find_page(const Program& program, std::uint32_t index);

}  // namespace zel_device_program
