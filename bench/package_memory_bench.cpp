// The ceilings under package reading on this machine: how fast fresh memory of a package's decoded
// size (1.31 GB) can be filled, on one thread and on two, with 4 KiB pages, with transparent huge
// pages advised, and populated by the kernel ahead of the writes; beside SHA-256 of the same
// bytes on one thread and on two. A read must at least fill its decoded bytes once and hash them
// once: on n threads it cannot beat (fill + hash) / n CPU time, nor the fill rate the machine
// gives n threads at once.
//
// Counters are GB/s of bytes filled or hashed; `huge_MiB` is how much of the mapping the kernel
// backed with huge pages. Run by hand:  zel_package_memory_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <zel_package/sha256.h>

#include "package_bench_support.h"

namespace {

using package_bench::giga;
using package_bench::seconds_since;

constexpr std::size_t total = std::size_t{2048} * 637'856;  // shape (i)'s decoded bytes
constexpr std::size_t piece = 256 * 1024;                  // the reader's step

enum Pages : int { small_pages = 0, huge_pages = 1, populated = 2 };

// Anonymous memory of this process backed by huge pages, MiB, from its page map summary.
double huge_mib() {
  std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (f == nullptr) return -1;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "AnonHugePages:", 14) == 0) kib = std::atof(line + 14);
  }
  std::fclose(f);
  return kib / 1024;
}

// Fills a fresh mapping of `total` bytes from a cache-resident piece, on `threads` threads, each
// its own contiguous share, a piece at a time (as the reader copies a blob).
void BM_FreshFill(benchmark::State& state) {
  const auto pages = static_cast<Pages>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  std::vector<std::uint8_t> source(piece, 0x5a);
  double seconds = 0;
  double huge = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    auto* memory = static_cast<std::uint8_t*>(::mmap(nullptr, total, PROT_READ | PROT_WRITE, flags, -1, 0));
    if (memory == MAP_FAILED) {
      state.SkipWithError("mmap");
      return;
    }
    if (pages != small_pages) ::madvise(memory, total, MADV_HUGEPAGE);
    // Populated: the kernel supplies (and clears) every page in one request, huge where it can.
    if (pages == populated) ::madvise(memory, total, MADV_POPULATE_WRITE);
    const auto fill = [&](unsigned t) {
      const std::size_t share = total / threads;
      const std::size_t end = t + 1 == threads ? total : (t + 1) * share;
      for (std::size_t at = t * share; at < end; at += piece) {
        std::memcpy(memory + at, source.data(), std::min(piece, end - at));
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(fill, t);
      fill(0);
    }
    const double took = seconds_since(start);
    huge = huge_mib();
    ::munmap(memory, total);
    seconds += took;
    state.SetIterationTime(took);
  }
  state.counters["GB/s"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds / giga;
  state.counters["huge_MiB"] = huge;
}
// Fresh memory filled by the kernel's copy instead: written into a memory file with pwrite, which
// takes new pages without clearing them first (full pages are copied over).
void BM_FreshMemoryFileWrite(benchmark::State& state) {
  std::vector<std::uint8_t> source(piece, 0x5a);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::memfd_create("bench", MFD_CLOEXEC);
    for (std::size_t at = 0; at < total; at += piece) {
      const std::size_t n = std::min(piece, total - at);
      if (::pwrite(fd, source.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        state.SkipWithError("pwrite");
        return;
      }
    }
    const double took = seconds_since(start);
    ::close(fd);
    seconds += took;
    state.SetIterationTime(took);
  }
  state.counters["GB/s"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds / giga;
}
BENCHMARK(BM_FreshMemoryFileWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK(BM_FreshFill)
    ->ArgNames({"pages", "threads"})
    ->Args({small_pages, 1})->Args({huge_pages, 1})->Args({populated, 1})
    ->Args({small_pages, 2})->Args({huge_pages, 2})->Args({populated, 2})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// SHA-256 of bytes already in memory, pieces of one blob each, on `threads` threads.
void BM_Sha256(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  constexpr std::size_t blob = 637'856;
  std::vector<std::uint8_t> bytes(total, 0x5a);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto hash = [&](unsigned t) {
      for (std::size_t at = t * blob; at < total; at += threads * blob) {
        benchmark::DoNotOptimize(zel_package::sha256({bytes.data() + at, std::min(blob, total - at)}));
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(hash, t);
      hash(0);
    }
    const double took = seconds_since(start);
    seconds += took;
    state.SetIterationTime(took);
  }
  state.counters["GB/s"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds / giga;
}
BENCHMARK(BM_Sha256)->ArgNames({"threads"})->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
