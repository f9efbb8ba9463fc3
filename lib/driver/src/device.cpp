// Opening, locking, attaching and releasing the device node; configuration-space access; the two
// kernel request primitives; blocking signals before the node is opened.
#include <zel_driver/device.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <zel_diag/diag.h>
#include <zel_driver/cancellation.h>
#include <zel_driver/operations.h>
#include <zel_driver/registers.h>
#include <zel_support/unique_fd.h>
#include <zel_support/utf8.h>

#include "request_record.h"

namespace zel_driver {

namespace {

constexpr std::string_view target = "zel_driver";

// Takes the node's exclusive lock. A node another program holds is refused at once, or looked at
// again every few milliseconds until `busy_wait` has passed: flock has no timeout of its own, and a
// blocking flock would leave a cancellation request unanswered.
Result<void> lock_node(int fd, std::string_view path, std::chrono::milliseconds busy_wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + busy_wait;
  bool waiting = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(io_error(operation::lock_device));
    const Clock::time_point now = Clock::now();
    if (busy_wait <= std::chrono::milliseconds::zero() || now >= deadline) {
      return std::unexpected(DriverError::io(operation::lock_device, EWOULDBLOCK));
    }
    // Said once, so that a program that seems to hang shows what it waits for.
    if (!std::exchange(waiting, true)) {
      zel_diag::emit(zel_diag::Level::info, target, "ZEL device in use, waiting",
                     {{"path", zel_support::lossy_utf8(path)},
                      {"wait_ms", static_cast<std::uint64_t>(busy_wait.count())}});
    }
    if (cancellation_requested()) return std::unexpected(DriverError::io(operation::interrupted_wait, EINTR));
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
  }
  return {};
}

}  // namespace

Result<Device> Device::open(std::string_view path, std::chrono::milliseconds busy_wait,
                            std::shared_ptr<Recorder> recorder) {
  zel_diag::emit(zel_diag::Level::info, target, "opening ZEL device", {{"path", path}});
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  const std::string c_path(path);

  zel_support::UniqueFd fd(::open(c_path.c_str(), O_RDWR | O_CLOEXEC));
  if (recorder) recorder->open(c_path, fd ? 0 : errno);
  if (!fd) return std::unexpected(io_error(operation::open_device));

  // Only the kernel driver's character device is mapped and sent requests: a path that names a
  // regular file, a FIFO or a block device is an operator's mistake, never a device that fails.
  struct stat node {};
  if (::fstat(fd.get(), &node) != 0) return std::unexpected(io_error(operation::check_device_node));
  if (!S_ISCHR(node.st_mode)) return std::unexpected(DriverError::io(operation::check_device_node, ENODEV));

  // No two programs ever drive one device: the lock is taken before anything reaches the device.
  // It goes with the descriptor, so closing the node releases it.
  if (auto locked = lock_node(fd.get(), c_path, busy_wait); !locked) return std::unexpected(std::move(locked.error()));

  void* config = ::mmap(nullptr, kernel::config_space_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (recorder) recorder->map(config == MAP_FAILED ? errno : 0);
  if (config == MAP_FAILED) {
    const DriverError error = io_error(operation::map_bar);
    if (recorder) recorder->close();
    return std::unexpected(error);
  }

  // From here the new Device owns both; a failing request releases it on return.
  Device device(static_cast<volatile std::uint32_t*>(config), fd.release(), std::move(recorder));
  if (auto r = device.ioctl_value(kernel::attach, 0, operation::attach); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = device.ioctl_value(kernel::set_id, 0, operation::set_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  zel_diag::emit(zel_diag::Level::info, target, "ZEL device attached", {{"path", zel_support::lossy_utf8(c_path)}});
  return device;
}

Device::Device(Device&& other) noexcept
    : config_(std::exchange(other.config_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      recorder_(std::move(other.recorder_)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    config_ = std::exchange(other.config_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    recorder_ = std::move(other.recorder_);
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() noexcept {
  // Unmap, then close; errors of either are of no use to anyone at this point. No request is sent.
  if (config_ != nullptr) {
    ::munmap(const_cast<std::uint32_t*>(config_), kernel::config_space_size);
    config_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    if (recorder_) recorder_->close();
  }
  recorder_.reset();
}

Result<void> Device::check_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > reg::last_offset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  if (auto r = check_offset(offset); !r) return std::unexpected(std::move(r.error()));
  const std::uint32_t value = config_[offset / 4];
  if (recorder_) recorder_->read(offset, value);
  return value;
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (auto r = check_offset(offset); !r) return r;
  config_[offset / 4] = value;
  if (recorder_) recorder_->write(offset, value);
  return {};
}

Result<void> Device::ioctl_value(unsigned long request, std::uint64_t value,
                                 std::string_view operation) const {
  const int result = ::ioctl(fd_, request, static_cast<unsigned long>(value));
  if (recorder_) record_value_request(*recorder_, request, value, result);
  if (result != 0) return std::unexpected(request_error(operation, result));
  return {};
}

Result<void> Device::ioctl_pointer(unsigned long request, void* argument, std::string_view operation,
                                   std::size_t argument_size) const {
  // The argument record as it goes in, as long as the caller says it is.
  std::vector<std::uint8_t> before;
  if (recorder_ && argument != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(argument);
    before.assign(bytes, bytes + argument_size);
  }
  const int result = ::ioctl(fd_, request, argument);
  if (recorder_) {
    const int error = result == -1 ? errno : 0;
    recorder_->request(request, before, {static_cast<const std::uint8_t*>(argument), before.size()}, result, error);
    errno = error;  // request_error reads it
  }
  if (result != 0) return std::unexpected(request_error(operation, result));
  return {};
}

void record_value_request(Recorder& recorder, unsigned long request, std::uint64_t value, int result) {
  // A request that takes a number: the number is its argument record, in the kernel's byte order.
  const int error = result == -1 ? errno : 0;
  std::array<std::uint8_t, sizeof value> argument{};
  std::memcpy(argument.data(), &value, sizeof value);
  recorder.request(request, argument, {}, result, error);
  errno = error;
}

Result<void> block_device_interrupt_signals() {
  sigset_t all;
  if (::sigfillset(&all) != 0) return std::unexpected(io_error(operation::block_signals));
  // pthread_sigmask reports its error as the return value, not through errno.
  if (const int code = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); code != 0) {
    return std::unexpected(DriverError::io(operation::block_signals, code));
  }
  return {};
}

}  // namespace zel_driver
