// Applications that the simulated device can run, and the demo set built from one of them.
//
// An exchange application is described once, as an ExchangePlan: its host pages, attach order,
// command word and calls, each call with its device program part (schedule, phases, slices,
// batch ends, computation). From that one description come both views that must agree: the
// package's host exchange, which the host session follows, and the device program, which the
// builder places at the start of physical tile 0's image for the simulated application to find.
// Lookup tables that calls use are placed in the tiles their steps name, with content made by
// `lookup_table`, so a tile that arrives wrong changes the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zel_device_program/program.h>
#include <zel_package/application.h>

namespace zel_testing {

struct ExchangeCallPlan {
  std::string name;
  zel_device_program::Call call;
};

struct ExchangePlan {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<zel_device_program::Page> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<ExchangeCallPlan> calls;
};

struct ExchangeImageOptions {
  std::size_t tiles = 64;  // list position t carries physical tile tiles - 1 - t
  // Tile 0's leading bytes instead of the encoded program (hostile or absent programs).
  std::optional<std::vector<std::uint8_t>> program_bytes;
  // Filler lengths by physical tile, instead of the 48 bytes every other tile starts with (a tile
  // longer than the rest makes its batch longer than the others).
  std::map<std::uint32_t, std::size_t> filler_lengths;
};

// The deterministic 256-byte table the builder stores at `address` of `tile`.
zel_device_program::Table lookup_table(std::uint32_t tile, std::uint32_t address);

// The device program the plan describes, lookup tables filled from `lookup_table`.
zel_device_program::Program device_program(const ExchangePlan& plan);

// The host exchange the package states: the same pages, order, command word and calls.
zel_package::HostExchange host_exchange(const ExchangePlan& plan);

// A validated application of `options.tiles` tiles whose images all begin at 0x4C010: tile 0
// with the device program, the others with filler that differs from tile to tile, and every
// lookup table at its place. Throws std::invalid_argument when a table cannot be placed.
zel_package::Application exchange_application(const ExchangePlan& plan,
                                              const ExchangeImageOptions& options = {});

// The reference output of the named call for `input`, computed from the plan alone.
std::vector<std::uint8_t> expected_output(const ExchangePlan& plan, std::string_view call,
                                          std::span<const std::uint8_t> input);

// The demo: a plain three-phase call "graph"; a streaming call "stream" whose batched inputs and
// outputs reuse the same page bytes; a plain call "scatter" whose slices lie on the edges a host's
// copies must get exactly right (next to the command word, at page ends and the storage's last
// byte, continuing each other in storage only, in the caller's bytes only, or in both) and whose
// output extent differs from its input extent; and a streaming call "relay" of uneven input and
// output batches, one of them ending at the storage's last byte.
ExchangePlan demo_plan();

// The demo's application: two loader batches of 64 tiles (physical tiles 127 to 64, then 63 to 0
// with the device program in tile 0), the first batch's framed images longer than the second's,
// so that a host which leaves the first batch's tail in the transport is caught.
inline constexpr std::size_t demo_tiles = 128;
zel_package::Application demo_application();

// One call of the demo with an input and the output the device program computes for it.
struct DemoCall {
  std::string name;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> expected;
};

// What `zel-sim demo` writes.
struct DemoSet {
  zel_package::Application application;
  std::vector<std::uint8_t> package;        // the package file
  std::vector<std::uint8_t> bootloader;     // the secondary bootloader ELF file
  std::vector<std::uint8_t> configuration;  // the device configuration image
  std::vector<std::uint8_t> input;          // input of "graph"
  std::vector<std::uint8_t> expected;       // what "graph" returns for it
  std::vector<std::uint8_t> stream_input;     // input of the streaming call "stream"
  std::vector<std::uint8_t> stream_expected;  // what "stream" returns for it
  // Every call of the package in package order, "graph" and "stream" first with the bytes above;
  // written as <name>.input and <name>.expected.
  std::vector<DemoCall> calls;
};
DemoSet make_demo_set();

// Writes the demo set into `directory` (created if needed) and returns the environment that runs
// it, as (name, absolute path or value) pairs in a fixed order: "graph" as the check's call, every
// other call listed in ZEL_SMOKE_CALLS with its files in ZEL_SMOKE_CALLS_DIR; or the reason it
// failed.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> write_demo_set(
    const std::filesystem::path& directory);

}  // namespace zel_testing
