// The fake ZEL kernel driver: the calls the host makes on the simulated node. Each returns
// std::nullopt when the call is not the simulated node's business, so the interposer forwards it
// to the C library unchanged; otherwise it returns the call's result with errno set as the kernel
// would.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace zel_sim::kernel {

std::optional<int> open(int dirfd, const char* path, int flags);
std::optional<int> close(int fd);
std::optional<void*> mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset);
// Unmapping the BAR is the kernel's; any other unmapping passes through, but unmapping memory
// that is still attached to the device is recorded as a violation first.
std::optional<int> munmap(void* address, std::size_t length);
std::optional<int> ioctl(int fd, unsigned long request, void* argument);

}  // namespace zel_sim::kernel
