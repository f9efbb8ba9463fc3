// Package reading throughput beside the limits it chases, measured in the same run over the same
// bytes:
//   (a) ~1 GiB of raw blobs: decoded bytes per second beside single-thread OpenSSL SHA-256, on
//       one core and on all cores, with the ceiling this machine sets (hashing plus producing
//       fresh memory for the copy); peak memory beside file size + decoded bytes + 64 MiB;
//   (b) ~1 GiB decoded from zstd blobs: beside serial SHA-256 + zstd decompression on one core,
//       with the same ceiling;
//   (c) a metadata-heavy application (2,048 tiles, 65,536 segments, 40,960 host slices): build
//       digest input bytes per second beside bulk SHA-256.
// The packages are generated once and kept (see `generated`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zstd.h>

#include <zel_package/application.h>
#include <zel_package/sha256.h>
#include <zel_testing/package_builder.h>

#include "package_bench_support.h"

// g++ 12 warns about designated initializers that leave out members with default initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using zel_package::Application;
using package_bench::PinnedToOneCpu;
using package_bench::decoded_bytes;
using package_bench::giga;
using package_bench::seconds_since;
using package_bench::sha256_limit;

constexpr std::size_t blob_bytes = 32u << 20;
constexpr std::size_t blob_count = 32;  // 1 GiB decoded in (a) and in (b)

// Incompressible bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// Text-like bytes: words from a small vocabulary, which zstd compresses about 3:1.
std::vector<std::uint8_t> text_bytes(std::size_t n, std::uint64_t seed) {
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> words;
    std::uint64_t x = 12345;
    for (int i = 0; i < 4096; ++i) {
      std::string w;
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const int len = 3 + static_cast<int>((x >> 33) % 9);
      for (int k = 0; k < len; ++k) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        w += static_cast<char>('a' + (x >> 40) % 26);
      }
      words.push_back(w);
    }
    return words;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(n + 16);
  std::uint64_t x = seed + 7;
  while (out.size() < n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::string& w = vocabulary[(x >> 33) % vocabulary.size()];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back((x >> 20) % 11 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

Application blob_application(bool text, std::uint64_t seed) {
  Application app;
  app.compiler_version = "bench";
  for (std::size_t i = 0; i < blob_count; ++i) {
    app.blobs.push_back(zel_testing::make_blob(text ? text_bytes(blob_bytes, seed + i) : random_bytes(blob_bytes, seed + i)));
  }
  app.tiles = {{.physical_tile = 0, .segments = {{.address = 0x4c010, .memory_size = 0x1000, .file_size = 0x1000}}}};
  return app;
}

// 2,048 tiles of 32 segments, 2,048 bindings, 320 host calls of 128 input and 32 output slices.
Application metadata_application() {
  Application app;
  app.compiler_version = "bench metadata";
  app.blobs = {zel_testing::make_blob(random_bytes(64 * 1024, 99))};
  for (std::uint32_t t = 0; t < 2048; ++t) {
    zel_package::TileImage tile{.physical_tile = t, .entry_point = 0x4c010, .command_address = 0x4c000,
                                .diagnostic_address = 0x4c008};
    for (std::uint32_t s = 0; s < 32; ++s) {
      tile.segments.push_back({.address = 0x4c010 + s * 0x1000, .memory_size = 0x100, .blob = 0,
                               .blob_offset = (t * 32 + s) % 0x8000, .file_size = 0x80, .flags = s});
    }
    app.tiles.push_back(std::move(tile));
    app.inputs.push_back({fmt::format("input_{}", t), "f16", {1, 64, 64},
                          {{t, 0x60000, 0, 4096}, {t, 0x61000, 4096, 4096}}});
  }
  auto& x = app.host_exchange;
  x.command_page = 0;
  for (std::uint32_t p = 0; p < 64; ++p) {
    x.pages.push_back({p, 1u << 20});
    x.attach_order.push_back(p);
  }
  for (std::uint32_t c = 0; c < 320; ++c) {
    zel_package::HostCall call{.name = fmt::format("call_{}", c), .command = c, .phases = 4};
    for (std::uint64_t i = 0; i < 128; ++i) call.inputs.push_back({c % 64, 4096 + i * 64, i * 64, 64});
    for (std::uint64_t i = 0; i < 32; ++i) call.outputs.push_back({(c + 1) % 64, 16384 + i * 64, i * 64, 64});
    call.input_batch_ends = {64, 128};
    x.calls.push_back(std::move(call));
  }
  app.entry_points = {{"main", 1, 0}};
  return app;
}

// Bytes the build digest feeds to SHA-256 for `app` (the layout of the build digest, sizes only).
std::uint64_t digest_input_bytes(const Application& app) {
  const auto str = [](const std::string& s) { return 8 + s.size(); };
  std::uint64_t n = 4 + str("zela2") + 4 + 4 + str(app.compiler_version) + 8 + 32 * app.blobs.size() + 8;
  for (const auto& t : app.tiles) n += 16 + 8 + 32 * t.segments.size();
  for (const auto* group : {&app.inputs, &app.outputs, &app.weights}) {
    n += 8;
    for (const auto& b : *group) n += str(b.name) + str(b.dtype) + 8 + 4 * b.shape.size() + 8 + 24 * b.slices.size();
  }
  const auto& x = app.host_exchange;
  n += 16 + 8 + 12 * x.pages.size() + 8 + 4 * x.attach_order.size() + 8;
  for (const auto& c : x.calls) {
    n += str(c.name) + 12 + 8 + 28 * c.inputs.size() + 8 + 28 * c.outputs.size();
    if (!c.input_batch_ends.empty() || !c.output_batch_ends.empty()) {
      n += 12 + 8 + 4 * c.input_batch_ends.size() + 8 + 4 * c.output_batch_ends.size();
    }
  }
  n += 8;
  for (const auto& e : app.entry_points) n += str(e.name) + 4 + (e.external_syncs != 0 ? 18 : 0);
  return n + 8 + 8 * app.device_config_writes.size();
}

// The generated packages live in $ZEL_BENCH_DIR or the temporary directory, and are kept for
// later runs (their content is fixed). They are written by a child process that asks glibc for
// huge pages: building gigabyte messages with 4 KiB pages costs minutes on some virtual machines.
struct Generated {
  fs::path raw, zstd, metadata;
  Application metadata_app = metadata_application();
};

constexpr const char* generate_flag = "--zel-generate=";

void generate_into(const fs::path& dir) {
  fs::create_directories(dir);
  const auto start = std::chrono::steady_clock::now();
  if (!fs::exists(dir / "raw.zelpkg")) {
    write_file(dir / "raw.zelpkg.tmp", zel_testing::build_package(blob_application(false, 1)));
    fs::rename(dir / "raw.zelpkg.tmp", dir / "raw.zelpkg");
  }
  if (!fs::exists(dir / "zstd.zelpkg")) {
    zel_testing::PackageOptions options;
    options.blobs.assign(blob_count, {.storage = zel_testing::BlobStorage::zstd, .zstd_level = 1});
    write_file(dir / "zstd.zelpkg.tmp", zel_testing::build_package(blob_application(true, 1000), options));
    fs::rename(dir / "zstd.zelpkg.tmp", dir / "zstd.zelpkg");
  }
  if (!fs::exists(dir / "metadata.zelpkg")) write_file(dir / "metadata.zelpkg", zel_testing::build_package(metadata_application()));
  std::fprintf(stderr, "generated packages in %s in %.1f s\n", dir.c_str(), seconds_since(start));
}

const Generated& generated() {
  static Generated g = [] {
    const char* env = std::getenv("ZEL_BENCH_DIR");
    const fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / "zel_package_bench_v1";
    Generated out{dir / "raw.zelpkg", dir / "zstd.zelpkg", dir / "metadata.zelpkg"};
    if (!fs::exists(out.raw) || !fs::exists(out.zstd) || !fs::exists(out.metadata)) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
        const std::string arg = std::string(generate_flag) + dir.string();
        ::execl("/proc/self/exe", "zel_package_read_bench", arg.c_str(), nullptr);
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    }
    std::fprintf(stderr, "packages: raw %.0f MiB, zstd %.0f MiB, metadata %.1f MiB in %s\n",
                 static_cast<double>(fs::file_size(out.raw)) / (1 << 20),
                 static_cast<double>(fs::file_size(out.zstd)) / (1 << 20),
                 static_cast<double>(fs::file_size(out.metadata)) / (1 << 20), dir.c_str());
    return out;
  }();
  return g;
}


// Reading the package file into fresh memory in blob-sized pieces (fresh anonymous mappings with
// huge pages advised, as the reader asks for), in GB/s: what producing an owned copy of the blobs
// costs by itself on this machine, apart from hashing. Best of two passes: on a virtual machine,
// memory that the host has not backed yet costs far more to touch the first time, and the timed
// reads mostly reuse memory the previous read gave back.
double fresh_read_rate(const fs::path& path) {
  double best = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    std::vector<void*> copies;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      void* copy = ::mmap(nullptr, blob_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (copy == MAP_FAILED) std::abort();
      copies.push_back(copy);
      ::madvise(copy, blob_bytes, MADV_HUGEPAGE);
      const ssize_t n = ::pread(fd, copy, blob_bytes, static_cast<off_t>(total));
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    best = std::max(best, static_cast<double>(total) / seconds_since(start) / giga);
    for (void* copy : copies) ::munmap(copy, blob_bytes);
    ::close(fd);
  }
  return best;
}

// Serial zstd decompression (into memory already touched) then SHA-256, over the zstd package's
// blobs, in decoded GB/s.
double zstd_sha256_limit(const Application& app, const std::vector<std::vector<std::uint8_t>>& compressed) {
  std::vector<std::uint8_t> out(blob_bytes);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < compressed.size(); ++i) {
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), compressed[i].data(), compressed[i].size());
    if (ZSTD_isError(n) || n != app.blobs[i].bytes.size()) std::abort();
    benchmark::DoNotOptimize(zel_package::sha256({out.data(), n}));
  }
  const double s = seconds_since(start);
  ZSTD_freeDCtx(dctx);
  return static_cast<double>(decoded_bytes(app)) / s / giga;
}

void report(benchmark::State& state, std::uint64_t bytes, double seconds, double limit_gbps) {
  const double gbps = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds / giga;
  state.counters["GB/s"] = gbps;
  state.counters["limit_GB/s"] = limit_gbps;
  state.counters["x_limit"] = gbps / limit_gbps;
}

// Times Application::read of `path`, with the limit measured in the same run.
template <class Limit>
void bench_read(benchmark::State& state, const fs::path& path, bool one_cpu, Limit limit) {
  std::optional<PinnedToOneCpu> pin;
  if (one_cpu) pin.emplace();
  Application first = package_bench::read_or_die(path);  // also brings the file into the page cache
  const double limit_gbps = limit(first);
  const std::uint64_t bytes = decoded_bytes(first);
  first = Application{};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Application app = package_bench::read_or_die(path);
    const double took = seconds_since(start);
    seconds += took;
    state.SetIterationTime(took);
    app = Application{};  // released outside the timed part
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  report(state, bytes, seconds, limit_gbps);
}

// The best any reader can do on this machine, as a multiple of `limit_gbps`: the limit's work and
// producing an owned copy of the decoded bytes in fresh memory, each at the rate measured in this
// run, one after the other on every CPU in use.
void report_ceiling(benchmark::State& state, bool one_cpu, double limit_gbps) {
  const double fresh = fresh_read_rate(generated().raw);
  const double cpus = one_cpu ? 1 : static_cast<double>(std::thread::hardware_concurrency());
  state.counters["fresh_read_GB/s"] = fresh;
  state.counters["ceiling_x_limit"] = cpus * fresh / (limit_gbps + fresh);
}

void BM_RawBlobs(benchmark::State& state) {
  const bool one_cpu = state.range(0) == 1;
  bench_read(state, generated().raw, one_cpu, [&](const Application& app) {
    const double sha = sha256_limit(app);
    report_ceiling(state, one_cpu, sha);
    return sha;
  });
}
BENCHMARK(BM_RawBlobs)->ArgName("one_cpu")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ZstdBlobs(benchmark::State& state) {
  // The stored streams, for the limit: the same bytes the reader decompresses.
  const auto file = generated().zstd;
  const bool one_cpu = state.range(0) == 1;
  bench_read(state, file, one_cpu, [&](const Application& app) {
    std::vector<std::vector<std::uint8_t>> compressed;
    for (const auto& b : app.blobs) {
      std::vector<std::uint8_t> c(ZSTD_compressBound(b.bytes.size()));
      c.resize(ZSTD_compress(c.data(), c.size(), b.bytes.data(), b.bytes.size(), 1));
      compressed.push_back(std::move(c));
    }
    const double limit = zstd_sha256_limit(app, compressed);
    report_ceiling(state, one_cpu, limit);
    return limit;
  });
}
BENCHMARK(BM_ZstdBlobs)->ArgName("one_cpu")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_MetadataBuildDigest(benchmark::State& state) {
  const Application& app = generated().metadata_app;
  const std::uint64_t bytes = digest_input_bytes(app);
  const std::vector<std::uint8_t> bulk = random_bytes(bytes, 5);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(zel_package::sha256(bulk));
  const double limit_gbps = static_cast<double>(bytes) * 5 / seconds_since(start) / giga;
  double seconds = 0;
  for (auto _ : state) {
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Application::build_digest(app));
    seconds += seconds_since(start);
  }
  state.counters["digest_input_MB"] = static_cast<double>(bytes) / 1e6;
  report(state, bytes, seconds, limit_gbps);
}
BENCHMARK(BM_MetadataBuildDigest)->Unit(benchmark::kMillisecond);

void BM_MetadataRead(benchmark::State& state) {
  const fs::path path = generated().metadata;
  for (auto _ : state) benchmark::DoNotOptimize(package_bench::read_or_die(path));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(path)) * state.iterations());
}
BENCHMARK(BM_MetadataRead)->Unit(benchmark::kMillisecond);

// Peak memory of reading the raw package, in a fresh process so that nothing else counts.
void BM_RawPeakMemory(benchmark::State& state) {
  const fs::path path = generated().raw;
  const std::uint64_t file = fs::file_size(path);
  const std::uint64_t decoded = blob_bytes * blob_count;
  long peak_kib = -1;
  for (auto _ : state) peak_kib = package_bench::read_peak_kib(path);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["limit_MiB"] = static_cast<double>(file + decoded) / (1 << 20) + 64;
}
BENCHMARK(BM_RawPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], generate_flag, std::strlen(generate_flag)) == 0) {
    generate_into(argv[1] + std::strlen(generate_flag));
    return 0;
  }
  if (package_bench::serve_peak_request(argc, argv)) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
