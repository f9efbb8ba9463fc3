// Host memory for the device: pinned (populated) anonymous buffers, and their attachment to the
// device under an index that the kernel driver keeps.
#include <zel_driver/host_buffer.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zel_diag/diag.h>
#include <zel_driver/operations.h>

#include "request_record.h"

namespace zel_driver {

namespace {

// Backs every page before the device is given the buffer, and says so when memory ran short:
// errno of the failure, or 0. Kernels before 5.14 lack MADV_POPULATE_WRITE; there each page is
// written once instead.
int populate(void* data, std::size_t length) {
#ifdef MADV_POPULATE_WRITE
  int result;
  do result = ::madvise(data, length, MADV_POPULATE_WRITE);
  while (result != 0 && errno == EINTR);  // repeating only backs the pages still missing
  if (result == 0) return 0;
  if (errno != EINVAL) return errno;
#endif
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* bytes = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t at = 0; at < length; at += page) bytes[at] = 0;
  return 0;
}

}  // namespace

Result<HostBuffer> HostBuffer::create(std::uint64_t size) {
  // A size the address space cannot hold fails in the mapping call like any other refusal.
  if (size > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(DriverError::io(operation::allocate_host_buffer, ENOMEM));
  }
  const auto length = static_cast<std::size_t>(size);
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // An anonymous mapping arrives zeroed (mmap(2)); filling it again would only touch every page a
  // second time.
  if (data == MAP_FAILED) return std::unexpected(io_error(operation::allocate_host_buffer));
  // Large pages where the kernel offers them: the 40 MiB transport is then a few dozen pages for
  // the device to pin and the processor to map instead of ten thousand. Only advice, so a kernel
  // without them (or with them switched off) is no failure.
  ::madvise(data, length, MADV_HUGEPAGE);
  if (const int failure = populate(data, length); failure != 0) {
    ::munmap(data, length);
    return std::unexpected(DriverError::io(operation::allocate_host_buffer, failure));
  }
  return HostBuffer(static_cast<std::uint8_t*>(data), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      kept_mapped_(std::exchange(other.kept_mapped_, false)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    kept_mapped_ = std::exchange(other.kept_mapped_, false);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() noexcept {
  // A kept mapping is deliberately never unmapped: the device may still be writing into it.
  if (data_ != nullptr && !kept_mapped_) ::munmap(data_, static_cast<std::size_t>(size_));
  data_ = nullptr;
  size_ = 0;
  kept_mapped_ = false;
}

Result<void> Device::attach_buffer(std::uint32_t index, std::uint64_t address,
                                   std::uint64_t size) const {
  // The size test comes first: an oversized request never reports "empty host buffer".
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  kernel::AttachBufferData record{index, static_cast<std::uint32_t>(size), address};
  auto attached = ioctl_pointer(kernel::attach_buffer, &record, operation::attach_host_buffer,
                                sizeof record);
  if (attached && recorder_) recorder_->attach(index, size);
  return attached;
}

void Device::detach_buffer(std::uint32_t index) const { (void)detach_buffer_checked(index); }

Result<void> Device::detach_buffer_checked(std::uint32_t index) const {
  const int result = ::ioctl(fd_, kernel::detach_buffer, static_cast<unsigned long>(index));
  if (recorder_) {
    record_value_request(*recorder_, kernel::detach_buffer, index, result);
    if (result == 0) recorder_->detach(index);
  }
  if (result != 0) return std::unexpected(request_error(operation::detach_host_buffer, result, index));
  return {};
}

Result<void> detach_or_keep_mapped(const Device& device, std::uint32_t index, HostBuffer* memory) {
  auto detached = device.detach_buffer_checked(index);
  if (detached) return detached;
  if (memory != nullptr) memory->keep_mapped();
  zel_diag::emit(zel_diag::Level::warn, "zel_driver", "host buffer detach failed",
                 {{"index", index}, {"error", detached.error().to_string()}});
  return detached;
}

Result<void> Device::detach_all_buffers() const {
  return ioctl_value(kernel::detach_all_buffers, 0, operation::detach_all_host_buffers);
}

Result<BufferAttachment> BufferAttachment::create(const Device& device, std::uint32_t index,
                                                  std::uint64_t address, std::uint64_t size) {
  if (auto r = device.attach_buffer(index, address, size); !r) return std::unexpected(std::move(r.error()));
  return BufferAttachment(device, index, nullptr);
}

Result<BufferAttachment> BufferAttachment::create(const Device& device, std::uint32_t index,
                                                  HostBuffer& buffer) {
  if (auto r = device.attach_buffer(index, buffer.address(), buffer.size()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return BufferAttachment(device, index, &buffer);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      index_(other.index_),
      memory_(std::exchange(other.memory_, nullptr)) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    (void)detach();
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
    memory_ = std::exchange(other.memory_, nullptr);
  }
  return *this;
}

BufferAttachment::~BufferAttachment() { (void)detach(); }

Result<void> BufferAttachment::detach() {
  const Device* device = std::exchange(device_, nullptr);
  if (device == nullptr) return {};
  return detach_or_keep_mapped(*device, index_, std::exchange(memory_, nullptr));
}

}  // namespace zel_driver
