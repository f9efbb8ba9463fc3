// Host exchange session figures.
//
// Plain call copies: what a session's plain call costs per call to move its bytes. A call whose
// input and output are N bytes each (in 1 slice, or in 64 adjacent slices) is planned once, outside
// the timed loop, as the session does when it is created (pages looked up, slices checked against
// storage and joined, extents computed). Inside the loop: the plan's input copy (length check, then
// the block copies into storage) and its output copy (fence, output allocated and assembled), the
// output released at the end of each iteration. Not inside: what a session's call does besides
// (the call found by name and copied for the caller, the output poisoning, the command word, the
// handshakes, and in collect a comparison of the call's output slices with the planned call's,
// about 75 ns for 64 slices on this machine). Beside it, the limit: two memcpy of N bytes into and out of the
// same host buffer, into an output buffer that already exists. The aim is at most 1.2x the memcpy
// time. `BM_WholeCallCopy64Slices` runs the free functions `copy_input` and `copy_output`, which
// place every slice again on each call, to show what the plan saves. All report bytes moved (2N)
// per second. On a shared machine, add --benchmark_enable_random_interleaving=true so that the
// copies and their limit take turns and a change of load falls on both alike.
//
// The soak beside the plain call: the demo's "graph" (1,000 bytes in, 1,000 out, three phases) on a
// started session of the simulated device, 2,000 calls each way in one run: as the packaged check
// makes its call (`invoke`, the output returned in a new buffer, then compared with the expected
// bytes) and as the soak of `hardware_smoke --level 3` repeats it (`invoke_into` one buffer, the
// comparison, the latency recorded). The figure is the host thread's own CPU time per call
// (CLOCK_THREAD_CPUTIME_ID: the device thread's work is not in it, waiting costs nothing); the
// simulator's observation of each register access runs on the host thread and is in both alike.
// The aim: the soak's iteration at most 1.2x the plain call.
//
// Phase round trip: one call of 64 phases on a started session with a loaded application on the
// simulated device; reported as time per phase. The host polls the handshake register every 100
// microseconds and the simulated device polls its registers too, which bound the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include <zel_driver/call_plan.h>
#include <zel_driver/host_buffer.h>
#include <zel_driver/session.h>
#include <zel_driver/transfer.h>

#ifdef ZEL_SESSION_BENCH_SIM
#include <zel_device_program/program.h>
#include <zel_driver/loader.h>
#include <zel_sim/sim.h>
#include <zel_testing/demo.h>
#include <zel_testing/demo_session.h>
#include <zel_testing/elf_builder.h>
#include <time.h>

#include <algorithm>
#include <optional>

#include "checks/soak_loop.h"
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

// Times one plain call's copies per iteration over a call of `slices` equal slices: `prepare`
// gets the storage size, page map and call before the timed loop and returns what each iteration
// runs, copy in then copy out.
template <class Prepare>
void time_call_copies(benchmark::State& state, std::uint64_t slices, Prepare prepare) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  auto storage = HostBuffer::create(2 * size);
  if (!storage) {
    state.SkipWithError("host buffer");
    return;
  }
  const HostPageMap pages{{1, {0, size}}, {2, {size, size}}};
  const HostCall call = copy_call(size, slices);
  const std::vector<std::uint8_t> input(size, 0x5A);
  const auto copy_in_and_out = prepare(storage->bytes().size(), pages, call);
  for (auto _ : state) {
    auto output = copy_in_and_out(*storage, input);
    if (!output) {
      state.SkipWithError("plain call copies");
      break;
    }
    benchmark::DoNotOptimize(output->data());
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(size));
}

using CallOutput = zel_driver::Result<std::vector<std::uint8_t>>;

// The session's way: the call is planned once, before the loop.
auto planned_once(std::size_t storage_size, const HostPageMap& pages, const HostCall& call) {
  return [plan = zel_driver::HostCallPlan(storage_size, pages, call)](
             HostBuffer& storage, std::span<const std::uint8_t> input) -> CallOutput {
    if (auto copied = plan.input.copy(storage.bytes_mut(), input); !copied) {
      return std::unexpected(copied.error());
    }
    return plan.output.copy(storage.bytes());
  };
}

// The free functions: every slice placed again on each call.
auto placed_per_call(std::size_t, const HostPageMap& pages, const HostCall& call) {
  return [&pages, &call](HostBuffer& storage, std::span<const std::uint8_t> input) -> CallOutput {
    if (auto copied = zel_driver::copy_input(storage.bytes_mut(), pages, call, input); !copied) {
      return std::unexpected(copied.error());
    }
    return zel_driver::copy_output(storage.bytes(), pages, call);
  };
}

void BM_PlainCallCopy(benchmark::State& state) { time_call_copies(state, 1, planned_once); }
void BM_PlainCallCopy64Slices(benchmark::State& state) { time_call_copies(state, 64, planned_once); }
void BM_WholeCallCopy64Slices(benchmark::State& state) { time_call_copies(state, 64, placed_per_call); }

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
BENCHMARK(BM_WholeCallCopy64Slices)->RangeMultiplier(16)->Range(64 << 10, 16 << 20);

#ifdef ZEL_SESSION_BENCH_SIM
// A loaded application with one plain call of 64 phases on a started session: every iteration
// is one call, so the time per phase is the round trip of one mark through the simulated
// application (host mark, device thread sees it and clears it, host sees the 0).
void BM_PhaseRoundTrip(benchmark::State& state) {
  constexpr std::uint32_t phases = 64;
  zel_testing::ExchangePlan plan;
  plan.command_page = 1;
  plan.pages = {{1, 16}, {2, 64}};
  plan.attach_order = {1, 2};
  zel_device_program::Call ping;
  ping.command = 0x70;
  ping.phases = phases;
  ping.schedule = zel_device_program::Schedule::plain;
  ping.steps = {{zel_device_program::Op::affine, 1, 1, 0, 0, 0, {}}};
  ping.inputs = {{2, 0, 0, 8}};
  ping.outputs = {{2, 8, 0, 8}};
  plan.calls = {{"ping", ping}};
  const zel_package::Application app = zel_testing::exchange_application(plan);

  zel_sim::reset();
  zel_sim::set_pace(zel_sim::Pace::prompt);  // speed is measured: the device answers at once
  auto device = zel_driver::Device::open(zel_sim::default_node);
  if (!device || !device->initialize() ||
      !device->replay_configuration(zel_testing::make_demo_set().configuration)) {
    state.SkipWithError("bring up the simulated device");
    return;
  }
  auto loader = zel_driver::Loader::create(*device, zel_testing::bootloader_elf(3000));
  if (!loader || !loader->load(app, app.host_exchange.startup_mark)) {
    state.SkipWithError("load the application");
    return;
  }
  auto session = zel_driver::HostSession::create(*device, app.host_exchange);
  if (!session || !session->start()) {
    state.SkipWithError("start the session");
    return;
  }
  const std::vector<std::uint8_t> input(8, 1);
  for (auto _ : state) {
    auto output = session->invoke("ping", input);
    if (!output || *output != std::vector<std::uint8_t>(8, 2)) {
      state.SkipWithError("ping");
      break;
    }
  }
  state.counters["phase_round_trip"] = benchmark::Counter(
      static_cast<double>(state.iterations() * phases),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PhaseRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t soak_calls = 2000;

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Host CPU per call of each way, once measured, for the line that sets them side by side.
std::optional<double> plain_call_cpu;
std::optional<double> soak_call_cpu;

void BM_DemoPlainCall(benchmark::State& state) {
  zel_testing::DemoSession demo;
  if (demo.session() == nullptr) {
    state.SkipWithError(demo.failure().c_str());
    return;
  }
  const zel_testing::DemoCall& graph = demo.set().calls.at(0);
  const double started = thread_cpu_seconds();
  for (auto _ : state) {
    for (std::uint64_t call = 0; call < soak_calls; ++call) {
      auto output = demo.session()->invoke(graph.name, graph.input);
      if (!output || !std::equal(output->begin(), output->end(), graph.expected.begin(), graph.expected.end())) {
        state.SkipWithError("graph");
        return;
      }
    }
  }
  plain_call_cpu = (thread_cpu_seconds() - started) / (static_cast<double>(soak_calls) * static_cast<double>(state.iterations()));
  state.counters["host_cpu_per_call_us"] = *plain_call_cpu * 1e6;
}
BENCHMARK(BM_DemoPlainCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DemoSoakIteration(benchmark::State& state) {
  zel_testing::DemoSession demo;
  if (demo.session() == nullptr) {
    state.SkipWithError(demo.failure().c_str());
    return;
  }
  const zel_testing::DemoCall& graph = demo.set().calls.at(0);
  const auto first = demo.session()->invoke(graph.name, graph.input);
  if (!first) {
    state.SkipWithError("graph");
    return;
  }
  hardware_smoke::SoakLength length;
  length.iterations = soak_calls + 1;  // iteration 1 is the call made above
  const double started = thread_cpu_seconds();
  for (auto _ : state) {
    const hardware_smoke::Instant now = hardware_smoke::Instant::now();
    const hardware_smoke::SoakCall call{graph.name, graph.input, *first, graph.expected, now, now};
    const auto result = hardware_smoke::soak(*demo.session(), call, length);
    if (result.stop) {
      state.SkipWithError("soak stopped");
      return;
    }
  }
  soak_call_cpu = (thread_cpu_seconds() - started) / (static_cast<double>(soak_calls) * static_cast<double>(state.iterations()));
  state.counters["host_cpu_per_call_us"] = *soak_call_cpu * 1e6;
}
BENCHMARK(BM_DemoSoakIteration)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef ZEL_SESSION_BENCH_SIM
  if (plain_call_cpu && soak_call_cpu && *plain_call_cpu > 0) {
    std::printf("soak iteration: %.2f us host CPU per call, plain call %.2f us: %.2fx (limit 1.2x)\n",
                *soak_call_cpu * 1e6, *plain_call_cpu * 1e6, *soak_call_cpu / *plain_call_cpu);
  }
#endif
  return 0;
}
