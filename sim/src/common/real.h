// The C library's own entry points behind the interposed ones. Everything in the simulator that
// needs the real call (its own mappings, the pass-through of calls that are not the simulated
// node's) goes through these, never through the interposed names, so that no call re-enters the
// fake kernel.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace zel_sim::real {

int openat(int dirfd, const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, void* argument);
void* mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* address, std::size_t length);
int flock(int fd, int operation);
int pthread_sigmask(int how, const void* set, void* old);
int sigprocmask(int how, const void* set, void* old);
int clock_gettime(clockid_t clock, timespec* reading);
int nanosleep(const timespec* duration, timespec* remaining);
// Returns 0 or an error number, as clock_nanosleep does.
int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining);

}  // namespace zel_sim::real
