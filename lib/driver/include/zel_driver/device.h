// The open handle on one ZEL accelerator: the kernel driver's device node and the mapping of the
// device's configuration BAR, through which every register is read and written.
//
// A Device is move-only and owns both resources; releasing it unmaps the BAR, then closes the node.
// While it is open it holds the node's exclusive lock, so no other program drives the device.
// Loaders, sessions, attachments and guards hold plain references to it and are released first.
// Register and request operations are const: they act on the device, not on the handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <zel_driver/error.h>
#include <zel_driver/kernel.h>
#include <zel_driver/recorder.h>

namespace zel_driver {

class Device {
 public:
  // Opens `path` read-write, checks that it is a character device (anything else, a regular
  // file, a FIFO or a block device, fails with Io "check ZEL device node", ENODEV before it is
  // locked or mapped), locks it (exclusive: a device in use by another program fails with Io
  // "lock ZEL device", EWOULDBLOCK, at once or after waiting `busy_wait` for it to be released),
  // maps the configuration BAR and attaches (attach, set ID requests). A cancellation request
  // ends the wait for a busy device as an interrupted device wait.
  // With a `recorder`, everything done with the device from its open to its close is recorded.
  static Result<Device> open(std::string_view path, std::chrono::milliseconds busy_wait = {},
                             std::shared_ptr<Recorder> recorder = {});

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Register access. Only offsets that are multiples of 4 up to 0x7FFFC are valid.
  static Result<void> check_offset(std::uint32_t offset);
  Result<std::uint32_t> read_config(std::uint32_t offset) const;
  Result<void> write_config(std::uint32_t offset, std::uint32_t value) const;

  // Kernel requests; any return value other than 0 is a failure reported as Io `operation`: -1
  // with the OS error, any other value as the value the request returned.
  Result<void> ioctl_value(unsigned long request, std::uint64_t value,
                           std::string_view operation) const;
  // `argument_size`: how many bytes `argument` points to, recorded before and after the request
  // on a recorded device (the request number's size field need not match what a caller passes).
  Result<void> ioctl_pointer(unsigned long request, void* argument,
                             std::string_view operation, std::size_t argument_size = 0) const;

  // Bring-up.
  Result<kernel::MailboxMessage> mailbox(const kernel::MailboxMessage& request) const;
  Result<void> initialize() const;
  Result<void> replay_configuration(std::span<const std::uint8_t> image) const;
  Result<void> clear_host_sync_marks() const;

  // HSP synchronization marks and the autoloader wait.
  Result<void> set_mark(std::uint32_t mark) const;
  Result<void> write_sync_mark(std::uint32_t reg, std::uint32_t mark) const;
  Result<void> wait_mark(std::uint32_t reg, std::uint32_t expected,
                         std::chrono::nanoseconds timeout) const;
  Result<void> wait_autoloader(std::chrono::nanoseconds timeout) const;

  // Host buffer attachments, keyed by index in the kernel driver.
  Result<void> attach_buffer(std::uint32_t index, std::uint64_t address, std::uint64_t size) const;
  void detach_buffer(std::uint32_t index) const;  // never fails from the caller's point of view
  // The same request, reporting a failure as Io "detach host buffer" naming `index`. Whoever
  // releases host memory detaches with this one: a buffer the device could not be detached from
  // may still be written by it, so its memory must stay mapped.
  Result<void> detach_buffer_checked(std::uint32_t index) const;
  Result<void> detach_all_buffers() const;

  int fd() const { return fd_; }
  // The recorder of this device's run, or nullptr.
  Recorder* recorder() const { return recorder_.get(); }

 private:
  Device(volatile std::uint32_t* config, int fd, std::shared_ptr<Recorder> recorder)
      : config_(config), fd_(fd), recorder_(std::move(recorder)) {}
  void release() noexcept;

  volatile std::uint32_t* config_ = nullptr;
  int fd_ = -1;
  std::shared_ptr<Recorder> recorder_;
};

// Whether replay_configuration takes `image`, decided without a device: the first of its errors
// that the image itself causes, in the order the replay meets them (Invalid "bad configuration
// image", "bad configuration image size", then "configuration offset 0x{:x}" for the first record
// that write_config would refuse). An image that passes can still fail on a device: a write or
// the clearing of the HSP registers.
Result<void> check_configuration_image(std::span<const std::uint8_t> image);

// Blocks every signal on the calling thread (the previous mask is neither saved nor restored).
Result<void> block_device_interrupt_signals();

// The unsigned 32-bit little-endian number at `offset` of `bytes`, or Invalid("truncated data").
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace zel_driver
