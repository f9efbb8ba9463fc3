// Application load figures.
//
// Batch assembly: one batch of 64 tiles whose images are the longest the secondary loader takes
// (637,856 bytes, 643 frames each, 42,139,648 framed bytes), assembled into a transport-sized
// host buffer by the loader's BatchAssembler (tile image reconstruction, padding, framing, batch
// table, clearing), beside a plain memcpy of the same framed bytes into the same buffer. The aim
// is at most 1.5x the memcpy time. Both report framed bytes per second. Two applications: tiles
// that share one blob (the source stays in cache) and tiles with a blob each (it does not).
//
// Whole load: Loader::load of 2,048 tiles on the simulated device (bootloader installation, 32
// batches, sentinel and start), wall time and framed bytes per second. The device side runs on
// its own thread and polls; its work (checking every frame, storing tile memory) is in the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <zel_driver/framing.h>
#include <zel_driver/host_buffer.h>
#include <zel_driver/loader.h>
#include <zel_testing/applications.h>
#include <zel_testing/elf_builder.h>

#ifdef ZEL_LOAD_BENCH_SIM
#include <zel_sim/sim.h>
#endif

namespace {

using zel_driver::BatchAssembler;
using zel_driver::HostBuffer;
using zel_package::Application;

constexpr std::size_t full_image = zel_testing::max_tile_image_bytes;

// 64 full-size tiles, each from its own blob, so that no source byte is shared between tiles.
Application separate_blobs_application() {
  Application app;
  for (std::uint32_t t = 0; t < 64; ++t) {
    zel_package::Blob blob;
    blob.bytes = zel_testing::deterministic_bytes(full_image, t);
    blob.digest = zel_testing::sha256(blob.bytes);
    app.blob_indices.emplace(blob.digest, t);
    app.blobs.push_back(std::move(blob));
    zel_package::TileImage tile;
    tile.physical_tile = t;
    tile.segments.push_back({.address = zel_testing::tile_image_address,
                             .memory_size = static_cast<std::uint32_t>(full_image),
                             .blob = t,
                             .blob_offset = 0,
                             .file_size = static_cast<std::uint32_t>(full_image),
                             .flags = 0});
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

const Application& application(bool separate) {
  static const Application shared =
      zel_testing::make_application({.tiles = 64, .image_bytes = full_image, .seed = 1});
  static const Application own = separate_blobs_application();
  return separate ? own : shared;
}

HostBuffer& transport() {
  static HostBuffer buffer = HostBuffer::create(zel_driver::load::transport_size).value();
  return buffer;
}

void AssembleBatch(benchmark::State& state) {
  const Application& app = application(state.range(0) != 0);
  HostBuffer& buffer = transport();
  std::memset(buffer.data(), 0, buffer.size());
  BatchAssembler assembler(buffer.bytes_mut());
  std::size_t used = 0;
  for (auto _ : state) {
    auto r = assembler.assemble(app, 0);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    used = *r;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(used - zel_driver::load::table_area));
  state.counters["framed_bytes"] = static_cast<double>(used - zel_driver::load::table_area);
}
BENCHMARK(AssembleBatch)->ArgName("separate_blobs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The limit: one memcpy of the same framed bytes into the same transport.
void MemcpyFramedBatch(benchmark::State& state) {
  const Application& app = application(state.range(0) != 0);
  HostBuffer& buffer = transport();
  std::memset(buffer.data(), 0, buffer.size());
  BatchAssembler assembler(buffer.bytes_mut());
  const std::size_t used = assembler.assemble(app, 0).value();
  const std::vector<std::uint8_t> framed(buffer.data() + zel_driver::load::table_area, buffer.data() + used);
  for (auto _ : state) {
    std::memcpy(buffer.data() + zel_driver::load::table_area, framed.data(), framed.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(framed.size()));
  state.counters["framed_bytes"] = static_cast<double>(framed.size());
}
BENCHMARK(MemcpyFramedBatch)->ArgName("separate_blobs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef ZEL_LOAD_BENCH_SIM
// A whole load of 2,048 tiles whose images are `state.range(0)` bytes long.
void Load2048Tiles(benchmark::State& state) {
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  const Application app = zel_testing::make_application({.tiles = 2048, .image_bytes = image_bytes, .seed = 3});
  const std::size_t frames = zel_driver::frame::count(std::max(image_bytes, zel_driver::load::min_image));
  const auto elf = zel_testing::bootloader_elf(2048);
  for (auto _ : state) {
    state.PauseTiming();
    zel_sim::reset();
    zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
    auto device = zel_driver::Device::open(zel_sim::default_node);
    if (!device) {
      state.SkipWithError(device.error().to_string().c_str());
      return;
    }
    auto loader = zel_driver::Loader::create(*device, elf).value();
    state.ResumeTiming();
    if (auto r = loader.load(app, 0); !r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    if (!zel_sim::protocol_log().empty()) {
      state.SkipWithError("protocol log not clean");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2048 * frames * 1024));
}
BENCHMARK(Load2048Tiles)
    ->ArgName("image_bytes")
    ->Arg(16384)
    ->Arg(static_cast<std::int64_t>(full_image))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
