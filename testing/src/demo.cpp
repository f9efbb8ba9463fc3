#include <zel_testing/demo.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include <zel_testing/applications.h>
#include <zel_testing/config_image.h>
#include <zel_testing/elf_builder.h>
#include <zel_testing/package_builder.h>

namespace zel_testing {

namespace zdp = zel_device_program;

namespace {

// Bytes at the start of every tile image but tile 0's, different from tile to tile.
constexpr std::size_t filler_bytes = 48;
// The first tile of the demo's first batch: 21 frames, where every other tile of either batch has
// the 17 of a padded short image (the device program included).
constexpr std::uint32_t demo_long_tile = 127;
constexpr std::size_t demo_long_tile_bytes = 20'000;
constexpr std::size_t demo_bootloader_bytes = 3000;

zel_package::HostSlice host_slice(const zdp::Slice& slice) {
  return zel_package::HostSlice{.page = slice.page,
                                .page_offset = slice.page_offset,
                                .file_offset = slice.file_offset,
                                .size = slice.size};
}

std::vector<zel_package::HostSlice> host_slices(const std::vector<zdp::Slice>& slices) {
  std::vector<zel_package::HostSlice> out;
  out.reserve(slices.size());
  for (const zdp::Slice& slice : slices) out.push_back(host_slice(slice));
  return out;
}

// Places `bytes` at tile address `address` of an image that starts at 0x4C010.
void place(std::vector<std::uint8_t>& image, std::size_t reserved, std::uint32_t tile,
           std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address < tile_image_address + reserved ||
      address + bytes.size() > zel_package::tile_memory_end) {
    throw std::invalid_argument(
        fmt::format("lookup table at tile {} address 0x{:x} overlaps the tile's leading bytes or "
                    "leaves tile memory",
                    tile, address));
  }
  const std::size_t offset = address - tile_image_address;
  if (image.size() < offset + bytes.size()) image.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  if (out) out.close();
  if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace

zdp::Table lookup_table(std::uint32_t tile, std::uint32_t address) {
  // An odd multiplier makes every table a permutation; the offset makes each one different.
  zdp::Table table{};
  const std::uint32_t offset = tile * 31 + (address >> 4);
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    table[i] = static_cast<std::uint8_t>(i * 167 + offset);
  }
  return table;
}

zdp::Program device_program(const ExchangePlan& plan) {
  zdp::Program program;
  program.startup_mark = plan.startup_mark;
  program.command_page = plan.command_page;
  program.command_offset = plan.command_offset;
  program.pages = plan.pages;
  program.attach_order = plan.attach_order;
  for (const ExchangeCallPlan& entry : plan.calls) {
    zdp::Call call = entry.call;
    for (zdp::Step& step : call.steps) {
      if (step.op == zdp::Op::lookup) step.table = lookup_table(step.tile, step.address);
    }
    program.calls.push_back(std::move(call));
  }
  return program;
}

zel_package::HostExchange host_exchange(const ExchangePlan& plan) {
  zel_package::HostExchange exchange;
  exchange.startup_mark = plan.startup_mark;
  exchange.command_page = plan.command_page;
  exchange.command_offset = plan.command_offset;
  for (const zdp::Page& page : plan.pages) {
    exchange.pages.push_back(zel_package::HostPage{.index = page.index, .size = page.size});
  }
  exchange.attach_order = plan.attach_order;
  for (const ExchangeCallPlan& entry : plan.calls) {
    zel_package::HostCall call;
    call.name = entry.name;
    call.command = entry.call.command;
    call.phases = entry.call.phases;
    call.inputs = host_slices(entry.call.inputs);
    call.outputs = host_slices(entry.call.outputs);
    call.invocations = 1;
    call.input_batch_ends = entry.call.input_batch_ends;
    call.output_batch_ends = entry.call.output_batch_ends;
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

zel_package::Application exchange_application(const ExchangePlan& plan,
                                              const ExchangeImageOptions& options) {
  zdp::Program program = device_program(plan);
  // The application expects the start mark the loader sends: the package's startup mark, or the
  // batch count when the package leaves it 0.
  if (program.startup_mark == 0) program.startup_mark = static_cast<std::uint32_t>((options.tiles + 63) / 64);
  std::map<std::uint32_t, std::vector<std::uint8_t>> images;  // by physical tile
  std::map<std::uint32_t, std::size_t> reserved;             // leading bytes of each image
  for (std::uint32_t tile = 0; tile < options.tiles; ++tile) {
    images[tile] = tile == zdp::program_tile
                       ? options.program_bytes.value_or(zdp::encode(program))
                       : deterministic_bytes(options.filler_lengths.contains(tile)
                                                 ? options.filler_lengths.at(tile)
                                                 : filler_bytes,
                                             1000 + tile);
    reserved[tile] = images[tile].size();
  }
  for (const zdp::Call& call : program.calls) {
    for (const zdp::Step& step : call.steps) {
      if (step.op != zdp::Op::lookup) continue;
      auto image = images.find(step.tile);
      if (image == images.end()) {
        throw std::invalid_argument(fmt::format("lookup table on tile {}, which is not loaded",
                                                step.tile));
      }
      place(image->second, reserved[step.tile], step.tile, step.address, step.table);
    }
  }

  zel_package::Application app;
  std::vector<std::uint8_t> pool;
  for (std::size_t position = 0; position < options.tiles; ++position) {
    const auto physical = static_cast<std::uint32_t>(options.tiles - 1 - position);
    const std::vector<std::uint8_t>& image = images[physical];
    zel_package::TileImage tile;
    tile.physical_tile = physical;
    tile.entry_point = tile_image_address;
    tile.segments.push_back(zel_package::Segment{
        .address = tile_image_address,
        .memory_size = static_cast<std::uint32_t>(image.size()),
        .blob = 0,
        .blob_offset = pool.size(),
        .file_size = static_cast<std::uint32_t>(image.size()),
        .flags = 0});
    pool.insert(pool.end(), image.begin(), image.end());
    app.tiles.push_back(std::move(tile));
  }
  app.blobs.push_back(make_blob(std::move(pool)));
  index_blobs(app);
  app.host_exchange = host_exchange(plan);
  return app;
}

std::vector<std::uint8_t> expected_output(const ExchangePlan& plan, std::string_view call,
                                          std::span<const std::uint8_t> input) {
  const zdp::Program program = device_program(plan);
  for (std::size_t i = 0; i < plan.calls.size(); ++i) {
    if (plan.calls[i].name == call) return zdp::reference_output(program.calls[i], input);
  }
  throw std::invalid_argument(fmt::format("no call named {}", call));
}

ExchangePlan demo_plan() {
  using zdp::Op;
  ExchangePlan plan;
  plan.startup_mark = 0x2A;
  plan.command_page = 1;
  plan.command_offset = 8;
  plan.pages = {{1, 64}, {2, 4096}, {3, 4096}, {4, 256}};
  plan.attach_order = {1, 3, 2, 4};

  zdp::Call graph;
  graph.command = 0x6701;
  graph.phases = 3;
  graph.schedule = zdp::Schedule::plain;
  graph.steps = {{Op::affine, 3, 7, 1, 0, 0, {}},
                 {Op::lookup, 0, 0, 0, 17, 0x4D000, {}},
                 {Op::running_sum, 0, 0x5A, 0, 0, 0, {}},
                 {Op::reverse, 0, 0, 0, 0, 0, {}}};
  graph.inputs = {{2, 0, 0, 400}, {2, 512, 400, 600}};
  graph.outputs = {{3, 0, 0, 600}, {3, 1024, 600, 400}};

  // Two batches of two 64-byte slices in, two out, all through the same 128 bytes of page 4.
  zdp::Call stream;
  stream.command = 0x6702;
  stream.phases = 9;
  stream.schedule = zdp::Schedule::streamed;
  stream.steps = {{Op::affine, 5, 1, 3, 0, 0, {}},
                  {Op::lookup, 0, 0, 0, 42, 0x4C800, {}},
                  {Op::reverse, 0, 0, 0, 0, 0, {}}};
  stream.inputs = {{4, 0, 0, 64}, {4, 64, 64, 64}, {4, 0, 128, 64}, {4, 64, 192, 64}};
  stream.outputs = stream.inputs;
  stream.input_batch_ends = {2, 4};
  stream.output_batch_ends = {2, 4};

  // A plain two-phase call over all four pages whose slices sit on the edges the host's copies
  // must get exactly right (storage positions: page 1 at 0, page 2 at 4096, page 3 at 8192,
  // page 4 at 12288, storage ending at 12544; the command word at bytes 8 to 11):
  //   - input on the command page right before and right after the command word, continuing
  //     each other in the caller's bytes but not in storage;
  //   - input at the end of page 2 and at the start of page 3, continuing each other in storage
  //     but not in the caller's bytes, then input continuing that one in both;
  //   - input ending at the last byte of page 4, the last page, and so of the storage;
  //   - output at the start of page 2 continuing in storage but not in the caller's bytes, output
  //     at the end of page 3 continuing into page 4 in both, and a gap in the output that stays 0;
  //   - an output extent (500) other than the input extent (564), and input gaps (bytes 60-99
  //     and 196-299) that never reach the device.
  // The sums before and after the reversal make every output byte depend on every input byte
  // and on its position, so a byte copied to or from the wrong place changes the output.
  zdp::Call scatter;
  scatter.command = 0x6703;
  scatter.phases = 2;
  scatter.schedule = zdp::Schedule::plain;
  scatter.steps = {{Op::affine, 5, 0x11, 3, 0, 0, {}},
                   {Op::running_sum, 0, 0x21, 0, 0, 0, {}},
                   {Op::reverse, 0, 0, 0, 0, 0, {}},
                   {Op::running_sum, 0, 0x5A, 0, 0, 0, {}},
                   {Op::lookup, 0, 0, 0, 57, 0x4C400, {}}};
  scatter.inputs = {{1, 0, 0, 8},       {1, 12, 8, 52},     {2, 4000, 100, 96},
                    {3, 0, 300, 100},   {3, 100, 400, 100}, {4, 192, 500, 64}};
  scatter.outputs = {{2, 0, 0, 200}, {2, 200, 260, 100}, {3, 3996, 360, 100}, {4, 0, 460, 40}};

  // A streamed call of uneven batches, in and out: input batch 0 ends at the last byte of the
  // storage and batch 1 rewrites batch 0's first bytes of page 4 (so a batch taken one slice too
  // long overwrites what the device has not read yet); output batch 0 is one slice at the end of
  // the storage, batch 1 two, the first over the same bytes. Output extent 260, input 224, with
  // output bytes 64-99 that no slice covers.
  zdp::Call relay;
  relay.command = 0x6704;
  relay.phases = 9;
  relay.schedule = zdp::Schedule::streamed;
  relay.steps = {{Op::affine, 7, 0x3C, 5, 0, 0, {}},
                 {Op::running_sum, 0, 0x11, 0, 0, 0, {}},
                 {Op::reverse, 0, 0, 0, 0, 0, {}},
                 {Op::lookup, 0, 0, 0, 5, 0x4C200, {}}};
  relay.inputs = {{4, 128, 0, 64}, {4, 192, 64, 64}, {4, 128, 128, 64}, {3, 4064, 192, 32}};
  relay.outputs = {{4, 192, 0, 64}, {4, 192, 100, 64}, {3, 4000, 164, 96}};
  relay.input_batch_ends = {2, 4};
  relay.output_batch_ends = {1, 3};

  // A plain call follows each streamed one, so a plain call that takes a streamed call's capture
  // as its own output shows.
  plan.calls = {{"graph", graph}, {"stream", stream}, {"scatter", scatter}, {"relay", relay}};
  return plan;
}

zel_package::Application demo_application() {
  ExchangeImageOptions options;
  options.tiles = demo_tiles;
  options.filler_lengths[demo_long_tile] = demo_long_tile_bytes;
  return exchange_application(demo_plan(), options);
}

DemoSet make_demo_set() {
  const ExchangePlan plan = demo_plan();
  DemoSet set;
  set.application = demo_application();
  set.package = build_package(set.application);
  set.bootloader = bootloader_elf(demo_bootloader_bytes);
  // Ordinary registers, the operational CCSR (bits 1 and 10 among those set, so that a load
  // that does not put it back shows), and captured handshake traffic on the two HSP registers
  // that replay must skip.
  const ConfigRecord records[] = {{0x1000, 0x1},   {0x302C, 0x5},  {0x1004, 0xABCD},
                                  {0x2000, 0xC06}, {0x3030, 0x1},  {0x4000, 0x10},
                                  {0x302C, 0x0},   {0x7FFC, 0x5A5A}};
  set.configuration = config_image(records);
  // Seeds 7 and 11 keep the first two calls' files as they have always been.
  std::uint32_t seed = 7;
  for (const ExchangeCallPlan& entry : plan.calls) {
    DemoCall call;
    call.name = entry.name;
    call.input = deterministic_bytes(static_cast<std::size_t>(zdp::extent(entry.call.inputs)), seed);
    call.expected = expected_output(plan, entry.name, call.input);
    set.calls.push_back(std::move(call));
    seed += 4;
  }
  set.input = set.calls.at(0).input;
  set.expected = set.calls.at(0).expected;
  set.stream_input = set.calls.at(1).input;
  set.stream_expected = set.calls.at(1).expected;
  return set;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> write_demo_set(
    const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", directory.string(), error.message()));
  }
  const std::filesystem::path root = std::filesystem::absolute(directory, error).lexically_normal();
  if (error) {
    return std::unexpected(fmt::format("cannot resolve {}: {}", directory.string(), error.message()));
  }
  const DemoSet set = make_demo_set();
  std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>> files = {
      {"configuration.zelcfg", &set.configuration},
      {"application.zelpkg", &set.package},
      {"bootloader.elf", &set.bootloader},
  };
  for (const DemoCall& call : set.calls) {
    files.emplace_back(call.name + ".input", &call.input);
    files.emplace_back(call.name + ".expected", &call.expected);
  }
  for (const auto& [name, bytes] : files) {
    if (auto written = write_file(root / name, *bytes); !written) {
      return std::unexpected(written.error());
    }
  }
  // Every call after the first runs on the same session, each compared with its expected output.
  std::string further_calls;
  for (std::size_t i = 1; i < set.calls.size(); ++i) {
    further_calls += (further_calls.empty() ? "" : ",") + set.calls[i].name;
  }
  return std::vector<std::pair<std::string, std::string>>{
      {"ZEL_CONFIG", (root / "configuration.zelcfg").string()},
      {"ZEL_SMOKE_PACKAGE", (root / "application.zelpkg").string()},
      {"ZEL_BOOTLOADER", (root / "bootloader.elf").string()},
      {"ZEL_SMOKE_CALL", "graph"},
      {"ZEL_SMOKE_INPUT", (root / "graph.input").string()},
      {"ZEL_SMOKE_EXPECTED", (root / "graph.expected").string()},
      {"ZEL_SMOKE_CALLS", further_calls},
      {"ZEL_SMOKE_CALLS_DIR", root.string()},
  };
}

}  // namespace zel_testing
