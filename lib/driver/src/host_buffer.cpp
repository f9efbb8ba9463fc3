// Host memory for the device: pinned (populated) anonymous buffers, and their attachment to the
// device under an index that the kernel driver keeps.
#include <zel_driver/host_buffer.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <zel_diag/diag.h>
#include <zel_driver/operations.h>

namespace zel_driver {

Result<HostBuffer> HostBuffer::create(std::uint64_t size) {
  // A size the address space cannot hold fails in the mapping call like any other refusal.
  if (size > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(DriverError::io(operation::allocate_host_buffer, ENOMEM));
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(io_error(operation::allocate_host_buffer));
  // Anonymous pages arrive zeroed; the explicit fill keeps the promise independent of that.
  std::memset(data, 0, static_cast<std::size_t>(size));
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
  return ioctl_pointer(kernel::attach_buffer, &record, operation::attach_host_buffer);
}

void Device::detach_buffer(std::uint32_t index) const { (void)detach_buffer_checked(index); }

Result<void> Device::detach_buffer_checked(std::uint32_t index) const {
  const int result = ::ioctl(fd_, kernel::detach_buffer, static_cast<unsigned long>(index));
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
