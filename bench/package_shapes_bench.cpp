// Package reading on the shapes real packages have, each beside the limits of the work that
// cannot be avoided, measured in the same run over the same bytes:
//   (i)   2,048 tiles, each with its own 637,856-byte raw blob (1.31 GB);
//   (ii)  2,048 tiles sharing 16 raw blobs of 128 tile images each (1.31 GB);
//   (iii) 32 raw blobs of 32 MiB (1 GiB);
//   (iv)  (i) with every blob zstd-compressed (text-like bytes, about 3:1).
// Beside each: single-thread SHA-256 of the decoded bytes (`sha256_GB/s`), and the owned-copy
// limit (`owned_GB/s`): the same stored bytes read into one fresh mapping of the same total size
// (decompressed into it for (iv)) and hashed, on one thread. For (iv) also serial zstd + SHA-256
// into memory already touched (`zstd_sha256_GB/s`). Reading is timed pinned to one CPU and on all
// CPUs, from warm and from cold free memory, in pairs with the owned copy (`x_owned` is the median
// of the pairs' ratios, `x_owned_low` and `x_owned_high` the extremes); peak memory of a read in a
// fresh process is shown beside file + decoded bytes + 64 MiB.
//
// The packages are written, streamed, into a fresh temporary directory that is removed at exit.
// Run by hand:  zel_package_shapes_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <capnp/serialize.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <zel_package/application.capnp.h>
#include <zel_package/application.h>
#include <zel_package/sha256.h>
#include <zel_testing/package_writer.h>

#include "fresh_memory.h"
#include "package_bench_support.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using zel_package::Application;
using package_bench::read_or_die;
using package_bench::read_peak_kib;
using package_bench::PinnedToOneCpu;
using package_bench::decoded_bytes;
using package_bench::giga;
using package_bench::seconds_since;
using package_bench::sha256_limit;

constexpr std::size_t tile_bytes = 643 * 992;  // 637,856: the longest image a tile takes
constexpr std::size_t tiles = 2048;

// CPU seconds this process has used (all threads, user and kernel). On a machine shared with other
// work, the one-CPU figures are also given in CPU time, which waiting for the CPU does not inflate.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Incompressible bytes [offset, offset + out.size()) of blob `seed`, at any offset.
void random_fill(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size();) {
    const std::uint64_t word = (offset + i) / 8;
    const std::uint64_t v = mix(seed * 0x100000000ull + word);
    const std::size_t skip = (offset + i) % 8;
    const std::size_t n = std::min<std::size_t>(8 - skip, out.size() - i);
    std::memcpy(out.data() + i, reinterpret_cast<const std::uint8_t*>(&v) + skip, n);
    i += n;
  }
}

// Text-like bytes (words of a small vocabulary, about 3:1 under zstd), in 4 KiB blocks made from
// (seed, block) so that any range can be produced on its own.
void text_fill(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  constexpr std::size_t block = 4096;
  std::uint8_t buffer[block];
  for (std::size_t i = 0; i < out.size();) {
    const std::uint64_t b = (offset + i) / block;
    std::uint64_t x = mix(seed * 0x1000000ull + b);
    for (std::size_t k = 0; k < block;) {
      x = mix(x);
      const std::size_t len = 3 + x % 9;
      for (std::size_t c = 0; c < len && k < block; ++c, ++k) buffer[k] = static_cast<std::uint8_t>('a' + ((x >> (8 + c * 3)) % 7) * 3 + (x >> 50) % 3);
      if (k < block) buffer[k++] = (x >> 40) % 11 == 0 ? '\n' : ' ';
    }
    const std::size_t skip = (offset + i) % block;
    const std::size_t n = std::min(block - skip, out.size() - i);
    std::memcpy(out.data() + i, buffer + skip, n);
    i += n;
  }
}

struct Shape {
  const char* name;
  std::size_t blobs;
  std::size_t blob_bytes;
  bool zstd;
  bool with_tiles;  // 2,048 tiles spread over the blobs, else one small tile
};

const Shape shapes[] = {
    {"i_tile_blobs_raw", tiles, tile_bytes, false, true},
    {"ii_16_shared_blobs_raw", 16, tile_bytes * (tiles / 16), false, true},
    {"iii_32x32MiB_raw", 32, 32u << 20, false, false},
    {"iv_tile_blobs_zstd", tiles, tile_bytes, true, true},
};

// The fresh temporary directory of this run; removed with everything in it at exit.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zel_shapes_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TempDir& temp_dir() {
  static TempDir dir;
  return dir;
}

fs::path write_shape(const Shape& shape) {
  Application app;
  app.compiler_version = "shapes bench";
  app.blobs.resize(shape.blobs);
  std::vector<zel_testing::StreamedBlob> blobs;
  zel_testing::PackageOptions options;
  for (std::size_t b = 0; b < shape.blobs; ++b) {
    const std::uint64_t seed = b + 1;
    blobs.push_back({shape.blob_bytes, [seed, text = shape.zstd](std::uint64_t offset, std::span<std::uint8_t> out)
                                           -> std::expected<void, std::string> {
                       (text ? text_fill : random_fill)(seed, offset, out);
                       return {};
                     }});
    options.blobs.push_back({.storage = shape.zstd ? zel_testing::BlobStorage::zstd : zel_testing::BlobStorage::raw,
                             .zstd_level = 1});
  }
  const std::size_t tile_count = shape.with_tiles ? tiles : 1;
  const std::size_t per_blob = (tile_count + shape.blobs - 1) / shape.blobs;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const std::size_t blob = t / per_blob;
    const auto size = static_cast<std::uint32_t>(shape.with_tiles ? tile_bytes : 4096);
    app.tiles.push_back({.physical_tile = t, .entry_point = 0x4c010,
                         .segments = {{.address = 0x4c010, .memory_size = size, .blob = blob,
                                       .blob_offset = (t % per_blob) * std::uint64_t{tile_bytes}, .file_size = size}}});
  }
  const fs::path path = temp_dir().path / (std::string(shape.name) + ".zelpkg");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto start = std::chrono::steady_clock::now();
  auto written = zel_testing::write_package(fd, app, blobs, options);
  ::close(fd);
  if (!written) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), written.error().text.c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "wrote %s (%.0f MiB) in %.1f s\n", path.c_str(),
               static_cast<double>(fs::file_size(path)) / (1 << 20), seconds_since(start));
  return path;
}

// The package of `shape`, written on first use; the previous shape's package is removed then, so
// that one package at a time takes disk and page cache.
const fs::path& package(const Shape& shape) {
  static const Shape* current = nullptr;
  static fs::path path;
  if (current != &shape) {
    if (current != nullptr) fs::remove(path);
    path = write_shape(shape);
    current = &shape;
  }
  return path;
}

// Where each blob's stored data stand in the package file, and its codec.
struct StoredRegion {
  std::uint64_t offset;
  std::uint64_t size;
  bool zstd;
};

std::vector<StoredRegion> stored_regions(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  std::vector<StoredRegion> out;
  {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kj::maxValue;
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(static_cast<const capnp::word*>(map), size / 8), options);
    for (auto blob : reader.getRoot<zel_package::application_capnp::Application>().getBlobs()) {
      const auto data = blob.getData();
      out.push_back({static_cast<std::uint64_t>(data.begin() - static_cast<const kj::byte*>(map)), data.size(),
                     blob.getCodec() == zel_package::application_capnp::BlobCodec::ZSTD});
    }
  }
  ::munmap(map, size);
  return out;
}


// The owned-copy limit, GB/s of decoded bytes: one fresh mapping of the decoded total, every raw
// blob's stored bytes read into it a cache-sized piece at a time and hashed while in cache, every
// zstd blob's frame read whole and decoded into it in one pass, then hashed; one thread.
double owned_copy_rate(const fs::path& path, const std::vector<StoredRegion>& regions, std::uint64_t decoded,
                       double& cpu_rate) {
  constexpr std::size_t piece = 256 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> compressed;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  const double cpu_start = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto* memory = static_cast<std::uint8_t*>(
      ::mmap(nullptr, decoded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ::madvise(memory, decoded, MADV_HUGEPAGE);
  std::uint64_t at = 0;
  zel_package::Sha256 hasher;
  for (const StoredRegion& r : regions) {
    if (!r.zstd) {
      for (std::uint64_t done = 0; done < r.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, r.size - done));
        if (::pread(fd, memory + at, n, static_cast<off_t>(r.offset + done)) != static_cast<ssize_t>(n)) std::abort();
        hasher.update({memory + at, n});
        at += n;
        done += n;
      }
    } else {
      // The stored frame whole, decoded in one pass straight into place, then hashed.
      compressed.resize(r.size);
      if (::pread(fd, compressed.data(), r.size, static_cast<off_t>(r.offset)) != static_cast<ssize_t>(r.size)) std::abort();
      const std::size_t n = ZSTD_decompressDCtx(dctx, memory + at, decoded - at, compressed.data(), r.size);
      if (ZSTD_isError(n)) std::abort();
      hasher.update({memory + at, n});
      at += n;
    }
    benchmark::DoNotOptimize(hasher.finish());
  }
  const double seconds = seconds_since(start);
  cpu_rate = static_cast<double>(at) / (process_cpu_seconds() - cpu_start) / giga;
  ::munmap(memory, decoded);
  ZSTD_freeDCtx(dctx);
  ::close(fd);
  return static_cast<double>(at) / seconds / giga;
}

// Serial zstd decompression into memory already touched, then SHA-256, GB/s of decoded bytes:
// the best of three passes.
double zstd_sha256_rate(const fs::path& path, const std::vector<StoredRegion>& regions, std::uint64_t decoded) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::vector<std::uint8_t>> stored;
  std::size_t largest = 0;
  for (const StoredRegion& r : regions) {
    std::vector<std::uint8_t> bytes(r.size);
    if (::pread(fd, bytes.data(), r.size, static_cast<off_t>(r.offset)) != static_cast<ssize_t>(r.size)) std::abort();
    stored.push_back(std::move(bytes));
    largest = std::max<std::size_t>(largest, ZSTD_getFrameContentSize(stored.back().data(), r.size));
  }
  ::close(fd);
  std::vector<std::uint8_t> out(largest);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  double best = 0;  // the best of three passes, as for SHA-256 alone
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& s : stored) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), s.data(), s.size());
      if (ZSTD_isError(n)) std::abort();
      benchmark::DoNotOptimize(zel_package::sha256({out.data(), n}));
    }
    best = std::max(best, static_cast<double>(decoded) / seconds_since(start) / giga);
  }
  ZSTD_freeDCtx(dctx);
  return best;
}

// The middle value of `values` (the upper middle of an even count).
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One timed read of the package: GB/s of decoded bytes, wall and CPU.
struct Rates {
  double wall = 0;
  double cpu = 0;
};

Rates timed_read(const fs::path& path, std::uint64_t decoded) {
  const double cpu_start = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  Application app = read_or_die(path);
  const double seconds = seconds_since(start);
  const double cpu_seconds = process_cpu_seconds() - cpu_start;
  benchmark::DoNotOptimize(app);
  return {static_cast<double>(decoded) / seconds / giga, static_cast<double>(decoded) / cpu_seconds / giga};
}

// Sets the state of free memory that every read and every owned copy starts from. Both first wait
// until what was freed before has been handed back, so that none is handed back while they run;
// warm then touches and frees memory of the size about to be taken, which the measurement takes
// before the machine hands it back, and cold does the same and waits until it has been handed back.
void prepare_memory(bool cold, std::uint64_t bytes) {
  fresh_memory::settle();
  if (cold) {
    fresh_memory::cool_down(bytes);
  } else {
    fresh_memory::warm_up(bytes);
  }
}

// Each iteration is one pair: a read and an owned copy of the same bytes, each from the same state
// of free memory. The one that goes first alternates from pair to pair, so that a drift in the
// machine's state favours neither. How fresh memory behaves on a virtual machine varies from
// moment to moment, and both sides of a pair see the same moment: the figure is the median of the
// pairs' ratios, with the lowest and highest beside it. `pairs_retaken` counts pairs measured again
// because memory was handed back while they ran.
void BM_Read(benchmark::State& state) {
  const Shape& shape = shapes[state.range(0)];
  const bool one_cpu = state.range(1) == 1;
  const bool cold = state.range(2) == 1;
  const fs::path& path = package(shape);
  std::optional<PinnedToOneCpu> pin;
  if (one_cpu) pin.emplace();
  std::uint64_t decoded = 0;
  double sha = 0;
  {
    const Application first = read_or_die(path);  // brings the file into the page cache
    decoded = decoded_bytes(first);
    sha = sha256_limit(first);
  }
  const auto regions = stored_regions(path);
  std::vector<double> reads, read_cpus, owneds, owned_cpus, ratios, cpu_ratios;
  int retaken = 0;
  for (auto _ : state) {
    const bool read_first = reads.size() % 2 == 0;
    Rates read;
    Rates owned;
    // A pair during which the machine took memory back measured part of its work on memory of
    // the other state: it is measured again, at most twice.
    for (int attempt = 0; attempt < 3; ++attempt) {
      long long read_handed_back = 0;
      long long owned_handed_back = 0;
      for (const bool reading : {read_first, !read_first}) {
        state.PauseTiming();
        prepare_memory(cold, decoded);
        state.ResumeTiming();
        const long long handed_back_before = fresh_memory::handed_back_kib();
        if (reading) {
          read = timed_read(path, decoded);
          state.SetIterationTime(static_cast<double>(decoded) / read.wall / giga);
          read_handed_back = fresh_memory::handed_back_kib() - handed_back_before;
        } else {
          owned.wall = owned_copy_rate(path, regions, decoded, owned.cpu);
          owned_handed_back = fresh_memory::handed_back_kib() - handed_back_before;
        }
      }
      std::fprintf(stderr,
                   "  pair %zu (%s first): read %.2f GB/s (CPU %.2f, %lld MiB handed back meanwhile), "
                   "owned copy %.2f GB/s (CPU %.2f, %lld MiB)\n",
                   reads.size() + 1, read_first ? "read" : "owned copy", read.wall, read.cpu, read_handed_back / 1024,
                   owned.wall, owned.cpu, owned_handed_back / 1024);
      if (read_handed_back == 0 && owned_handed_back == 0) break;
      if (attempt < 2) ++retaken;
    }
    reads.push_back(read.wall);
    read_cpus.push_back(read.cpu);
    owneds.push_back(owned.wall);
    owned_cpus.push_back(owned.cpu);
    ratios.push_back(read.wall / owned.wall);
    cpu_ratios.push_back(read.cpu / owned.cpu);
  }
  const double rate = median(reads);
  state.counters["GB/s"] = rate;
  state.counters["sha256_GB/s"] = sha;
  state.counters["x_sha256"] = rate / sha;
  state.counters["x_sha256_low"] = *std::min_element(reads.begin(), reads.end()) / sha;
  state.counters["owned_GB/s"] = median(owneds);
  state.counters["x_owned"] = median(ratios);
  state.counters["x_owned_low"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["x_owned_high"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["pairs_retaken"] = retaken;
  if (shape.zstd) {
    const double zstd_sha = zstd_sha256_rate(path, regions, decoded);
    state.counters["zstd_sha256_GB/s"] = zstd_sha;
    state.counters["x_zstd_sha256"] = rate / zstd_sha;
  }
  if (one_cpu) {
    state.counters["cpu_GB/s"] = median(read_cpus);
    state.counters["owned_cpu_GB/s"] = median(owned_cpus);
    state.counters["x_owned_cpu"] = median(cpu_ratios);
    const double file = static_cast<double>(fs::file_size(path));
    state.counters["peak_MiB"] = static_cast<double>(read_peak_kib(path)) / 1024;
    state.counters["limit_MiB"] = (file + static_cast<double>(decoded)) / (1 << 20) + 64;
  }
  state.SetLabel(std::string(shape.name) + (cold ? " cold" : " warm"));
}
// Shape by shape (each package is written once), one CPU then all, from warm free memory; then,
// with fewer pairs, each shape on one CPU from cold free memory.
BENCHMARK(BM_Read)
    ->ArgNames({"shape", "one_cpu", "cold"})
    ->Args({0, 1, 0})->Args({0, 0, 0})->Args({1, 1, 0})->Args({1, 0, 0})
    ->Args({2, 1, 0})->Args({2, 0, 0})->Args({3, 1, 0})->Args({3, 0, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Read)
    ->ArgNames({"shape", "one_cpu", "cold"})
    ->Args({0, 1, 1})->Args({1, 1, 1})->Args({2, 1, 1})->Args({3, 1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (package_bench::serve_peak_request(argc, argv)) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
