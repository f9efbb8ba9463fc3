// Host memory the device reads and writes directly, and its scoped attachment to the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <zel_driver/device.h>
#include <zel_driver/error.h>

namespace zel_driver {

// A private, anonymous, populated mapping, zero-filled when created; unmapped on release.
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

 private:
  HostBuffer(std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// Attaches a buffer under `index` on creation and detaches that index on release. Must not
// outlive its Device; the buffer it names must outlive it.
class BufferAttachment {
 public:
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index,
                                         std::uint64_t address, std::uint64_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}
  const Device* device_ = nullptr;
  std::uint32_t index_ = 0;
};

}  // namespace zel_driver
