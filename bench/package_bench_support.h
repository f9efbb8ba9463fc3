// What the package benchmarks share: reading a package file or stopping, timing, the single-thread
// SHA-256 limit over the decoded bytes, running pinned to one CPU, and the peak memory of one read
// in a fresh process.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zel_package/application.h>
#include <zel_package/sha256.h>

namespace package_bench {

inline constexpr double giga = 1e9;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::uint64_t decoded_bytes(const zel_package::Application& app) {
  std::uint64_t n = 0;
  for (const auto& b : app.blobs) n += b.bytes.size();
  return n;
}

// Single-thread SHA-256 over every blob's decoded bytes, in GB/s: the best of three passes, so
// that a pass slowed by other work on the machine does not lower the bar.
inline double sha256_limit(const zel_package::Application& app) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& b : app.blobs) benchmark::DoNotOptimize(zel_package::sha256(b.bytes));
    best = std::max(best, static_cast<double>(decoded_bytes(app)) / seconds_since(start) / giga);
  }
  return best;
}

inline zel_package::Application read_or_die(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto app = zel_package::Application::read(fd);
  ::close(fd);
  if (!app) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), app.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*app);
}

// Runs the calling thread (and the threads it starts) on its first allowed CPU only, until released.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedToOneCpu() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

 private:
  cpu_set_t saved_{};
};

// Peak memory of one read: the benchmark runs itself with this flag and the package's path, and
// the child prints its peak resident memory in KiB.
inline constexpr const char* peak_flag = "--zel-peak-rss=";

// In main, before anything else: when asked, reads the package, prints the peak and says so.
inline bool serve_peak_request(int argc, char** argv) {
  if (argc != 2 || std::strncmp(argv[1], peak_flag, std::strlen(peak_flag)) != 0) return false;
  const zel_package::Application app = read_or_die(argv[1] + std::strlen(peak_flag));
  benchmark::DoNotOptimize(app);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return true;
}

// Peak resident memory of one read of `path` in a fresh process, KiB (-1 if it could not be had).
inline long read_peak_kib(const std::filesystem::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const std::string arg = std::string(peak_flag) + path.string();
    ::execl("/proc/self/exe", "package_bench", arg.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[64] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return n > 0 ? std::atol(buffer) : -1;
}

}  // namespace package_bench
