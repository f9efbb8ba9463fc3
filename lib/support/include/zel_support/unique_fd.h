// An owned file descriptor: closed exactly once, when its owner goes, on every way out of a scope.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zel_support {

inline int close_descriptor(int fd) { return ::close(fd); }

// `Close` closes the descriptor: the C library's close, or for code that sits under the C library
// (the simulated device interposes close itself) the call it must make instead.
template <int (*Close)(int)>
class BasicUniqueFd {
 public:
  BasicUniqueFd() = default;
  explicit BasicUniqueFd(int fd) noexcept : fd_(fd) {}
  BasicUniqueFd(BasicUniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  BasicUniqueFd(const BasicUniqueFd&) = delete;
  BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;
  ~BasicUniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Hands the descriptor to a new owner; this one owns nothing afterwards.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what it owns and takes `fd`. errno is kept: a caller that reports the failure of the
  // call before still finds that call's error there.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      Close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

using UniqueFd = BasicUniqueFd<&close_descriptor>;

}  // namespace zel_support
