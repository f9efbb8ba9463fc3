// Host exchange session figures.
//
// Plain call copies: `copy_input` then `copy_output` of a call whose input and output are N bytes
// each (in 1 slice, or in 64 slices), beside two memcpy of N bytes into and out of the same
// host buffer. The aim is at most 1.2x the memcpy time. Both report bytes moved (2N) per second.
//
// Phase round trip: one call of 64 phases on a started session over the simulated device, the
// device side played by a responder thread; reported as time per phase. The host polls the
// handshake register every 100 microseconds, which bounds the figure from below.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <zel_driver/host_buffer.h>
#include <zel_driver/session.h>
#include <zel_driver/transfer.h>

#ifdef ZEL_SESSION_BENCH_SIM
#include "device_responder.h"
#endif

namespace {

using zel_driver::HostBuffer;
using zel_driver::HostPageMap;
using zel_package::HostCall;
using zel_package::HostSlice;

// Input on page 1 and output on page 2, each `size` bytes cut into `slices` equal slices.
HostCall copy_call(std::uint64_t size, std::uint64_t slices) {
  HostCall call;
  call.name = "copy";
  const std::uint64_t piece = size / slices;
  for (std::uint64_t i = 0; i < slices; ++i) {
    call.inputs.push_back(HostSlice{1, i * piece, i * piece, piece});
    call.outputs.push_back(HostSlice{2, i * piece, i * piece, piece});
  }
  return call;
}

void plain_call_copy(benchmark::State& state, std::uint64_t slices) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  auto storage = HostBuffer::create(2 * size);
  if (!storage) {
    state.SkipWithError("host buffer");
    return;
  }
  const HostPageMap pages{{1, {0, size}}, {2, {size, size}}};
  const HostCall call = copy_call(size, slices);
  const std::vector<std::uint8_t> input(size, 0x5A);
  for (auto _ : state) {
    if (!zel_driver::copy_input(storage->bytes_mut(), pages, call, input)) {
      state.SkipWithError("copy_input");
      break;
    }
    auto output = zel_driver::copy_output(storage->bytes(), pages, call);
    benchmark::DoNotOptimize(output->data());
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(size));
}

void BM_PlainCallCopy(benchmark::State& state) { plain_call_copy(state, 1); }
void BM_PlainCallCopy64Slices(benchmark::State& state) { plain_call_copy(state, 64); }

// The limit: the same bytes in and out of the same host buffer with memcpy, into an output
// buffer that already exists.
void BM_MemcpySameBytes(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto storage = HostBuffer::create(2 * size);
  if (!storage) {
    state.SkipWithError("host buffer");
    return;
  }
  const std::vector<std::uint8_t> input(size, 0x5A);
  std::vector<std::uint8_t> output(size);
  for (auto _ : state) {
    std::memcpy(storage->data(), input.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(output.data(), storage->data() + size, size);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_MemcpySameBytes)->RangeMultiplier(16)->Range(64 << 10, 16 << 20);
BENCHMARK(BM_PlainCallCopy)->RangeMultiplier(16)->Range(64 << 10, 16 << 20);
BENCHMARK(BM_PlainCallCopy64Slices)->RangeMultiplier(16)->Range(64 << 10, 16 << 20);

#ifdef ZEL_SESSION_BENCH_SIM
void BM_PhaseRoundTrip(benchmark::State& state) {
  constexpr std::uint32_t phases = 64;
  zel_sim::reset();
  auto device = zel_driver::Device::open(zel_sim::default_node);
  if (!device) {
    state.SkipWithError("open simulated device");
    return;
  }
  zel_driver::testing::DeviceResponder responder;
  zel_package::HostExchange exchange;
  exchange.command_page = 1;
  exchange.pages = {{1, 64}};
  exchange.attach_order = {1};
  HostCall call;
  call.name = "phases";
  call.phases = phases;
  exchange.calls.push_back(call);
  {
    auto session = zel_driver::HostSession::create(*device, exchange);
    if (!session || !session->start()) {
      state.SkipWithError("start session");
      return;
    }
    for (auto _ : state) {
      if (!session->invoke("phases", {})) {
        state.SkipWithError("invoke");
        break;
      }
    }
  }
  state.counters["per_phase"] = benchmark::Counter(
      static_cast<double>(state.iterations() * phases),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PhaseRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
