// How the fake kernel fails a call: -1 with errno set, as the system call's wrapper returns it.
#pragma once

#include <cerrno>

namespace zel_sim::kernel {

inline int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace zel_sim::kernel
