// A value read from files once per run and shared, read-only, by every device lane: the first
// lane (or the run's early reader) to ask reads it while the others wait, and every one of them
// gets the same value, or the same failure thrown again on its own thread.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace hardware_smoke {

template <class T>
class ReadOnce {
 public:
  ReadOnce() = default;
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

  // The value `read` gives the first time; it is never called again, whatever it did.
  template <class Read>
  const T& get(Read&& read) {
    const std::lock_guard lock(mutex_);
    if (!value_ && !failure_) {
      try {
        value_.emplace(read());
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  std::exception_ptr failure_;
};

}  // namespace hardware_smoke
