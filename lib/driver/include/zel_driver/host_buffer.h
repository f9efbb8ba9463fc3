// Host memory the device reads and writes directly, and its scoped attachment to the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <zel_driver/device.h>
#include <zel_driver/error.h>

namespace zel_driver {

// A private, anonymous mapping, every page backed (by huge pages where the kernel grants them)
// and zero-filled when created; unmapped on release unless it is kept mapped (see keep_mapped).
class HostBuffer {
 public:
  static Result<HostBuffer> create(std::uint64_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::span<const std::uint8_t> bytes() const { return {data_, static_cast<std::size_t>(size_)}; }
  std::span<std::uint8_t> bytes_mut() { return {data_, static_cast<std::size_t>(size_)}; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint64_t address() const { return reinterpret_cast<std::uintptr_t>(data_); }
  std::uint64_t size() const { return size_; }

  // From now on release leaves the mapping in place for the life of the process. For memory that
  // the device may still write (its detach failed): unmapped, the address range could be handed
  // out again and the device would write into whatever came to live there.
  void keep_mapped() { kept_mapped_ = true; }
  bool kept_mapped() const { return kept_mapped_; }

 private:
  HostBuffer(std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  bool kept_mapped_ = false;
};

// Withdraws host buffer `index` from the device. When the device cannot be detached from, a WARN
// event names the index and the error, `memory` (if given: the memory behind the index) is kept
// mapped for the life of the process, and the Io "detach host buffer" error is returned.
Result<void> detach_or_keep_mapped(const Device& device, std::uint32_t index, HostBuffer* memory);

// Attaches a buffer under `index` on creation and detaches that index on release. Must not
// outlive its Device; the buffer it names must outlive it.
//
// Release cannot report a failed detach; `detach` can, and owners that must know whether the
// device let go of their memory call it first. Attached from a HostBuffer, the attachment keeps
// that buffer mapped for the life of the process when its detach fails, on either path.
class BufferAttachment {
 public:
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index,
                                         std::uint64_t address, std::uint64_t size);
  // Attaches all of `buffer`, which must neither move nor be released while attached.
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index,
                                         HostBuffer& buffer);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const { return index_; }

  // Detaches now and reports the outcome (detach_or_keep_mapped); afterwards the attachment holds
  // nothing and its release sends no request.
  Result<void> detach();

 private:
  BufferAttachment(const Device& device, std::uint32_t index, HostBuffer* memory)
      : device_(&device), index_(index), memory_(memory) {}

  const Device* device_ = nullptr;
  std::uint32_t index_ = 0;
  HostBuffer* memory_ = nullptr;  // the attached buffer, when attached from one
};

}  // namespace zel_driver
