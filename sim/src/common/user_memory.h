// Access to host memory named by the host (request records, attached buffers). Every address
// the host hands over is untrusted: records are copied with the kernel's own checks, so a bad
// address fails with EFAULT as it would on a real kernel instead of crashing the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel_sim::user_memory {

bool copy_from(void* destination, std::uint64_t source, std::size_t length);
bool copy_to(std::uint64_t destination, const void* source, std::size_t length);
// Whether every byte of [address, address + length) is mapped readable and writable now.
bool accessible(std::uint64_t address, std::uint64_t length);

}  // namespace zel_sim::user_memory
