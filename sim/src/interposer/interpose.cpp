// The libc entry points the host driver uses, and nothing else: each asks the fake kernel first
// and hands everything that is not a simulated node's to the C library. The monotonic clocks
// and the sleeps go through the simulator's clock (virtual_time.h); stat and glob see the served
// nodes as a host's device nodes (node_names.h).
//
// This file is deliberately not compiled with _FILE_OFFSET_BITS=64 (open64 and mmap64 are
// defined here under their own names). The real functions are looked up with dlsym(RTLD_NEXT)
// on first use; a call that arrives while that lookup is still running on the same thread (dlsym
// may itself open or map files) is made as a raw system call instead.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "bus/bar_access.h"
#include "bus/register_bus.h"
#include "common/real.h"
#include "kernel/kernel.h"
#include "nodes/node_lock.h"
#include "nodes/node_names.h"
#include "nodes/state.h"
#include "time/host_signals.h"
#include "time/virtual_time.h"

namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool resolving = false;

// The next definition of `name` after this library, or nullptr while a lookup is in progress.
template <class F>
F next(std::atomic<F>& cache, const char* name) {
  F found = cache.load(std::memory_order_acquire);
  if (found != nullptr || resolving) return found;
  resolving = true;
  found = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
  resolving = false;
  cache.store(found, std::memory_order_release);
  return found;
}

using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, std::size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, std::size_t);
using FlockFn = int (*)(int, int);
using SigmaskFn = int (*)(int, const sigset_t*, sigset_t*);
using SigwaitFn = int (*)(const sigset_t*, int*);
using SigwaitinfoFn = int (*)(const sigset_t*, siginfo_t*);
using SigtimedwaitFn = int (*)(const sigset_t*, siginfo_t*, const timespec*);
using SignalFn = sighandler_t (*)(int, sighandler_t);
using ClockGettimeFn = int (*)(clockid_t, timespec*);
using NanosleepFn = int (*)(const timespec*, timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec*, timespec*);

std::atomic<OpenatFn> next_openat{nullptr};
std::atomic<CloseFn> next_close{nullptr};
std::atomic<IoctlFn> next_ioctl{nullptr};
std::atomic<MmapFn> next_mmap{nullptr};
std::atomic<MunmapFn> next_munmap{nullptr};
std::atomic<FlockFn> next_flock{nullptr};
std::atomic<SigmaskFn> next_pthread_sigmask{nullptr};
std::atomic<SigmaskFn> next_sigprocmask{nullptr};
std::atomic<SigwaitFn> next_sigwait{nullptr};
std::atomic<SigwaitinfoFn> next_sigwaitinfo{nullptr};
std::atomic<SigtimedwaitFn> next_sigtimedwait{nullptr};
std::atomic<zel_sim::host_signals::SigactionFn> next_sigaction{nullptr};
std::atomic<SignalFn> next_signal{nullptr};
std::atomic<ClockGettimeFn> next_clock_gettime{nullptr};
std::atomic<NanosleepFn> next_nanosleep{nullptr};
std::atomic<ClockNanosleepFn> next_clock_nanosleep{nullptr};

using StatFn = int (*)(const char*, struct stat*);
using Stat64Fn = int (*)(const char*, struct stat64*);
using FstatFn = int (*)(int, struct stat*);
using Fstat64Fn = int (*)(int, struct stat64*);
using FstatatFn = int (*)(int, const char*, struct stat*, int);
using Fstatat64Fn = int (*)(int, const char*, struct stat64*, int);
using GlobFn = int (*)(const char*, int, int (*)(const char*, int), glob_t*);
using Glob64Fn = int (*)(const char*, int, int (*)(const char*, int), glob64_t*);
std::atomic<StatFn> next_stat{nullptr};
std::atomic<Stat64Fn> next_stat64{nullptr};
std::atomic<StatFn> next_lstat{nullptr};
std::atomic<Stat64Fn> next_lstat64{nullptr};
std::atomic<FstatFn> next_fstat{nullptr};
std::atomic<Fstat64Fn> next_fstat64{nullptr};
std::atomic<FstatatFn> next_fstatat{nullptr};
std::atomic<Fstatat64Fn> next_fstatat64{nullptr};
std::atomic<GlobFn> next_glob{nullptr};
std::atomic<Glob64Fn> next_glob64{nullptr};

constexpr long ns_per_s = 1'000'000'000;

// `later` − `earlier`, or a zero duration when `later` is not later.
timespec until(const timespec& later, const timespec& earlier) {
  timespec left{later.tv_sec - earlier.tv_sec, later.tv_nsec - earlier.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_nsec += ns_per_s;
    --left.tv_sec;
  }
  if (left.tv_sec < 0) return {0, 0};
  return left;
}

bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_any(int dirfd, const char* path, int flags, mode_t mode) {
  if (const auto ours = zel_sim::kernel::open(dirfd, path, flags)) return *ours;
  return zel_sim::real::openat(dirfd, path, flags, mode);
}

// A sleep of the host: seen by the register bus (the waits' poll interval), then passed in
// virtual time if the device is stalled. Returns whether it passed; a sleep that will be real
// wakes the device first, which the host is waiting for.
bool host_sleeps(const timespec& duration) {
  zel_sim::State* node = zel_sim::bus::host_sleeps(duration);
  if (zel_sim::virtual_time::skip_sleep(duration)) return true;
  if (node != nullptr) zel_sim::wake_device_thread(*node);
  return false;
}

// A C library function that could not be found.
int unavailable() {
  errno = ENOSYS;
  return -1;
}

// A served node's answer into the caller's struct (stat and stat64 are laid out alike here).
template <class Stat>
int answer(const struct stat& node, Stat* out) {
  static_assert(sizeof(Stat) == sizeof(struct stat));
  std::memcpy(out, &node, sizeof node);
  return 0;
}

// The node's answer for `path`, else the C library's through `fn` (looked up in `cache`).
template <class Stat, class Fn>
int stat_any(const char* path, Stat* out, std::atomic<Fn>& cache, const char* name) {
  if (const auto node = zel_sim::node_names::stat_at(AT_FDCWD, path, 0)) return answer(*node, out);
  if (const auto fn = next(cache, name)) return fn(path, out);
  return unavailable();
}

template <class Stat, class Fn>
int fstat_any(int fd, Stat* out, std::atomic<Fn>& cache, const char* name) {
  if (const auto node = zel_sim::node_names::stat_descriptor(fd)) return answer(*node, out);
  if (const auto fn = next(cache, name)) return fn(fd, out);
  return unavailable();
}

mode_t mode_argument(int flags, va_list arguments) {
  return creates(flags) ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

}  // namespace

namespace zel_sim::real {

int openat(int dirfd, const char* path, int flags, mode_t mode) {
  if (const auto fn = next(next_openat, "openat")) return fn(dirfd, path, flags, mode);
  return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}

int close(int fd) {
  if (const auto fn = next(next_close, "close")) return fn(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

int ioctl(int fd, unsigned long request, void* argument) {
  if (const auto fn = next(next_ioctl, "ioctl")) return fn(fd, request, argument);
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

void* mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
  if (const auto fn = next(next_mmap, "mmap")) return fn(address, length, prot, flags, fd, offset);
  return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, prot, flags, fd, offset));
}

int munmap(void* address, std::size_t length) {
  if (const auto fn = next(next_munmap, "munmap")) return fn(address, length);
  return static_cast<int>(::syscall(SYS_munmap, address, length));
}

int flock(int fd, int operation) {
  if (const auto fn = next(next_flock, "flock")) return fn(fd, operation);
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

int pthread_sigmask(int how, const void* set, void* old) {
  const auto* in = static_cast<const sigset_t*>(set);
  auto* out = static_cast<sigset_t*>(old);
  if (const auto fn = next(next_pthread_sigmask, "pthread_sigmask")) return fn(how, in, out);
  return ::syscall(SYS_rt_sigprocmask, how, in, out, _NSIG / 8) == 0 ? 0 : errno;
}

int sigprocmask(int how, const void* set, void* old) {
  const auto* in = static_cast<const sigset_t*>(set);
  auto* out = static_cast<sigset_t*>(old);
  if (const auto fn = next(next_sigprocmask, "sigprocmask")) return fn(how, in, out);
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, how, in, out, _NSIG / 8));
}

int clock_gettime(clockid_t clock, timespec* reading) {
  if (const auto fn = next(next_clock_gettime, "clock_gettime")) return fn(clock, reading);
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, reading));
}

int nanosleep(const timespec* duration, timespec* remaining) {
  if (const auto fn = next(next_nanosleep, "nanosleep")) return fn(duration, remaining);
  return static_cast<int>(::syscall(SYS_nanosleep, duration, remaining));
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
  if (const auto fn = next(next_clock_nanosleep, "clock_nanosleep")) return fn(clock, flags, request, remaining);
  return ::syscall(SYS_clock_nanosleep, clock, flags, request, remaining) == 0 ? 0 : errno;
}

}  // namespace zel_sim::real

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_any(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_any(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_any(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_any(dirfd, path, flags | O_LARGEFILE, mode);
}

// The fortified forms, called when the mode argument is known to be absent.
int __open_2(const char* path, int flags) { return open_any(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_any(AT_FDCWD, path, flags | O_LARGEFILE, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return open_any(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
  return open_any(dirfd, path, flags | O_LARGEFILE, 0);
}

int close(int fd) {
  if (const auto ours = zel_sim::kernel::close(fd)) return *ours;
  return zel_sim::real::close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (const auto ours = zel_sim::kernel::ioctl(fd, request, argument)) return *ours;
  return zel_sim::real::ioctl(fd, request, argument);
}

void* mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  if (const auto ours = zel_sim::kernel::mmap(address, length, prot, flags, fd, offset)) return *ours;
  return zel_sim::real::mmap(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, std::size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
  return mmap(address, length, prot, flags, fd, static_cast<off_t>(offset));
}

int munmap(void* address, std::size_t length) noexcept {
  if (const auto ours = zel_sim::kernel::munmap(address, length)) return *ours;
  return zel_sim::real::munmap(address, length);
}

int flock(int fd, int operation) {
  if (const auto ours = zel_sim::node_lock::flock(fd, operation)) return *ours;
  return zel_sim::real::flock(fd, operation);
}

// SIGSEGV and SIGTRAP stay deliverable: every BAR access faults (see bar_access.h).
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  if (set == nullptr) return zel_sim::real::pthread_sigmask(how, set, old);
  sigset_t filtered = *set;
  zel_sim::bar_access::filter_blocked(how, &filtered);
  return zel_sim::real::pthread_sigmask(how, &filtered, old);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  if (set == nullptr) return zel_sim::real::sigprocmask(how, set, old);
  sigset_t filtered = *set;
  zel_sim::bar_access::filter_blocked(how, &filtered);
  return zel_sim::real::sigprocmask(how, &filtered, old);
}

// The monotonic clocks run ahead by the time skipped while the device stalled; the others are
// the C library's.
int clock_gettime(clockid_t clock, struct timespec* reading) noexcept {
  const int result = zel_sim::real::clock_gettime(clock, reading);
  if (result == 0 && zel_sim::virtual_time::is_monotonic(clock)) zel_sim::virtual_time::host_read_clock(*reading);
  return result;
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  if (duration != nullptr && host_sleeps(*duration)) return 0;
  return zel_sim::real::nanosleep(duration, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
  if (request == nullptr || !zel_sim::virtual_time::is_monotonic(clock)) {
    return zel_sim::real::clock_nanosleep(clock, flags, request, remaining);
  }
  if ((flags & TIMER_ABSTIME) == 0) {
    if (host_sleeps(*request)) return 0;
    return zel_sim::real::clock_nanosleep(clock, flags, request, remaining);
  }
  // A deadline on the shifted clock: sleep until it as a duration from the shifted now.
  timespec now{};
  if (zel_sim::real::clock_gettime(clock, &now) != 0) return errno;
  zel_sim::virtual_time::shift(now);
  const timespec left = until(*request, now);
  if (left.tv_sec == 0 && left.tv_nsec == 0) return 0;
  if (host_sleeps(left)) return 0;
  return zel_sim::real::clock_nanosleep(clock, 0, &left, nullptr);
}

// The host taking an interrupt signal (host_signals.h). glibc's sigwait does not go through
// sigtimedwait's public entry, so each of the three is seen on its own.
int sigwait(const sigset_t* set, int* signal) {
  const auto fn = next(next_sigwait, "sigwait");
  if (fn == nullptr) return ENOSYS;
  const int result = fn(set, signal);
  if (result == 0) zel_sim::host_signals::taken(*signal);
  return result;
}

int sigwaitinfo(const sigset_t* set, siginfo_t* info) {
  const auto fn = next(next_sigwaitinfo, "sigwaitinfo");
  if (fn == nullptr) return unavailable();
  const int signal = fn(set, info);
  zel_sim::host_signals::taken(signal);
  return signal;
}

int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
  const auto fn = next(next_sigtimedwait, "sigtimedwait");
  if (fn == nullptr) return unavailable();
  const int signal = fn(set, info, timeout);
  zel_sim::host_signals::taken(signal);
  return signal;
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) noexcept {
  const auto fn = next(next_sigaction, "sigaction");
  if (fn == nullptr) return unavailable();
  return zel_sim::host_signals::install(fn, signal, action, previous);
}

// The C library's signal() installs through its internal sigaction: a handler of the host's for
// an interrupt signal is installed here instead, the way the C library would (BSD semantics).
sighandler_t signal(int signal, sighandler_t handler) noexcept {
  if (!zel_sim::host_signals::is_interrupt(signal)) {
    const auto fn = next(next_signal, "signal");
    if (fn == nullptr) return SIG_ERR;
    return fn(signal, handler);
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  if (::sigaction(signal, &action, &previous) != 0) return SIG_ERR;
  return previous.sa_handler;
}

int usleep(useconds_t microseconds) {
  const timespec duration{static_cast<time_t>(microseconds / 1'000'000),
                          static_cast<long>(microseconds % 1'000'000) * 1'000};
  if (host_sleeps(duration)) return 0;
  return zel_sim::real::nanosleep(&duration, nullptr);
}

// A served node answers as a character device of its own; any other name is the C library's.
int stat(const char* path, struct stat* out) noexcept {
  return stat_any(path, out, next_stat, "stat");
}

int stat64(const char* path, struct stat64* out) noexcept {
  return stat_any(path, out, next_stat64, "stat64");
}

int lstat(const char* path, struct stat* out) noexcept {
  return stat_any(path, out, next_lstat, "lstat");
}

int lstat64(const char* path, struct stat64* out) noexcept {
  return stat_any(path, out, next_lstat64, "lstat64");
}

int fstatat(int dirfd, const char* path, struct stat* out, int flags) noexcept {
  if (const auto node = zel_sim::node_names::stat_at(dirfd, path, flags)) return answer(*node, out);
  if (const auto fn = next(next_fstatat, "fstatat")) return fn(dirfd, path, out, flags);
  return unavailable();
}

int fstatat64(int dirfd, const char* path, struct stat64* out, int flags) noexcept {
  if (const auto node = zel_sim::node_names::stat_at(dirfd, path, flags)) return answer(*node, out);
  if (const auto fn = next(next_fstatat64, "fstatat64")) return fn(dirfd, path, out, flags);
  return unavailable();
}

int fstat(int fd, struct stat* out) noexcept { return fstat_any(fd, out, next_fstat, "fstat"); }

int fstat64(int fd, struct stat64* out) noexcept { return fstat_any(fd, out, next_fstat64, "fstat64"); }

// A pattern in a directory of served nodes finds exactly the served nodes that match.
int glob(const char* pattern, int flags, int (*errors)(const char*, int), glob_t* found) {
  if (const auto ours = zel_sim::node_names::glob(pattern, flags, found)) return *ours;
  const auto fn = next(next_glob, "glob");
  return fn != nullptr ? fn(pattern, flags, errors, found) : GLOB_NOSYS;
}

int glob64(const char* pattern, int flags, int (*errors)(const char*, int), glob64_t* found) {
  static_assert(sizeof(glob64_t) == sizeof(glob_t));
  if (const auto ours = zel_sim::node_names::glob(pattern, flags, reinterpret_cast<glob_t*>(found))) return *ours;
  const auto fn = next(next_glob64, "glob64");
  return fn != nullptr ? fn(pattern, flags, errors, found) : GLOB_NOSYS;
}

}  // extern "C"
