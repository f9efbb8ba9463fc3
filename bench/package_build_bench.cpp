// `zel-package build` on a full-size package: 2,048 tiles, each with its own 637,856-byte raw blob
// file (1.31 GB), from a JSON manifest. Beside it, in the same run, the limit it chases: hashing
// the same blob bytes once and writing them once to a new file, one thread (`hash_write_s`); the
// goal is a build within 2x that. Its peak memory (`peak_MiB`, the tool's own, from the kernel) is
// shown beside the largest blob + the package's metadata + 64 MiB (`limit_MiB`). On a machine
// shared with other work the wall times swing with the load, so both are also given in CPU time
// (`build_cpu_s`, `hash_write_cpu_s`, user + kernel), which waiting for a CPU does not inflate.
//
// Everything is written into a fresh temporary directory, removed at exit. Run by hand:
//   zel_package_build_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zel_package/sha256.h>

#include "package_bench_support.h"

namespace {

namespace fs = std::filesystem;
using package_bench::seconds_since;

constexpr std::size_t tile_bytes = 643 * 992;  // 637,856: the longest image a tile takes
constexpr std::size_t tiles = 2048;
constexpr std::size_t piece = std::size_t{1} << 20;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The fresh temporary directory of this run, with the blob files and their manifest; removed with
// everything in it at exit.
struct Workspace {
  fs::path dir;
  fs::path manifest;
  std::vector<fs::path> blob_files;

  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "zel_build_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::vector<std::uint8_t> bytes(tile_bytes);
    std::string json = "{\"compiler_version\": \"build bench\", \"blobs\": [";
    for (std::size_t t = 0; t < tiles; ++t) {
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t v = mix(t * 0x100000000ull + i / 8);
        std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, bytes.size() - i));
      }
      blob_files.push_back(dir / ("tile" + std::to_string(t) + ".bin"));
      const int fd = ::open(blob_files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      write_all(fd, bytes.data(), bytes.size());
      ::close(fd);
      json += (t == 0 ? "" : ",") + std::string("{\"file\": \"") + blob_files.back().filename().string() + "\"}";
    }
    json += "], \"tiles\": [";
    for (std::size_t t = 0; t < tiles; ++t) {
      json += (t == 0 ? "" : ",") + std::string("{\"physical_tile\": ") + std::to_string(t) +
              ", \"entry_point\": \"0x4c010\", \"segments\": [{\"address\": \"0x4c010\", \"memory_size\": " +
              std::to_string(tile_bytes) + ", \"blob\": " + std::to_string(t) + ", \"file_size\": " +
              std::to_string(tile_bytes) + "}]}";
    }
    json += "]}\n";
    manifest = dir / "manifest.json";
    const int fd = ::open(manifest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    write_all(fd, reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    ::close(fd);
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

struct Timing {
  double seconds = 0;
  double cpu_seconds = 0;
};

// The limit: every blob file read once in large pieces, hashed, and written once to a new file.
Timing hash_and_write(const Workspace& w) {
  const fs::path out = w.dir / "hash_write.out";
  std::vector<std::uint8_t> buffer(piece);
  const double cpu_start = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (const fs::path& path : w.blob_files) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    zel_package::Sha256 hasher;
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) std::abort();
      if (n == 0) break;
      hasher.update({buffer.data(), static_cast<std::size_t>(n)});
      write_all(fd, buffer.data(), static_cast<std::size_t>(n));
    }
    benchmark::DoNotOptimize(hasher.finish());
    ::close(in);
  }
  ::close(fd);
  const Timing timing{seconds_since(start), process_cpu_seconds() - cpu_start};
  fs::remove(out);
  return timing;
}

struct ToolRun {
  Timing timing;
  long peak_kib = 0;
  int status = -1;
};

// `zel-package build` in a child process, timed, with its peak resident memory.
ToolRun run_build(const Workspace& w, const fs::path& output) {
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "zel-package";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(tool.c_str(), "zel-package", "build", w.manifest.c_str(), "-o", output.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {{seconds_since(start), seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)}, usage.ru_maxrss, status};
}

void BM_Build(benchmark::State& state) {
  const Workspace& w = workspace();
  const fs::path output = w.dir / "package.zelpkg";
  hash_and_write(w);  // brings the blob files into the page cache
  Timing build;
  Timing limit;
  long peak = 0;
  double metadata_mib = 0;
  for (auto _ : state) {
    // Each timed part starts with no dirty page cache of the part before it left to write back.
    ::sync();
    const ToolRun run = run_build(w, output);
    if (run.status != 0) {
      state.SkipWithError("zel-package build failed");
      return;
    }
    const std::uintmax_t package_size = fs::file_size(output);
    fs::remove(output);
    ::sync();
    const Timing bound = hash_and_write(w);
    limit.seconds += bound.seconds;
    limit.cpu_seconds += bound.cpu_seconds;
    build.seconds += run.timing.seconds;
    build.cpu_seconds += run.timing.cpu_seconds;
    peak = std::max(peak, run.peak_kib);
    state.SetIterationTime(run.timing.seconds);
    metadata_mib = static_cast<double>(package_size - std::uintmax_t{tiles} * tile_bytes) / (1 << 20);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["build_s"] = build.seconds / n;
  state.counters["hash_write_s"] = limit.seconds / n;
  state.counters["x_hash_write"] = build.seconds / limit.seconds;
  state.counters["build_cpu_s"] = build.cpu_seconds / n;
  state.counters["hash_write_cpu_s"] = limit.cpu_seconds / n;
  state.counters["x_hash_write_cpu"] = build.cpu_seconds / limit.cpu_seconds;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["metadata_MiB"] = metadata_mib;
  state.counters["limit_MiB"] = static_cast<double>(tile_bytes) / (1 << 20) + metadata_mib + 64;
}
BENCHMARK(BM_Build)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
